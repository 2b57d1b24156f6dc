#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/records.h"

class QDialog;
class QWidget;

namespace talvoro {

class CoreInterface;
class ExistingData;
class SavePaths;
class SessionKeeper;
class Storage;
class Translator;

// What the user does to a torrent already in the client, for one torrent at a time: the
// window applies these to its selected rows (last row first where that matters) and writes
// the state cells. The sets are the window's (TorrentTableMemory's members).
//
// Engine failures of pause, resume and remove are passed on, as the callers decide what
// the user sees; a failed stop falls back to pause.
class TorrentActions {
public:
    using HashSet = std::unordered_set<std::string>;

    TorrentActions(CoreInterface& core, SessionKeeper& session, ExistingData& existing,
                   Storage& storage, const SavePaths& paths, HashSet& paused_user,
                   HashSet& stopped_user, HashSet& paused_queue,
                   std::unordered_map<std::string, double>& removed_rows);

    void start(const std::string& info_hash);
    void pause(const std::string& info_hash);
    void stop(const std::string& info_hash);
    // `now` in seconds; the removal mark lasts 4 s.
    void remove(const std::string& info_hash, double now);
    // The engine deletes the data, and the window deletes the listed files from its side.
    void remove_with_files(const std::string& info_hash, double now);

    enum class OpenResult { opened, metadata_missing, open_failed };
    OpenResult _open_torrent_file(const std::string& info_hash);
    OpenResult _open_torrent_folder(const std::string& info_hash);
    // Shows what an open attempt needs to tell: the metadata box or the open-failed warning.
    static void show_open_result(OpenResult result, QWidget* parent, const Translator& tr);

    // The file choice: every file ticked again; OK sends the full priority list. Returns
    // false (after the "Metadata not available yet." box) when the torrent has no files yet.
    // `run` shows the dialog modally and answers OK (default: exec()).
    bool open_file_selection(const std::string& info_hash, QWidget* parent, const Translator& tr,
                             const std::function<bool(QDialog&)>& run = {});

private:
    void _forget(const std::string& info_hash, double now);

    CoreInterface& _core;
    SessionKeeper& _session;
    ExistingData& _existing;
    Storage& _storage;
    const SavePaths& _paths;
    HashSet& _paused_user;
    HashSet& _stopped_user;
    HashSet& _paused_queue;
    std::unordered_map<std::string, double>& _removed_rows;
};

}  // namespace talvoro
