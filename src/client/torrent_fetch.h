#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <list>
#include <string>
#include <thread>

namespace talvoro {

// Fetches the .torrent behind an http(s) address into "data/temp" under the working
// directory (replacing a file of the same name) and returns its path. Throws
// std::runtime_error with the failure text; a status of 400 or more is a failure.
// `cancelled`, when set and true, breaks the download off.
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
