#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>

namespace talvoro {

// Why a fetch failed: the text key the user reads, with its {reason}, and an English what().
struct TorrentFetchError : std::runtime_error {
    TorrentFetchError(std::string key, std::string reason)
        : std::runtime_error(reason), key(std::move(key)), reason(std::move(reason)) {}
    std::string key;
    std::string reason;
};

// Fetches the .torrent behind an http(s) address into the data directory's temp folder
// (replacing a file of the same name) and returns its path. Throws TorrentFetchError; a
// status of 400 or more is a failure. `cancelled`, when set and true, breaks the download
// off.
std::string fetch_torrent_file(const std::string& url, int timeout_ms,
                               const std::atomic<bool>* cancelled = nullptr);

// The same off the calling thread: the answer arrives as a queued signal on the fetcher's
// thread. Destroying the fetcher breaks off the fetches in flight and waits for them.
class TorrentFetcher : public QObject {
    Q_OBJECT
public:
    explicit TorrentFetcher(QObject* parent = nullptr);
    ~TorrentFetcher() override;

    void start(const std::string& url);
    int timeout_ms = 15000;

signals:
    void fetched(const QString& url, const QString& path);
    void failed(const QString& url, const QString& error);

private:
    struct Job {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Job> _jobs;
    std::atomic<bool> _closing{false};
};

}  // namespace talvoro
