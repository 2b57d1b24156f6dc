#include "app/single_instance.h"

#include "app/instance_connection.h"

#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QUrl>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/instance_target.h"
#include "core/json_format.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/product.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace talvoro {

namespace fs = std::filesystem;

namespace {

constexpr int kClientWaitMs = 150;
constexpr auto kClaimRetry = std::chrono::milliseconds(200);
// The instance answers from its event loop; one busy for longer still gets the request.
constexpr int kAnswerWaitMs = 1000;

// The socket lives in a folder private to this account, but a fallback folder on a shared
// disk or a runtime folder set by hand may not be; only a peer running under our own account
// is our instance or our second start.
bool peer_is_same_user(qintptr descriptor) {
#ifdef _WIN32
    (void)descriptor;
    return true;  // the pipe's access list already admits this user only
#else
    if (descriptor < 0)
        return false;
#ifdef __linux__
    // The kernel supplies these credentials for the connected peer; they are not part of the
    // message.
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) !=
        0)
        return false;
    return credentials.uid == ::getuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(static_cast<int>(descriptor), &uid, &gid) != 0)
        return false;
    return uid == ::getuid();
#endif
#endif
}

std::string open_request(const std::vector<std::string>& paths) {
    Json message = Json::object();
    message["cmd"] = "open";
    message["paths"] = Json::array();
    for (const std::string& path : paths)
        message["paths"].push_back(path);
    return dump_spaced(message);
}

// Runs after the connection has been answered and closed, from the event loop: a dialog
// the window opens for a path must not run inside the socket's signals.
void handle_request(InstanceTarget& target, const std::vector<std::string>& paths) {
    try {
        target._ensure_window_visible();
    } catch (...) {
        _log("Hand-over: raising the window failed");
    }
    target.open_torrent_paths(paths);
}

}  // namespace

std::string _instance_server_name() {
#ifdef _WIN32
    std::string user = env_value("USERNAME");
    if (user.empty())
        user = "user";
    return std::string(INSTANCE_NAME) + "_" + user;
#else
    const fs::path folder = private_runtime_dir(data_path({"run"}));
    return utf8_of(folder / (std::string(INSTANCE_NAME) + "_" + std::to_string(::getuid())));
#endif
}

fs::path _instance_lock_path() {
    return data_path({"instance.lock"});
}

// Tries the lock first in every round, so a start whose predecessor exits during the wait becomes
// the owner. The kind stays `first` both when the lock is taken and when none is possible.
InstanceClaim _claim_instance(const std::vector<std::string>& paths,
                              std::chrono::milliseconds patience) {
    InstanceClaim claim;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        switch (InstanceLock::try_lock(_instance_lock_path(), claim.lock, &claim.lock_error)) {
            case InstanceLock::Outcome::locked:
                return claim;
            case InstanceLock::Outcome::unavailable:
                // A read-only data folder, say: run unguarded rather than not at all.
                return claim;
            case InstanceLock::Outcome::held:
                break;
        }
        if (_send_to_existing_instance(paths)) {
            claim.kind = InstanceClaim::Kind::handed_over;
            return claim;
        }
        // Checked after a full round, so even zero patience gives one try at the lock and one
        // hand-over. If tries take no time, a patience of 500 ms means rounds at 0, 200, 400 and
        // 600 ms, and the last one refuses.
        if (std::chrono::steady_clock::now() >= deadline) {
            claim.kind = InstanceClaim::Kind::refused;
            return claim;
        }
        std::this_thread::sleep_for(kClaimRetry);
    }
}

// Items that are not strings are skipped: ["/a", 3, "/b"] gives /a and /b. The `cmd` value is not
// looked at.
std::vector<std::string> _paths_of_message(const std::string& text) {
    std::vector<std::string> paths;
    if (text.empty())
        return paths;
    std::optional<Json> message = parse_json(text);
    if (!message || !message->is_object())
        return paths;
    auto list = message->find("paths");
    if (list == message->end() || !list->is_array())
        return paths;
    for (const Json& item : *list) {
        if (item.is_string())
            paths.push_back(item.get<std::string>());
    }
    return paths;
}

std::string _absolute_local_path(const std::string& argument) {
    const QString text = QString::fromStdString(argument);
    // Tested before the general "://" case below, which would return a file address unchanged.
    if (text.startsWith("file://", Qt::CaseInsensitive))
        return QUrl(text).toLocalFile().toStdString();
    if (argument.empty() || text.startsWith("magnet:", Qt::CaseInsensitive) || text.contains("://"))
        return argument;
    // Started in /home/u, "a.torrent" becomes "/home/u/a.torrent"; if the working folder cannot be
    // read, the argument goes on as given.
    std::error_code ec;
    const fs::path absolute = fs::absolute(path_from_utf8(argument), ec);
    return ec ? argument : utf8_of(absolute);
}

bool _send_to_existing_instance(const std::vector<std::string>& paths) {
    try {
        QLocalSocket socket;
        socket.connectToServer(QString::fromStdString(_instance_server_name()));
        if (!socket.waitForConnected(kClientWaitMs))
            return false;
        if (!peer_is_same_user(socket.socketDescriptor())) {
            socket.abort();
            return false;
        }
        std::vector<std::string> absolute;
        for (const std::string& path : paths)
            absolute.push_back(_absolute_local_path(path));
        const std::string message = open_request(absolute);
        socket.write(message.data(), static_cast<qint64>(message.size()));
        socket.flush();
        socket.waitForBytesWritten(kClientWaitMs);
        // An instance that is quitting closes its server, and with it the connections it
        // never took: hung up on without an answer, this start has to become the instance.
        const bool answered = socket.waitForReadyRead(kAnswerWaitMs) || socket.bytesAvailable() > 0;
        const bool dropped = !answered && socket.state() == QLocalSocket::UnconnectedState;
        socket.disconnectFromServer();
        return !dropped;
    } catch (...) {
        log_caught("_send_to_existing_instance");
        return false;
    }
}

QLocalServer* _install_instance_server(InstanceTarget& target, QObject* parent) {
    auto* server = new QLocalServer(parent ? parent : QCoreApplication::instance());
    server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString name = QString::fromStdString(_instance_server_name());
    const fs::path folder = path_from_utf8(_instance_server_name()).parent_path();
    if (!folder.empty() && !ensure_private_dir(folder)) {
        _log("Instance server not started: " + utf8_of(folder) + " cannot be made private");
        return server;
    }
    if (!server->listen(name)) {
        // A crashed instance leaves its name behind.
        QLocalServer::removeServer(name);
        server->listen(name);
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server, &target] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            if (!peer_is_same_user(socket->socketDescriptor())) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            new InstanceConnection(socket, [server, &target](std::vector<std::string> paths) {
                QMetaObject::invokeMethod(
                    server,
                    [server, &target, paths = std::move(paths)] {
                        // A quit that began meanwhile closed the server: nothing new opens.
                        if (server->isListening())
                            handle_request(target, paths);
                    },
                    Qt::QueuedConnection);
            });
        }
    });
    return server;
}

}  // namespace talvoro
