#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/change_log.h"
#include "client/display_names.h"
#include "core/json_format.h"
#include "engine/records.h"

class QObject;

namespace talvoro {

class CoreInterface;
class SavePaths;
class SessionStore;
class Storage;
class UserChoices;

// Readers of one session entry; a missing field or one of another type reads as empty,
// false or 0.
std::string entry_text(const Json& entry, const char* key);
bool entry_flag(const Json& entry, const char* key);
long long entry_int(const Json& entry, const char* key);

// The window's side of the session file: the in-memory entries (`_session_entries`), the
// operations that change them, the periodic save and the restore at start.
//
// Shape: the main window owns one SessionKeeper (and the SessionStore, Storage, SavePaths
// and engine it is built over, which must outlive it). The keeper reads the user's
// holds (UserChoices) when it writes entries and sets them when the restore re-applies a
// torrent's state. GUI thread only.
//
// Writing: every change writes the whole mapping through the store, and a failed write
// throws SessionStoreError out of the operation (the in-memory change stays). The periodic
// save and the restore gather their changes and write once at the end.
class SessionKeeper {
public:
    using HashSet = std::unordered_set<std::string>;
    using UploadedRuntime = std::unordered_map<std::string, long long>;
    using Clock = std::function<double()>;  // seconds; the wall clock unless a test sets one

    SessionKeeper(CoreInterface& core, SessionStore& store, Storage& storage, SavePaths& paths,
                  UserChoices& choices);
    ~SessionKeeper();
    SessionKeeper(const SessionKeeper&) = delete;
    SessionKeeper& operator=(const SessionKeeper&) = delete;

    // ---- the entries ----
    const std::vector<std::string>& order() const { return _order; }
    const Json* entry(const std::string& info_hash) const;
    bool has_entry(const std::string& info_hash) const;
    size_t size() const { return _order.size(); }
    // The whole mapping in file order, as written.
    Json entries_json() const;
    // Re-reads the file (the window does this once, while it is built).
    void load();
    // The torrents whose stored `uploaded_total` was set since the last call.
    HashSet take_uploaded_changes() { return _uploaded_changes.take(); }
    // A new engine runs none of the torrents yet: the next restore adds every entry, also
    // those recorded since the file was loaded.
    void engine_replaced() { _recorded_since_load.clear(); }

    std::string entry_save_path(const std::string& info_hash) const;
    // The saved .torrent copy of a "torrent" entry; none for other entries.
    std::optional<std::string> entry_torrent_path(const std::string& info_hash) const;
    // Sets a found folder and writes the file.
    void set_entry_save_path(const std::string& info_hash, const std::string& folder);
    // Records the folders the engine moved torrents' data to since it was last asked (one
    // write for all); the periodic save and the save at quit do it too.
    void take_folder_changes();

    // The per-torrent choices of the details panel, each an optional key of the entry
    // ("limits" {dl, ul} in KB/s with 0 for none, "sequential", "file_priorities"). Each
    // writes the file; a hash without an entry changes nothing.
    void set_entry_limits(const std::string& info_hash, int dl_kb, int ul_kb);
    void set_entry_sequential(const std::string& info_hash, bool enabled);
    void set_entry_file_priorities(const std::string& info_hash,
                                   const std::vector<int>& priorities);
    // Sends the stored limits to the engine again: its resume drops every per-torrent limit.
    void reapply_limits(const std::string& info_hash);

    // ---- changes ----
    void _remember_torrent(const std::string& info_hash, const std::string& source_path = {},
                           const std::string& magnet = {}, const std::string& save_path = {});
    void _update_session_state(const std::string& info_hash);
    void _remove_session(const std::string& info_hash);

    // The periodic save is throttled to one run per 8 s (the first call always runs) and
    // asks the engine for resume data; the save at quit always runs and leaves the resume
    // data to the engine's own shutdown. Returns whether it ran. `uploaded_runtime` is the
    // table's running upload counter per torrent (may be null). The periodic save looks only
    // at torrents whose record changed since it last ran, and at the counters in `risen`,
    // which it empties; without `risen` it looks at every counter.
    enum class SaveKind { periodic, at_quit };
    bool _persist_current_session(const UploadedRuntime* uploaded_runtime = nullptr,
                                  SaveKind kind = SaveKind::periodic, HashSet* risen = nullptr);

    struct RestoreReport {
        int added = 0;
        int skipped = 0;    // kept in the file unchanged
        int failed = 0;     // refused by the engine; kept in the file
        int rechecked = 0;  // added with seed_if_exists
    };
    // Adds every remembered torrent again; writes the file once at the end (not at all when
    // there are no entries). Torrents recorded since the file was loaded (added from the
    // command line before the restore, say) are already in the engine and are left alone.
    RestoreReport _restore_session();

    // The same restore in slices, so that the window keeps answering input while thousands
    // of torrents come back: begin once, then call _restore_some from the event loop until
    // it returns true. A torrent entry with resume data and its folder, and a magnet entry
    // with resume data, go to the engine's bulk restore without being read here; each
    // slice takes the answers that arrived. The others, and a torrent whose data the engine
    // did not find in its folder, are restored one by one (inspection, search for the data,
    // recheck). Changes made meanwhile by other operations are written as usual; the
    // mapping is written once more when the last answer is in.
    void _begin_restore();
    bool _restore_some(double budget_seconds);
    bool restore_pending() const;
    const RestoreReport& restore_report() const { return _restore_report; }

    // Runs the sliced restore on `context`'s event loop, slices of about `budget_seconds`
    // (while only answers are awaited, a look every 50 ms), and calls `done` after the
    // final write (its failure is passed on as an exception
    // from the slice that ends the restore).
    void run_restore_in_slices(QObject* context, double budget_seconds,
                               std::function<void(const RestoreReport&)> done = {});

    std::string _resolve_display_name(const std::string& status_name,
                                      const std::string& info_hash) {
        return _names._resolve_display_name(status_name, info_hash);
    }
    DisplayNames& display_names() { return _names; }

    // ---- settings and inspection ----
    void set_clock(Clock clock) { _clock = std::move(clock); }
    // The engine's resume folder: data directory / "resume" unless set.
    void set_resume_dir(std::string dir) { _resume_dir = std::move(dir); }
    std::string resume_dir() const;
    double _session_last_save = 0.0;
    int file_writes() const { return _file_writes; }

private:
    // The engine's change sequence the periodic save has looked through.
    long long _saved_through = 0;
    // Torrents without an entry that could not be recorded yet: looked at again each save.
    HashSet _unrecorded;

    void _write();  // the whole mapping now, or at the end of the running batch
    void _raise_uploaded(const std::string& info_hash, long long engine_total,
                         const UploadedRuntime* uploaded_runtime);
    void _put_last(const std::string& info_hash, Json entry);
    // Brings one torrent's entry up to date, or records a torrent that has none; returns
    // false when there was no link to record it by.
    bool _save_entry(const std::string& info_hash, long long engine_total,
                     const UploadedRuntime* uploaded_runtime);
    void _erase(const std::string& info_hash);
    bool _restore_entry(const std::string& key, RestoreReport& report);
    // Where an entry's data is looked for at a restore.
    struct RestoreFolder {
        std::string path;   // the stored folder, repaired where it moved
        std::string named;  // the stored folder as it stands
        bool is_dir = false;
        bool repaired = false;  // `named` is gone and `path` is another folder
    };
    RestoreFolder _restore_folder(const Json& entry) const;
    std::optional<RestoreRequest> _bulk_request(const std::string& key) const;
    // The stored choices of an entry as the engine's restore takes them.
    static RestoreRequest _stored_request(const std::string& key, const Json& entry);
    // Hands a torrent whose folder is not there to the engine's restore, which adds it to
    // wait for the folder instead of starting it; answered like the bulk requests.
    void _restore_waiting(const std::string& key, const Json& entry, const std::string& folder);
    // Counts an added entry and moves it to the engine's hash; returns the hash it is under.
    std::string _record_restored(const std::string& key, const std::string& hash,
                                 const std::string& folder, RestoreReport& report);
    void _take_restore_answers();
    void _apply_user_state(const std::string& info_hash, const Json& entry);
    void _apply_stored_choices(const std::string& info_hash, const Json& entry);
    double _now() const;

    class Batch;

    // Recorded since the last load, so already in the engine.
    std::unordered_set<std::string> _recorded_since_load;
    ChangeLog _uploaded_changes;
    std::vector<std::string> _restore_keys;
    size_t _restore_next = 0;
    bool _restore_started = false;
    bool _restore_write_due = false;  // all answered: the write at the end comes next
    RestoreReport _restore_report;
    std::unordered_map<std::string, std::string> _restore_sent;  // unanswered: key -> folder
    std::deque<std::string> _restore_retry;                      // data elsewhere: one by one
    // A restore's folders by their stored text, as found on disk.
    mutable std::unordered_map<std::string, RestoreFolder> _restore_folders;
    int _restore_generation = 0;

    CoreInterface& _core;
    SessionStore& _store;
    Storage& _storage;
    SavePaths& _paths;
    UserChoices& _choices;
    std::vector<std::string> _order;
    std::unordered_map<std::string, Json> _entries;
    DisplayNames _names;
    Clock _clock;
    std::string _resume_dir;
    int _batch_depth = 0;
    bool _dirty = false;
    int _file_writes = 0;
};

}  // namespace talvoro
