/*
 * Carries out the user's per-torrent controls and keeps the session entry in step with the engine.
 * Limits, sequential mode and file priorities go to both in the same call. A data move takes
 * longer: move_data starts it and notes the target, and poll_moves must then be called repeatedly
 * until it reports the end, with the session's save path changed only once the data has arrived.
 */
#include "client/details/torrent_controls.h"

#include <filesystem>

#include "client/details/overview_fields.h"
#include "client/session_keeper.h"
#include "core/paths.h"
#include "engine/core_interface.h"

namespace talvoro {

namespace {

// A move the library reports as not running that has not arrived after this many polls
// has failed (a move that is refused never shows as running).
constexpr int kPollsBeforeFailure = 3;

// equivalent sees through links and different spellings but fails when a folder does not exist;
// the error code keeps that from throwing. The comparison of normalized paths then decides, so
// /data/a/../b still matches /data/b.
bool same_folder(const std::string& a, const std::string& b) {
    std::error_code ec;
    if (std::filesystem::equivalent(path_from_utf8(a), path_from_utf8(b), ec))
        return true;
    return path_from_utf8(a).lexically_normal() == path_from_utf8(b).lexically_normal();
}

}  // namespace

TorrentControls::TorrentControls(CoreInterface& core, SessionKeeper& session)
    : _core(core), _session(session) {}

// Negative values become 0, which stands for no limit.
void TorrentControls::set_limits(const std::string& info_hash, int dl_kb, int ul_kb) {
    dl_kb = std::max(dl_kb, 0);
    ul_kb = std::max(ul_kb, 0);
    _core.replace_torrent_limits(info_hash, dl_kb, ul_kb);
    _session.set_entry_limits(info_hash, dl_kb, ul_kb);
}

// Still answers for a torrent the engine does not know: the name is resolved from an empty one and
// the hash, and the limits keep their defaults.
TorrentControls::Limits TorrentControls::limits(const std::string& info_hash) {
    const std::optional<TorrentDetails> now = _core.get_torrent_details(info_hash);
    Limits out;
    out.name = _session._resolve_display_name(now ? now->name : std::string(), info_hash);
    if (now) {
        out.dl_kb = limit_kb_of(now->download_limit);
        out.ul_kb = limit_kb_of(now->upload_limit);
    }
    return out;
}

void TorrentControls::set_sequential(const std::string& info_hash, bool enabled) {
    _core.set_sequential(info_hash, enabled);
    _session.set_entry_sequential(info_hash, enabled);
}

void TorrentControls::set_file_priorities(const std::string& info_hash,
                                          const std::vector<int>& priorities) {
    _core.set_file_priorities(info_hash, priorities);
    _session.set_entry_file_priorities(info_hash, priorities);
}

bool TorrentControls::sequential(const std::string& info_hash) {
    const std::optional<TorrentDetails> details = _core.get_torrent_details(info_hash);
    return details && details->sequential;
}

void TorrentControls::force_recheck(const std::string& info_hash) {
    _core.force_recheck(info_hash);
}

std::string TorrentControls::magnet(const std::string& info_hash) {
    return _core.make_magnet(info_hash);
}

void TorrentControls::move_data(const std::string& info_hash, const std::string& target_folder) {
    _core.move_storage(info_hash, target_folder);
    // A second move of the same torrent replaces the target and starts the poll count afresh.
    _moves[info_hash] = Move{target_folder};
}

// Returns each ended move once and forgets it. Reaching the target is success; a reported move
// error, or having been seen moving and then stopping elsewhere, is failure at once. With neither
// sign, polls 1 and 2 wait, as the move may not have started yet, and poll 3 gives up.
std::vector<TorrentControls::MoveEnd> TorrentControls::poll_moves() {
    std::vector<MoveEnd> ended;
    for (auto it = _moves.begin(); it != _moves.end();) {
        Move& move = it->second;
        const std::optional<TorrentDetails> details = _core.get_torrent_details(it->first);
        ++move.polls;
        MoveEnd end;
        end.info_hash = it->first;
        if (!details) {
            end.error = "the torrent is gone";
        } else if (details->moving_storage) {
            move.seen_moving = true;
            ++it;
            continue;
        } else if (same_folder(details->save_path, move.target)) {
            end.ok = true;
            end.folder = details->save_path;
            // Must come before the erase below, which destroys the entry that `move` refers to.
            _session.set_entry_save_path(it->first, move.target);
        } else if (details->move_error.empty() && !move.seen_moving &&
                   move.polls < kPollsBeforeFailure) {
            ++it;
            continue;
        } else {
            end.folder = details->save_path;
            // The move's own error comes first; the torrent's general error fills in and may
            // itself be empty.
            end.error = details->move_error.empty() ? details->error : details->move_error;
        }
        ended.push_back(std::move(end));
        it = _moves.erase(it);
    }
    return ended;
}

std::vector<std::string> TorrentControls::moving_hashes() const {
    std::vector<std::string> out;
    out.reserve(_moves.size());
    for (const auto& [hash, move] : _moves)
        out.push_back(hash);
    return out;
}

std::string with_move_mark(std::string name, const std::string& info_hash,
                           const TorrentControls& controls, const Translator& t) {
    // The lookup by hash is skipped while nothing moves.
    if (controls.any_moving() && controls.moving(info_hash))
        name += "  — " + t("details_moving");
    return name;
}

}  // namespace talvoro
