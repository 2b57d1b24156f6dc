#pragma once

// Engine-private: the part of a bulk restore that reads files, done on a thread of its own.

#include <condition_variable>
#include <deque>
#include <functional>
#include <libtorrent/add_torrent_params.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/records.h"

namespace talvoro {

// A request made ready: the add's parameters with every choice of the request in them, or
// the answer when no add follows (a broken file, data not in the folder).
struct PreparedRestore {
    RestoreRequest request;
    std::string info_hash;
    std::string name;
    lt::add_torrent_params params;
    bool resume_read = false;
    // Why the request's folder cannot take the data (the torrent is then added to wait for
    // it); empty when it can.
    std::string missing_folder;
    std::optional<RestoreResult> answer;
};

// Builds the add of one request: parses the .torrent or magnet link, reads the resume data
// unless rechecking, checks the data where the request asks, and sets the flags, limits
// and priorities. `pex` is whether peer exchange is on.
PreparedRestore prepare_restore(const RestoreRequest& request, const std::string& resume_dir,
                                bool pex);

// Prepares requests in order on `threads` threads of its own and hands each to `ready`
// there, which says whether an add went out; at most `in_flight_limit` adds run ahead of
// their answers (`answered`), so the library's alert queue never overflows with them.
class RestoreLoader {
public:
    using Ready = std::function<bool(PreparedRestore)>;
    RestoreLoader(std::string resume_dir, Ready ready, int in_flight_limit, int threads);
    ~RestoreLoader();  // drops what is still queued and waits for the threads
    RestoreLoader(const RestoreLoader&) = delete;
    RestoreLoader& operator=(const RestoreLoader&) = delete;

    void post(std::vector<RestoreRequest> requests, bool pex);
    void answered();

private:
    void run();

    const std::string _resume_dir;
    const Ready _ready;
    const int _in_flight_limit;
    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<std::pair<RestoreRequest, bool>> _queue;
    int _in_flight = 0;
    bool _stopping = false;
    std::vector<std::thread> _threads;
};

}  // namespace talvoro
