/*
 * Gives engines a default restore that adds torrents one after another and keeps the answers until
 * they are fetched. Each request is added through the engine's own virtual calls, then held,
 * limited and prioritised as remembered. An add that throws becomes an answer carrying the error
 * text, so the remaining requests still get their turn.
 */
#include "engine/core_interface.h"

#include <utility>

#include "core/log.h"
#include "engine/restore_data.h"

namespace talvoro {

void CoreInterface::restore_torrents(std::vector<RestoreRequest> requests) {
    for (const RestoreRequest& request : requests)
        _restore_answers.push_back(_restore_one(request));
}

std::vector<RestoreResult> CoreInterface::take_restore_results() {
    return std::exchange(_restore_answers, {});
}

RestoreResult CoreInterface::_restore_one(const RestoreRequest& request) {
    RestoreResult out;
    out.key = request.key;
    try {
        // Just a torrent file can be checked before adding, as its file list is readable here. A
        // file that cannot be inspected skips the check and goes on to the add.
        if (request.trust_resume_here && request.kind == RestoreRequest::Kind::torrent_file) {
            const std::optional<TorrentSummary> summary = inspect_torrent_file(request.source);
            if (summary && !data_lies_in(request.save_path, summary->files.size(),
                                         [&](std::size_t i) { return summary->files[i]; })) {
                out.outcome = RestoreResult::Outcome::data_elsewhere;
                return out;
            }
        }
        out.info_hash = request.kind == RestoreRequest::Kind::magnet
                            ? restore_magnet(request.source, request.save_path)
                            : add_torrent_file(request.source, request.save_path, request.recheck);
    } catch (const std::exception& failure) {
        log_caught("Restoring " + request.key);
        out.error = failure.what();
        return out;
    }
    // The answer is settled before the optional steps below; they go through try_logged and do not
    // change it.
    out.outcome = RestoreResult::Outcome::added;

    // An add that returned no hash leaves the request's key as the name to address the torrent by.
    const std::string& target = out.info_hash.empty() ? request.key : out.info_hash;
    if (request.hold == RestoreRequest::Hold::stopped) {
        try_logged("Stop of a restored torrent", [&] {
            try {
                stop_torrent(target);
            } catch (const std::exception&) {
                log_caught("Stop of " + target + " (pausing instead)");
                pause_torrent(target);
            }
        });
    } else if (request.hold == RestoreRequest::Hold::paused) {
        try_logged("Pause of a restored torrent", [&] { pause_torrent(target); });
    }
    if (request.dl_limit_kb > 0 || request.ul_limit_kb > 0)
        try_logged("Limits of a restored torrent",
                   [&] { set_torrent_limits(target, request.dl_limit_kb, request.ul_limit_kb); });
    if (request.sequential)
        try_logged("restore sequential", [&] { set_sequential(target, true); });
    if (!request.file_priorities.empty())
        try_logged("restore file priorities",
                   [&] { set_file_priorities(target, request.file_priorities); });
    return out;
}

}  // namespace talvoro
