#pragma once

#include <string>
#include <vector>

class QLocalServer;
class QObject;

namespace talvoro {

class InstanceTarget;

// INSTANCE_NAME + "_" + the user name (USERNAME, else USER, else "user").
std::string _instance_server_name();

// Hands the paths to a running instance of this user. True when one accepted the
// connection (also when writing then failed); false after at most 150 ms otherwise.
bool _send_to_existing_instance(const std::vector<std::string>& paths);

// Serves second starts for the window: each message raises the window and opens its
// paths in order. Only connections from this user's account are served. A stale name
// left by a crashed instance is removed and listened on again. The server lives as long
// as `parent` (the application when none is given).
QLocalServer* _install_instance_server(InstanceTarget& target, QObject* parent = nullptr);

// The paths of a received message: the `paths` array of a JSON object, else none.
std::vector<std::string> _paths_of_message(const std::string& text);

}  // namespace talvoro
