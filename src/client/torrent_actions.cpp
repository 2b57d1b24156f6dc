/*
 * Carries out the user's commands on one torrent by keeping the engine, the user's choices, the
 * queue marks and the session entry in step. Start, pause and stop differ in the hold they pass to
 * _hold. Both removals go to the engine first and clear the client's own records last, through
 * _forget. The open methods ask ExistingData for a path and report the outcome as a result value.
 */
#include "client/torrent_actions.h"

#include <optional>
#include <vector>

#include "client/existing_data.h"
#include "client/path_text.h"
#include "client/queue_marks.h"
#include "client/removed_rows.h"
#include "client/session_keeper.h"
#include "client/torrent_data_removal.h"
#include "client/torrent_holds.h"
#include "core/log.h"
#include "engine/core_interface.h"
#include "platform/platform.h"

namespace talvoro {

TorrentActions::TorrentActions(CoreInterface& core, SessionKeeper& session, ExistingData& existing,
                               UserChoices& choices, QueueMarks& queue, RemovedRows& removed)
    : _core(core),
      _session(session),
      _existing(existing),
      _choices(choices),
      _queue(queue),
      _removed(removed) {}

void TorrentActions::_hold(const std::string& info_hash, UserChoices::Hold hold) {
    // Comes first because it may throw: the queue mark and the session entry then stay as they
    // were.
    apply_hold(_core, _choices, info_hash, hold);
    _queue.clear(info_hash);
    _session._update_session_state(info_hash);
}

void TorrentActions::start(const std::string& info_hash) {
    _hold(info_hash, UserChoices::Hold::none);
    // Follows _hold, so the hold is already lifted when the limits are applied again.
    _session.reapply_limits(info_hash);
}

void TorrentActions::pause(const std::string& info_hash) {
    _hold(info_hash, UserChoices::Hold::paused);
}

void TorrentActions::stop(const std::string& info_hash) {
    _hold(info_hash, UserChoices::Hold::stopped);
}

void TorrentActions::_forget(const std::string& info_hash, double now) {
    // The mark is an end time on the caller's clock: a removal at 100.0 is marked until 104.0.
    _removed.mark(info_hash, now + 4.0);
    _choices.release(info_hash);
    _session._remove_session(info_hash);
}

void TorrentActions::remove(const std::string& info_hash, double now) {
    // If the engine throws here, _forget does not run and the torrent keeps its choices and
    // session entry.
    _core.remove_torrent(info_hash, false);
    _forget(info_hash, now);
}

void TorrentActions::remove_with_files(const std::string& info_hash, double now) {
    // Stays empty when the engine cannot give the list. An empty list is still passed on as a
    // given one, so nothing is deleted and the engine is not asked again.
    std::vector<FileEntry> files;
    // While the engine still knows the torrent.
    try_logged("File list before removal", [&] { files = _core.get_files(info_hash); });
    // The engine's own deletion would follow links out of the torrent's folder; the client
    // deletes, with the folder checks, once the engine has let go.
    _core.remove_torrent(info_hash, false);
    // Must run before _forget, which removes the session entry that the torrent's folder may be
    // looked up from. A failure is logged and the bookkeeping still goes ahead.
    try_logged("Deleting the data of " + info_hash, [&] {
        TorrentDataRemoval(_core, _existing)._delete_torrent_data(info_hash, files);
    });
    // The engine no longer knows the hash, so only the client's bookkeeping is left.
    _forget(info_hash, now);
}

TorrentActions::OpenResult TorrentActions::_open_torrent_file(const std::string& info_hash) {
    std::optional<std::string> primary = _existing._pick_primary_file(info_hash);
    if (!primary)
        return OpenResult::metadata_missing;
    std::optional<std::string> path = _existing._resolve_file_path(*primary, info_hash);
    // A file that is not on disk yet, or no longer, ends here and is reported like a failed open.
    if (!path || path->empty() || !path_exists(*path))
        return OpenResult::open_failed;
    return open_path(*path) ? OpenResult::opened : OpenResult::open_failed;
}

TorrentActions::OpenResult TorrentActions::_open_torrent_folder(const std::string& info_hash) {
    std::optional<std::string> primary = _existing._pick_primary_file(info_hash);
    if (!primary)
        return OpenResult::metadata_missing;
    auto try_open = [](const std::string& folder) {
        return !folder.empty() && path_is_dir(folder) && open_path(folder);
    };
    // Tries the nearest folder first: the one holding the primary file, then a base folder found
    // to exist, then the torrent's base folder. A folder that fails to open also leads on to the
    // next.
    std::optional<std::string> path = _existing._resolve_file_path(*primary, info_hash);
    if (path && path_exists(*path) && try_open(path_dirname(*path)))
        return OpenResult::opened;
    std::optional<std::string> found = _existing._resolve_existing_base_for_hash(info_hash);
    if (found && try_open(*found))
        return OpenResult::opened;
    if (try_open(_existing._torrent_base_folder(info_hash)))
        return OpenResult::opened;
    return OpenResult::open_failed;
}

}  // namespace talvoro
