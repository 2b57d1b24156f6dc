/*
 * Carries out the user's commands on one torrent by calling the engine first and then bringing the
 * window's shared sets and the session record into line. Because of that order, an engine call
 * that throws leaves the bookkeeping as it was. Start, pause and stop leave a hash in at most one
 * of the three state sets, and the session is updated once the sets hold their new state. Opening
 * files and folders reports an OpenResult, which show_open_result() turns into a message box.
 */
#include "ui/torrent_actions.h"

#include <QDialog>
#include <QMessageBox>

#include "core/storage.h"
#include "engine/core_interface.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "ui/existing_data.h"
#include "ui/file_selection_dialog.h"
#include "ui/path_text.h"
#include "ui/save_paths.h"
#include "ui/session_keeper.h"
#include "ui/torrent_data_removal.h"

namespace talvoro {

// Only references are kept, so everything passed in must outlive this object, and changes to the
// sets are seen at once by their owner.
TorrentActions::TorrentActions(CoreInterface& core, SessionKeeper& session, ExistingData& existing,
                               Storage& storage, const SavePaths& paths, HashSet& paused_user,
                               HashSet& stopped_user, HashSet& paused_queue,
                               std::unordered_map<std::string, double>& removed_rows)
    : _core(core),
      _session(session),
      _existing(existing),
      _storage(storage),
      _paths(paths),
      _paused_user(paused_user),
      _stopped_user(stopped_user),
      _paused_queue(paused_queue),
      _removed_rows(removed_rows) {}

void TorrentActions::start(const std::string& info_hash) {
    _core.resume_torrent(info_hash);
    _paused_user.erase(info_hash);
    _stopped_user.erase(info_hash);
    _paused_queue.erase(info_hash);
    _session._update_session_state(info_hash);
}

void TorrentActions::pause(const std::string& info_hash) {
    _core.pause_torrent(info_hash);
    _paused_user.insert(info_hash);
    _stopped_user.erase(info_hash);
    _paused_queue.erase(info_hash);
    _session._update_session_state(info_hash);
}

void TorrentActions::stop(const std::string& info_hash) {
    try {
        _core.stop_torrent(info_hash);
    } catch (...) {
        // If the pause throws too, the exception leaves stop() with the sets unchanged. If it
        // succeeds, the torrent is still recorded as stopped by the user, not as paused.
        _core.pause_torrent(info_hash);
    }
    _stopped_user.insert(info_hash);
    _paused_user.erase(info_hash);
    _paused_queue.erase(info_hash);
    _session._update_session_state(info_hash);
}

void TorrentActions::_forget(const std::string& info_hash, double now) {
    // The mark holds the time it ends, not the time it was set: a removal at 100.0 stores 104.0.
    // Removing the same hash again overwrites it with the later end.
    _removed_rows[info_hash] = now + 4.0;
    _paused_user.erase(info_hash);
    _stopped_user.erase(info_hash);
    _session._remove_session(info_hash);
}

void TorrentActions::remove(const std::string& info_hash, double now) {
    // Comes before _forget(), so if the engine throws, the torrent keeps its session record and
    // gets no removal mark.
    _core.remove_torrent(info_hash, false);
    _forget(info_hash, now);
}

void TorrentActions::remove_with_files(const std::string& info_hash, double now) {
    std::vector<FileEntry> files;
    try {
        files = _core.get_files(info_hash);  // while the engine still knows the torrent
    } catch (...) {
        // Without a file list the removal still goes ahead; the deletion below then gets an empty
        // list.
        files.clear();
    }
    _core.remove_torrent(info_hash, true);
    // The torrent has already left the engine here, so an exception from the deletion is swallowed
    // to let _forget() run in any case.
    try {
        TorrentDataRemoval(_core, _existing)._delete_torrent_data(info_hash, files);
    } catch (...) {
    }
    // The engine no longer knows the hash, so only the window's bookkeeping is left.
    _forget(info_hash, now);
}

TorrentActions::OpenResult TorrentActions::_open_torrent_file(const std::string& info_hash) {
    std::optional<std::string> primary = _existing._pick_primary_file(info_hash);
    if (!primary)
        return OpenResult::metadata_missing;
    std::optional<std::string> path = _existing._resolve_file_path(*primary, info_hash);
    // The empty check comes before the lookup on disk, and an unresolved path counts as a failed
    // open, not as missing metadata.
    if (!path || path->empty() || !path_exists(*path))
        return OpenResult::open_failed;
    return open_path(*path) ? OpenResult::opened : OpenResult::open_failed;
}

TorrentActions::OpenResult TorrentActions::_open_torrent_folder(const std::string& info_hash) {
    std::optional<std::string> primary = _existing._pick_primary_file(info_hash);
    if (!primary)
        return OpenResult::metadata_missing;
    // Tries up to three folders in turn: the one holding the primary file, the base found on disk,
    // then the torrent's base folder. A candidate that is empty, no directory or fails to open
    // leads on to the next, so open_failed means that none of them worked.
    auto try_open = [](const std::string& folder) {
        return !folder.empty() && path_is_dir(folder) && open_path(folder);
    };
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

// A result of `opened` shows nothing, so callers can pass on each result unchecked.
void TorrentActions::show_open_result(OpenResult result, QWidget* parent, const Translator& tr) {
    if (result == OpenResult::metadata_missing)
        QMessageBox::information(parent, QString::fromStdString(tr("dialog_files")),
                                 QString::fromStdString(tr("dialog_metadata_missing")));
    else if (result == OpenResult::open_failed)
        QMessageBox::warning(parent, QString::fromStdString(tr("dialog_error")),
                             QString::fromStdString(tr("dialog_open_failed")));
}

bool TorrentActions::open_file_selection(const std::string& info_hash, QWidget* parent,
                                         const Translator& tr,
                                         const std::function<bool(QDialog&)>& run) {
    std::vector<FileEntry> files = _core.get_files(info_hash);
    if (files.empty()) {
        show_open_result(OpenResult::metadata_missing, parent, tr);
        return false;
    }
    FileSelectionDialog dialog(files, QString::fromStdString(tr("dialog_select_files")), parent);
    // The comparison with Accepted belongs to the exec() branch only; `run` already answers with a
    // bool. An empty `run` tests as false and selects exec().
    bool accepted = run ? run(dialog) : dialog.exec() == QDialog::Accepted;
    if (accepted)
        _core.set_file_priorities(info_hash, dialog.priorities());
    // Also true after a cancel, which leaves the priorities untouched: the result says that there
    // were files to choose from, not that the choice was accepted.
    return true;
}

}  // namespace talvoro
