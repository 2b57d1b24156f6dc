#pragma once

// Private to the engine: included by torrent_core.cpp only.

#include <libtorrent/add_torrent_params.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace talvoro {

// The resume content that matters for a comparison: the library's clocks (active, seeding
// and finished seconds) tick in every answer, so they are left out, or every idle torrent
// would count as changed on every save.
std::uint64_t resume_content_digest(std::string_view bencoded);

// Writes resume files on its own thread, each only when its content differs from what is
// on disk, so neither the caller nor the disk pays for answers that change nothing.
class ResumeWriter {
public:
    using Clock = std::chrono::steady_clock;
    // Called on the writer's thread for a file that could not be written.
    using FailureLog = void (*)(const std::string& message);

    explicit ResumeWriter(FailureLog log);
    // Writes what is still queued, then ends the thread.
    ~ResumeWriter();
    ResumeWriter(const ResumeWriter&) = delete;
    ResumeWriter& operator=(const ResumeWriter&) = delete;

    void post(std::string key, std::filesystem::path target, lt::add_torrent_params params);
    // True once everything posted is written or skipped; false when the deadline came first.
    bool wait_idle(Clock::time_point deadline);
    // Keys whose last file could not be written, since the previous call.
    std::vector<std::string> take_failures();
    int files_written() const;

private:
    struct Job {
        std::string key;
        std::filesystem::path target;
        lt::add_torrent_params params;
    };

    void run();
    void write(Job& job);

    FailureLog _log;
    mutable std::mutex _lock;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<Job> _jobs;
    bool _busy = false;
    bool _stopping = false;
    int _written = 0;
    std::vector<std::string> _failures;
    // Writer thread only: the digest of each file as last seen on disk.
    std::unordered_map<std::string, std::uint64_t> _on_disk;
    std::thread _thread;
};

}  // namespace talvoro
