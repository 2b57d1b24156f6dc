/*
 * Turns restore requests into ready-made library adds on background threads, so that parsing and
 * disk checks do not hold up the caller. A posted request waits in a queue until a thread takes
 * it, builds its parameters or an early answer, and passes the result to the callback. Each add
 * the callback reports as sent takes up a slot, which answered() gives back; threads wait while no
 * slot is free. The queue, the slot count and the stop flag share one lock, which is released
 * during file work and the callback.
 */
#include "engine/restore_loader.h"

#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

#include <algorithm>

#include "core/log.h"
#include "core/paths.h"
#include "engine/lt_helpers.h"
#include "engine/restore_data.h"

namespace talvoro {

namespace {

constexpr const char* kMagnetName = "(magnet)";

bool metadata_lies_in(const std::string& folder, const lt::torrent_info& ti) {
    const lt::file_storage& files = ti.files();
    return data_lies_in(folder, static_cast<std::size_t>(files.num_files()), [&](std::size_t i) {
        const lt::file_index_t index{static_cast<int>(i)};
        // A pad file counts as size 0, so the check does not look for it on disk.
        const long long size = files.pad_file_at(index) ? 0 : files.file_size(index);
        return FileEntry{static_cast<int>(i), files.file_path(index), size};
    });
}

// The effects of today's add, hold and per-torrent calls, as flags and fields of the add.
void apply_choices(lt::add_torrent_params& atp, const RestoreRequest& request, bool pex) {
    namespace tf = lt::torrent_flags;
    const bool held = request.hold != RestoreRequest::Hold::none;
    atp.save_path = request.save_path;
    // Both flags may come in with the defaults or the resume data. With auto_managed left on, the
    // library's own queue could start a held torrent.
    atp.flags &= ~(tf::paused | tf::auto_managed);
    // Status calls learn of changes from the library's update list, which names only
    // subscribed torrents; a torrent already running is answered, not touched.
    atp.flags |= tf::update_subscribe | tf::duplicate_is_error;
    if (pex)
        atp.flags &= ~tf::disable_pex;
    else
        atp.flags |= tf::disable_pex;
    // A recheck runs before the torrent starts; a held torrent never starts.
    if (held || request.recheck)
        atp.flags |= tf::paused;
    if (request.sequential)
        atp.flags |= tf::sequential_download;
    // A hold throttles to one byte a second (a stop both ways); stored limits go over that.
    atp.download_limit = request.dl_limit_kb > 0 ? kib_to_bytes(request.dl_limit_kb) : held ? 1 : 0;
    // With no stored limits, a stopped torrent gets 1 and 1, another hold gets download 1 and
    // upload 0 (unlimited). The 0 also overwrites a limit carried by the resume data.
    atp.upload_limit = request.ul_limit_kb > 0 ? kib_to_bytes(request.ul_limit_kb)
                       : request.hold == RestoreRequest::Hold::stopped ? 1
                                                                       : 0;
    // An empty list keeps the priorities of the resume data. Clamping comes before the narrowing
    // cast: -1 becomes 0, where the cast alone would give 255.
    if (!request.file_priorities.empty()) {
        atp.file_priorities.clear();
        for (int p : request.file_priorities)
            atp.file_priorities.push_back(
                lt::download_priority_t{static_cast<std::uint8_t>(std::clamp(p, 0, 7))});
    }
}

}  // namespace

PreparedRestore prepare_restore(const RestoreRequest& request, const std::string& resume_dir,
                                bool pex) {
    PreparedRestore out;
    out.request = request;
    // The hash and name found so far stay in `out`, but the result's own hash is left empty.
    auto answer = [&](RestoreResult::Outcome outcome, std::string error) {
        out.answer = RestoreResult{request.key, outcome, {}, std::move(error)};
        return out;
    };
    try {
        lt::add_torrent_params atp;
        if (request.kind == RestoreRequest::Kind::torrent_file) {
            auto ti = std::make_shared<lt::torrent_info>(request.source);
            out.info_hash = hash_text(ti->info_hashes());
            out.name = ti->name();
            if (request.trust_resume_here && !metadata_lies_in(request.save_path, *ti))
                return answer(RestoreResult::Outcome::data_elsewhere, {});
            // On a recheck resume_read stays false, so the engine later counts the torrent's
            // resume data as still to be saved.
            if (!request.recheck) {
                if (auto resumed = read_resume_file(resume_dir, out.info_hash)) {
                    atp = std::move(*resumed);
                    out.resume_read = true;
                }
            }
            // Set after the resume data is moved in, which would otherwise overwrite the metadata
            // just parsed.
            atp.ti = std::move(ti);
        } else {
            atp = lt::parse_magnet_uri(request.source);
            out.info_hash = hash_text(atp.info_hashes);
            out.name = kMagnetName;
            // Resume data with the metadata inside seeds without a peer to fetch it from.
            std::optional<lt::add_torrent_params> resumed =
                request.recheck ? std::nullopt : read_resume_file(resume_dir, out.info_hash);
            // Resume data without metadata is dropped and the link's own parameters are used.
            if (resumed && resumed->ti) {
                if (request.trust_resume_here && !metadata_lies_in(request.save_path, *resumed->ti))
                    return answer(RestoreResult::Outcome::data_elsewhere, {});
                out.name = resumed->ti->name();
                atp = std::move(*resumed);
                out.resume_read = true;
            }
        }
        // Must follow the last assignment to atp, or the resume data would undo the request's
        // choices.
        apply_choices(atp, request, pex);
        // A folder that is not there (a drive not mounted) would be made anew by the first
        // write and the data fetched again into it: the torrent waits, its resume data as read.
        out.missing_folder = folder_absence(path_from_utf8(request.save_path));
        if (!out.missing_folder.empty())
            atp.flags |= lt::torrent_flags::paused | lt::torrent_flags::no_verify_files;
        out.params = std::move(atp);
    } catch (const std::exception& failure) {
        log_caught("Preparing the restore of " + request.key);
        return answer(RestoreResult::Outcome::refused, failure.what());
    }
    return out;
}

RestoreLoader::RestoreLoader(std::string resume_dir, Ready ready, int in_flight_limit, int threads)
    : _resume_dir(std::move(resume_dir)),
      _ready(std::move(ready)),
      _in_flight_limit(in_flight_limit) {
    // A count of 0 or less still starts one thread, or posted requests would never be taken.
    for (int i = 0; i < std::max(1, threads); ++i)
        _threads.emplace_back([this] { run(); });
}

RestoreLoader::~RestoreLoader() {
    {
        std::lock_guard guard(_lock);
        _stopping = true;
        _queue.clear();
    }
    _wake.notify_all();
    // Joined without the lock, which the threads need to see the stop flag. A request being
    // prepared is finished first, then dropped.
    for (std::thread& thread : _threads)
        thread.join();
}

void RestoreLoader::post(std::vector<RestoreRequest> requests, bool pex) {
    {
        std::lock_guard guard(_lock);
        for (RestoreRequest& request : requests)
            _queue.emplace_back(std::move(request), pex);
    }
    _wake.notify_all();
}

// Must be called once for each add reported as sent; an extra call would let more adds run ahead.
void RestoreLoader::answered() {
    {
        std::lock_guard guard(_lock);
        --_in_flight;
    }
    _wake.notify_all();
}

// Requests are taken in queue order, but with several threads a later one may be handed over
// first.
void RestoreLoader::run() {
    std::unique_lock guard(_lock);
    for (;;) {
        _wake.wait(guard, [this] {
            return _stopping || (!_queue.empty() && _in_flight < _in_flight_limit);
        });
        if (_stopping)
            return;
        auto [request, pex] = std::move(_queue.front());
        _queue.pop_front();
        guard.unlock();
        PreparedRestore prepared = prepare_restore(request, _resume_dir, pex);
        guard.lock();
        if (_stopping)
            return;
        guard.unlock();
        bool sent = false;
        try {
            // If this throws, `sent` stays false, so no slot is taken and the thread goes on to
            // the next request.
            sent = _ready(std::move(prepared));
        } catch (const std::exception&) {
            log_caught("Handing a restored torrent to the session");
        }
        guard.lock();
        // The answer may arrive before this line runs; the count then dips by one, even to -1, and
        // is evened out here.
        if (sent)
            ++_in_flight;
    }
}

}  // namespace talvoro
