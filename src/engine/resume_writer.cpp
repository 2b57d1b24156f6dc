/*
 * Saves resume data on one background thread and skips a file whose compared content is unchanged.
 * Posted jobs are taken in order, and each is encoded, digested and compared with the digest known
 * for its key before the file is replaced. The queue, the counter and the failed keys are shared
 * under one mutex, while the digest map is used by the thread alone and needs no lock.
 */
#include "engine/resume_writer.h"

#include <libtorrent/bdecode.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <array>
#include <utility>

#include "core/atomic_file.h"
#include "core/log.h"

namespace talvoro {

namespace {

constexpr std::array<std::string_view, 3> kTickingKeys = {"active_time", "finished_time",
                                                          "seeding_time"};

// Passing the previous result as the hash chains several pieces into one digest; the
// multiplication wraps at 64 bits.
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

}  // namespace

std::uint64_t resume_content_digest(std::string_view bencoded) {
    constexpr std::uint64_t seed = 14695981039346656037ULL;
    lt::error_code ec;
    const lt::bdecode_node root =
        lt::bdecode({bencoded.data(), static_cast<std::ptrdiff_t>(bencoded.size())}, ec);
    // Bytes that are not a bencoded dictionary are hashed whole, so a damaged file still gets a
    // digest to compare.
    if (ec || root.type() != lt::bdecode_node::dict_t)
        return fnv1a(seed, bencoded);
    std::uint64_t hash = seed;
    for (int i = 0; i < root.dict_size(); ++i) {
        const auto [name, value] = root.dict_at(i);
        const std::string_view key(name.data(), name.size());
        bool ticking = false;
        for (std::string_view t : kTickingKeys)
            ticking = ticking || key == t;
        if (ticking)
            continue;
        // The value's encoded bytes go in as they stand, nested parts included; only top-level
        // keys are filtered.
        const auto raw = value.data_section();
        hash = fnv1a(fnv1a(hash, key), std::string_view(raw.data(), raw.size()));
    }
    return hash;
}

// The thread is the last member declared, so the lock, queue and map exist before run uses them.
ResumeWriter::ResumeWriter(FailureLog log) : _log(log), _thread([this] { run(); }) {}

ResumeWriter::~ResumeWriter() {
    {
        std::lock_guard guard(_lock);
        _stopping = true;
    }
    _wake.notify_all();
    _thread.join();
}

void ResumeWriter::post(std::string key, std::filesystem::path target,
                        lt::add_torrent_params params) {
    {
        std::lock_guard guard(_lock);
        _jobs.push_back({std::move(key), std::move(target), std::move(params)});
    }
    _wake.notify_one();
}

bool ResumeWriter::wait_idle(Clock::time_point deadline) {
    std::unique_lock guard(_lock);
    // The busy flag covers a job already taken from the queue but still being written.
    return _idle.wait_until(guard, deadline, [this] { return _jobs.empty() && !_busy; });
}

std::vector<std::string> ResumeWriter::take_failures() {
    std::lock_guard guard(_lock);
    return std::exchange(_failures, {});
}

int ResumeWriter::files_written() const {
    std::lock_guard guard(_lock);
    return _written;
}

void ResumeWriter::run() {
    std::unique_lock guard(_lock);
    for (;;) {
        _wake.wait(guard, [this] { return _stopping || !_jobs.empty(); });
        // An empty queue after the wait can only mean a stop.
        if (_jobs.empty())
            return;
        Job job = std::move(_jobs.front());
        _jobs.pop_front();
        _busy = true;
        guard.unlock();
        // Runs unlocked, since write takes the same mutex itself and a post should not wait for
        // the disk.
        write(job);
        guard.lock();
        _busy = false;
        if (_jobs.empty())
            _idle.notify_all();
    }
}

void ResumeWriter::write(Job& job) {
    std::string error;
    try {
        const std::vector<char> buf = lt::write_resume_data_buf(job.params);
        const std::string_view bytes(buf.data(), buf.size());
        const std::uint64_t digest = resume_content_digest(bytes);
        std::error_code missing;
        const bool exists = std::filesystem::exists(job.target, missing);
        auto known = _on_disk.find(job.key);
        // The first job for a key reads the existing file, so an unchanged torrent is not
        // rewritten after a restart.
        if (known == _on_disk.end() && exists) {
            std::string old;
            if (read_file(job.target, old))
                known = _on_disk.emplace(job.key, resume_content_digest(old)).first;
        }
        // A file deleted meanwhile is written again even if its digest matches.
        if (exists && known != _on_disk.end() && known->second == digest)
            return;
        // Resume data is rebuilt by a recheck if a power cut ever loses it; not waiting for
        // the disk keeps a round of thousands of files short.
        error = write_file_atomically(job.target, bytes, FileAccess::normal, Durability::cache);
        if (error.empty()) {
            _on_disk[job.key] = digest;
            std::lock_guard guard(_lock);
            ++_written;
            return;
        }
    } catch (const std::exception& e) {
        log_caught("ResumeWriter::write");
        error = e.what();
    }
    // After a failure the digest is forgotten, so the next job for this key looks at the disk
    // again.
    _on_disk.erase(job.key);
    _log("resume data not written for " + job.key + ": " + error);
    std::lock_guard guard(_lock);
    _failures.push_back(job.key);
}

}  // namespace talvoro
