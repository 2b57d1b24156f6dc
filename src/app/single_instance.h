#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/instance_lock.h"

class QLocalServer;
class QObject;

namespace talvoro {

class InstanceTarget;

// Where the instance's local server listens. On POSIX systems a socket file named
// INSTANCE_NAME + "_" + the numeric user id in the user's private runtime folder
// (XDG_RUNTIME_DIR when it is private, else "run" in the data directory, mode 0700), so no
// other account can take the name first. On Windows a pipe INSTANCE_NAME + "_" + USERNAME.
std::string _instance_server_name();

// The lock file whose exclusive lock marks the instance that owns the data directory.
std::filesystem::path _instance_lock_path();

// How a start stands towards the instance that owns the data directory.
struct InstanceClaim {
    enum class Kind {
        first,        // this process owns the data directory (lock held, or no lock possible)
        handed_over,  // the owner took the paths; exit with 0
        refused       // another process holds the lock and does not answer
    };
    Kind kind = Kind::first;
    std::unique_ptr<InstanceLock> lock;  // keep for the life of the process
    std::string lock_error;              // why no lock could be taken at all, when so
};

// Takes the data directory's lock. While another process holds it, keeps offering it the
// paths (it may still be starting up and not serving yet) for up to `patience`.
InstanceClaim _claim_instance(const std::vector<std::string>& paths,
                              std::chrono::milliseconds patience);

// A command-line argument as the running window can open it whatever its working folder:
// a file:// address becomes its local path and a relative path an absolute one; magnet
// links and other addresses stay as they are.
std::string _absolute_local_path(const std::string& argument);

// Hands the paths to a running instance of this user. True when one accepted the
// connection and answered, or is too busy to answer within a second; false within 150 ms
// when none listens, and when the instance hung up without an answer (it is quitting).
bool _send_to_existing_instance(const std::vector<std::string>& paths);

// Serves second starts for the window: each message is answered, and then, from the event
// loop, raises the window and opens its paths in order. Only connections from this user's
// account are served. A stale name left by a crashed instance is removed and listened on
// again. Once the server is closed (the quit has begun), requests not yet opened are
// dropped. The server lives as long as `parent` (the application when none is given).
QLocalServer* _install_instance_server(InstanceTarget& target, QObject* parent = nullptr);

// The paths of a received message: the `paths` array of a JSON object, else none.
std::vector<std::string> _paths_of_message(const std::string& text);

}  // namespace talvoro
