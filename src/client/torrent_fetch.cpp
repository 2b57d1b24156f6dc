/*
 * Downloads torrent files on worker threads, saves them in the temporary folder and reports each
 * result as a signal in the fetcher's own thread. Each start adds a job with its own thread, and
 * fetch_torrent_file does the blocking work there. The jobs share the _closing flag, which the
 * destructor sets before it waits for them.
 */
#include "client/torrent_fetch.h"

#include <QMetaObject>
#include <filesystem>
#include <stdexcept>

#include "client/path_text.h"
#include "client/safe_file_name.h"
#include "core/atomic_file.h"
#include "core/paths.h"
#include "net/http_client.h"

namespace talvoro {

std::string fetch_torrent_file(const std::string& url, int timeout_ms,
                               const std::atomic<bool>* cancelled) {
    std::string folder = utf8_of(temp_dir());
    path_make_dirs(folder);
    std::string target = path_join(folder, safe_torrent_file_name(url));

    HttpRequest request;
    request.url = url;
    request.timeout_ms = timeout_ms;
    request.cancelled = cancelled;
    HttpResponse response = http_get(request);
    if (!response.error.empty())
        throw TorrentFetchError("download_failed", response.error);
    if (response.status >= 400)
        throw TorrentFetchError("download_http_error", std::to_string(response.status));
    // Written atomically, so a half-written file does not appear under the target name.
    std::string error = write_file_atomically(path_from_utf8(target), response.body);
    if (!error.empty())
        throw TorrentFetchError("download_failed", error);
    return target;
}

TorrentFetcher::TorrentFetcher(QObject* parent) : QObject(parent) {}

TorrentFetcher::~TorrentFetcher() {
    // Set before the joins, as running requests watch it as their cancel flag; otherwise closing
    // could wait for whole downloads.
    _closing = true;
    for (Job& job : _jobs)
        job.thread.join();
}

void TorrentFetcher::start(const std::string& url) {
    // Only finished jobs are joined, so a new start does not wait for a running download.
    _jobs.remove_if([](Job& job) {
        if (!job.done)
            return false;
        job.thread.join();
        return true;
    });
    // The thread keeps a reference to its job, so the container must not move its elements as
    // others come and go.
    Job& job = _jobs.emplace_back();
    job.thread = std::thread([this, &job, url, timeout = timeout_ms] {
        QString path, error;
        // An exception that left the thread function would end the program.
        try {
            path = QString::fromStdString(fetch_torrent_file(url, timeout, &_closing));
        } catch (const std::exception& e) {
            error = QString::fromStdString(e.what());
        }
        const QString address = QString::fromStdString(url);
        // Queued to the fetcher's thread, so the signals are not emitted from the worker.
        QMetaObject::invokeMethod(
            this,
            [this, address, path, error] {
                if (error.isEmpty())
                    emit fetched(address, path);
                else
                    emit failed(address, error);
            },
            Qt::QueuedConnection);
        // Comes last, because start() may join and erase the job once it is set.
        job.done = true;
    });
}

}  // namespace talvoro
