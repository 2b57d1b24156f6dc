#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>

// Real third-party peers and a real tracker for tests, all on loopback. Every launcher
// works in its own temporary folder, takes free ports, binds to its own loopback address
// and stops its process by id when it goes out of scope.
namespace talvoro::testing {

// Runs Qt events and checks `condition` until it holds or `timeout_ms` passes.
bool wait_until(const std::function<bool()>& condition, int timeout_ms, int step_ms = 100);

// A loopback address of its own for every peer: 127.0.10.1, 127.0.10.2, ...
QString next_loopback_address();

// A TCP port that is free on `address` at the time of the call.
int free_port(const QString& address = QStringLiteral("127.0.0.1"));

// Writes `size` bytes of deterministic, seed-dependent data to `path` (folders made).
bool write_payload(const QString& path, qint64 size, quint32 seed);

// True when both files exist and hold the same bytes.
bool same_file(const QString& a, const QString& b);

// The v1 info hash (40 lower-case hex digits) of a .torrent file; empty when unreadable.
QString info_hash_of(const QString& torrent_file);

// Runs a program to its end; returns its exit code, or -1 when it did not start or end in
// time. Standard output and error go to `output` when given.
int run_program(const QString& program, const QStringList& args, int timeout_ms,
                QString* output = nullptr);

// One child process, stopped by its id (SIGTERM, then SIGKILL) in the destructor.
class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    virtual ~PeerProcess();

    bool running() const;
    // Exit code once the process has ended by itself; -1 while it runs.
    int exit_code() const;
    // What the process printed so far, for failure messages.
    QString output() const;
    void stop();

    // Its own temporary folder.
    QString dir() const { return _dir.path(); }
    QString address() const { return _address; }
    int port() const { return _port; }

protected:
    bool start(const QString& program, const QStringList& args);

    QTemporaryDir _dir;
    QString _address;
    int _port = 0;
    std::unique_ptr<QProcess> _process;
};

// opentracker on 127.0.0.1 (it is IPv4 only), serving the hashes in its whitelist file.
class Tracker : public PeerProcess {
public:
    // Starts and waits until the tracker answers; false on failure.
    bool launch();
    // Lists an info hash (40 hex digits); once running, waits until the tracker serves it.
    bool allow(const QString& info_hash);
    QString announce_url() const;
    // The tracker's count of seeds for a hash, from its scrape; -1 on failure.
    int seeds(const QString& info_hash) const;
};

// aria2c as a seeder of existing data or a leecher; DHT, PEX and local discovery off.
class Aria2Peer : public PeerProcess {
public:
    // Leeches into `out_dir` and exits 0 when the download is complete.
    bool leech(const QString& torrent_file, const QString& out_dir);
    // Checks the data in `data_parent` and seeds it until stopped.
    bool seed(const QString& torrent_file, const QString& data_parent);
    // The same, once `tracker` lists the torrent, and waits until the tracker counts this
    // seeder.
    bool seed_listed(Tracker& tracker, const QString& torrent_file, const QString& data_parent);
};

// transmission-daemon with its RPC on 127.0.0.1, peers on its own loopback address.
class TransmissionPeer : public PeerProcess {
public:
    bool launch();
    // Adds a torrent file (or magnet link) with `download_dir` as its folder.
    bool add(const QString& torrent_or_magnet, const QString& download_dir);
    // Percent done of the first torrent (0..100), -1 when unknown.
    int percent_done() const;
    QString remote(const QStringList& args) const;

private:
    int _rpc_port = 0;
};

}  // namespace talvoro::testing
