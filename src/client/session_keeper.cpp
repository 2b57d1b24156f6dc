/*
 * Keeps the list of torrents that outlives the program: a JSON entry for each, with its folder,
 * hold, limits and other choices. Changes end in _write, which a Batch can hold back, and
 * _persist_current_session brings in what the engine reports. At a restore, _begin_restore lists
 * the keys and repeated _restore_some calls hand them to the engine, in bulk where the saved state
 * allows and otherwise one by one, while collecting its answers. _entries and _order must hold the
 * same keys, since writing walks _order and looks each one up.
 */
#include "client/session_keeper.h"
#include "client/torrent_holds.h"
#include "client/user_choices.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "client/existing_data.h"
#include "client/path_text.h"
#include "client/save_paths.h"
#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/session_store.h"
#include "core/storage.h"
#include "engine/core_interface.h"

namespace talvoro {

// A missing key, a value of another type and an entry that is no object all read as empty text, so
// damaged entries need no handling by the callers.
std::string entry_text(const Json& entry, const char* key) {
    if (!entry.is_object())
        return {};
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool entry_flag(const Json& entry, const char* key) {
    if (!entry.is_object())
        return false;
    auto it = entry.find(key);
    // Only a JSON true counts; 1 or "true" reads as false.
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

long long entry_int(const Json& entry, const char* key) {
    if (!entry.is_object())
        return 0;
    auto it = entry.find(key);
    if (it == entry.end())
        return 0;
    if (it->is_number_integer())
        return it->get<long long>();
    // A fraction is cut off: 12.9 reads as 12.
    if (it->is_number_float())
        return static_cast<long long>(it->get<double>());
    return 0;
}

namespace {

// A byte-for-byte copy that keeps the source's times; false on any failure.
bool copy_with_times(const std::string& source, const std::string& target) {
    std::error_code ec;
    fs::path from = path_from_utf8(source);
    fs::path to = path_from_utf8(target);
    // The source may already be the stored copy, when a torrent is recorded again from it; copying
    // a file over itself is left out and counts as done.
    if (fs::exists(to, ec) && fs::equivalent(from, to, ec))
        return true;
    fs::create_directories(to.parent_path(), ec);
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) || ec)
        return false;
    // The standard library sets only the modification time, so Qt sets the access time. The bytes
    // are in place by now: trouble with the times does not change the result.
    QFileInfo info(QString::fromStdString(source));
    QFile copy(QString::fromStdString(target));
    if (copy.open(QIODevice::ReadWrite)) {
        copy.setFileTime(info.lastRead(), QFileDevice::FileAccessTime);
        copy.close();
    }
    // Set last, after the copy has been opened and closed for the access time.
    auto modified = fs::last_write_time(from, ec);
    if (!ec)
        fs::last_write_time(to, modified, ec);
    return true;
}

}  // namespace

// Holds back writes until the outermost batch ends, then writes once if anything changed.
class SessionKeeper::Batch {
public:
    explicit Batch(SessionKeeper& keeper) : _keeper(keeper) { ++_keeper._batch_depth; }
    // Does not write, because a write can throw. When a scope is left without finish(), _dirty
    // stays set and a later write takes the changes along.
    ~Batch() { --_keeper._batch_depth; }
    void finish() {
        // _write only marks the change while a batch is open, so the depth is lowered for the
        // write and raised again for the destructor to lower: 1, 0, write, 1, then 0. An inner
        // batch gets from 2 to 1 and writes nothing.
        --_keeper._batch_depth;
        try {
            if (_keeper._batch_depth == 0 && _keeper._dirty)
                _keeper._write();
        } catch (...) {
            ++_keeper._batch_depth;
            throw;
        }
        ++_keeper._batch_depth;
    }

private:
    SessionKeeper& _keeper;
};

SessionKeeper::SessionKeeper(CoreInterface& core, SessionStore& store, Storage& storage,
                             SavePaths& paths, UserChoices& choices)
    : _core(core),
      _store(store),
      _storage(storage),
      _paths(paths),
      _choices(choices),
      _names(core, store, *this) {
    load();
}

SessionKeeper::~SessionKeeper() = default;

void SessionKeeper::load() {
    _order.clear();
    _entries.clear();
    // Entries read from the store are not yet in the engine, so none may be left out of the next
    // restore.
    _recorded_since_load.clear();
    Json loaded = _store.load();
    for (auto& [key, value] : loaded.items()) {
        if (_entries.emplace(key, value).second) {
            _order.push_back(key);
            _uploaded_changes.note(key);
        }
    }
}

// Points into _entries: do not hold it across a change to the entries or a write, which moves
// their values out for a while.
const Json* SessionKeeper::entry(const std::string& info_hash) const {
    auto it = _entries.find(info_hash);
    return it == _entries.end() ? nullptr : &it->second;
}

bool SessionKeeper::has_entry(const std::string& info_hash) const {
    return _entries.count(info_hash) > 0;
}

Json SessionKeeper::entries_json() const {
    Json out = Json::object();
    // Keys are unique here, so append without the ordered map's linear key search.
    auto& items = out.get_ref<Json::object_t&>();
    items.reserve(_order.size());
    for (const std::string& key : _order)
        items.Container::emplace_back(key, _entries.at(key));
    return out;
}

std::string SessionKeeper::entry_save_path(const std::string& info_hash) const {
    const Json* e = entry(info_hash);
    return e ? entry_text(*e, "save_path") : std::string();
}

// Gives a path for entries of type "torrent" only; a magnet entry keeps its link under the same
// "path" key.
std::optional<std::string> SessionKeeper::entry_torrent_path(const std::string& info_hash) const {
    const Json* e = entry(info_hash);
    if (!e || entry_text(*e, "type") != "torrent")
        return std::nullopt;
    std::string path = entry_text(*e, "path");
    if (path.empty())
        return std::nullopt;
    return path;
}

void SessionKeeper::set_entry_save_path(const std::string& info_hash, const std::string& folder) {
    auto it = _entries.find(info_hash);
    if (it == _entries.end())
        return;
    it->second["save_path"] = folder;
    _write();
}

void SessionKeeper::take_folder_changes() {
    std::vector<FolderChange> changes;
    try_logged("Taking the engine's folder changes", [&] { changes = _core.take_folder_changes(); });
    if (changes.empty())
        return;
    // However many torrents were moved, the list is written once. Folders that already match leave
    // _dirty alone, so they cause no write.
    Batch batch(*this);
    for (const FolderChange& change : changes) {
        auto it = _entries.find(change.info_hash);
        if (it == _entries.end() || entry_text(it->second, "save_path") == change.folder)
            continue;
        it->second["save_path"] = change.folder;
        _dirty = true;
    }
    batch.finish();
}

// Seconds since the epoch, from _clock when one is set.
double SessionKeeper::_now() const {
    if (_clock)
        return _clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string SessionKeeper::resume_dir() const {
    return _resume_dir.empty() ? utf8_of(data_path({"resume"})) : _resume_dir;
}

void SessionKeeper::_write() {
    if (_batch_depth > 0) {
        _dirty = true;
        return;
    }
    // Stays dirty when the write fails, so the next change writes again.
    _dirty = true;
    // Counts attempts, including those that fail.
    ++_file_writes;
    // The entries are lent to the mapping written and taken back after it: copying
    // thousands of them cost half as much as the writing.
    Json out = Json::object();
    auto& items = out.get_ref<Json::object_t&>();
    items.reserve(_order.size());
    // Walks what was lent rather than _order, so it also puts things right when the loop below
    // stopped halfway.
    auto give_back = [&] {
        for (auto& [key, value] : items)
            _entries.at(key) = std::move(value);
    };
    // Until give_back has run, the entries lent are empty shells: nothing that runs during the
    // save may read them.
    try {
        for (const std::string& key : _order)
            items.Container::emplace_back(key, std::move(_entries.at(key)));
        _store.save(out);
    } catch (...) {
        give_back();
        throw;
    }
    give_back();
    _dirty = false;
}

// Neither writes nor sets _dirty; the callers see to that.
void SessionKeeper::_put_last(const std::string& info_hash, Json entry) {
    _uploaded_changes.note(info_hash);
    auto it = _entries.find(info_hash);
    if (it != _entries.end()) {
        it->second = std::move(entry);  // a replaced entry keeps its place
        return;
    }
    _entries.emplace(info_hash, std::move(entry));
    _order.push_back(info_hash);
}

void SessionKeeper::_erase(const std::string& info_hash) {
    // The position is looked up only when an entry was really erased, which keeps find from
    // returning end() as long as both containers agree.
    if (_entries.erase(info_hash))
        _order.erase(std::find(_order.begin(), _order.end(), info_hash));
}

void SessionKeeper::_remember_torrent(const std::string& info_hash, const std::string& source_path,
                                      const std::string& magnet, const std::string& save_path) {
    if (info_hash.empty())
        return;
    // An empty folder means the configured one; either is normalised before it is stored.
    std::string folder =
        _paths._normalize_save_path(save_path.empty() ? _paths.configured_save_path() : save_path);
    // Starts from nothing, so an entry replaced this way loses its stored limits, priorities and
    // upload count.
    Json entry = Json::object();
    entry["save_path"] = folder;
    entry["paused"] = _choices.paused(info_hash);
    entry["stopped"] = _choices.stopped(info_hash);
    entry["uploaded_total"] = 0;
    // A magnet link wins over a file. With neither a link nor an existing file nothing is
    // recorded, and an earlier entry stays as it was.
    if (!magnet.empty()) {
        entry["type"] = "magnet";
        entry["path"] = magnet;
    } else if (!source_path.empty() && path_is_file(source_path)) {
        entry["type"] = "torrent";
        std::string path = source_path;
        // The store's copy keeps the torrent restorable after the user moves or deletes the file.
        // If copying fails, the original path is recorded instead.
        try {
            std::string copy = utf8_of(_store.torrent_path_for(info_hash));
            if (copy_with_times(source_path, copy))
                path = copy;
        } catch (...) {
            log_caught("SessionKeeper::_remember_torrent");
        }
        entry["path"] = path;
    } else {
        return;
    }
    _put_last(info_hash, std::move(entry));
    // Marks the torrent as added during this run, so a restore passes over it.
    _recorded_since_load.insert(info_hash);
    _write();
}

void SessionKeeper::_update_session_state(const std::string& info_hash) {
    if (info_hash.empty())
        return;
    auto it = _entries.find(info_hash);
    if (it == _entries.end())
        return;
    // A field missing from the entry reads as null, which equals neither true nor false, so it
    // gets filled in. A write still owed from earlier also goes through although nothing changed
    // here.
    const bool paused = _choices.paused(info_hash);
    const bool stopped = _choices.stopped(info_hash);
    // The periodic save runs this for every torrent: an unchanged entry writes nothing.
    if (!_dirty && it->second.value("paused", Json()) == Json(paused) &&
        it->second.value("stopped", Json()) == Json(stopped))
        return;
    it->second["paused"] = paused;
    it->second["stopped"] = stopped;
    _write();
}

void SessionKeeper::_remove_session(const std::string& info_hash) {
    if (info_hash.empty())
        return;
    _erase(info_hash);
    _names.forget(info_hash);
    // Goes straight to the store and not through _write, so an open batch does not hold the
    // removal back.
    _store.remove(info_hash);
}

// The stored total only rises, because the engine's count may start again from zero. With 500
// stored, an engine total of 0 changes nothing. The runtime counter is tried first: at 400 it is
// passed over, and an engine total of 600 is taken.
void SessionKeeper::_raise_uploaded(const std::string& info_hash, long long engine_total,
                                    const UploadedRuntime* uploaded_runtime) {
    auto it = _entries.find(info_hash);
    if (it == _entries.end())
        return;
    long long stored = entry_int(it->second, "uploaded_total");
    std::optional<long long> runtime;
    if (uploaded_runtime) {
        auto found = uploaded_runtime->find(info_hash);
        if (found != uploaded_runtime->end())
            runtime = found->second;
    }
    if (runtime && *runtime > stored) {
        it->second["uploaded_total"] = *runtime;
        _uploaded_changes.note(info_hash);
    } else if (engine_total > stored) {
        it->second["uploaded_total"] = engine_total;
        _uploaded_changes.note(info_hash);
    } else if (!_dirty) {
        // Nothing rose and no write is owed.
        return;
    }
    _write();
}

// Tells whether the torrent is on record afterwards. False means the engine gave no magnet link
// for it; the caller keeps such a hash in _unrecorded and tries again at the next save.
bool SessionKeeper::_save_entry(const std::string& info_hash, long long engine_total,
                                const UploadedRuntime* uploaded_runtime) {
    if (has_entry(info_hash)) {
        _update_session_state(info_hash);
        _raise_uploaded(info_hash, engine_total, uploaded_runtime);
        return true;
    }
    std::string link;
    try {
        link = _core.make_magnet(info_hash);
    } catch (...) {
        log_caught("SessionKeeper::_save_entry");
        link.clear();
    }
    if (link.empty())
        return false;
    // An unknown folder stays empty, and _remember_torrent then takes the configured one.
    std::string folder;
    try {
        folder = _storage.get_torrent_path(info_hash).value_or("");
    } catch (...) {
        log_caught("SessionKeeper::_save_entry");
        folder.clear();
    }
    _remember_torrent(info_hash, {}, link, folder);
    // The new entry starts with an upload count of 0, so the total is raised after it exists.
    _raise_uploaded(info_hash, engine_total, uploaded_runtime);
    return true;
}

bool SessionKeeper::_persist_current_session(const UploadedRuntime* uploaded_runtime, SaveKind kind,
                                             HashSet* risen) {
    // Done before the time check, so folder moves are recorded even when the save itself is put
    // off.
    take_folder_changes();
    double now = _now();
    // With the last save at 100 s, a periodic one at 105 s returns false and one at 108 s runs.
    // Zero means no save yet. Other kinds are not held up, but they do restart the interval.
    if (kind == SaveKind::periodic && _session_last_save != 0.0 && now - _session_last_save < 8.0)
        return false;
    _session_last_save = now;

    std::vector<TorrentStatus> records;
    bool everything = kind == SaveKind::at_quit;
    // Moves forward only once the records have been looked at. If the engine call fails, the next
    // save asks from the same point again.
    long long through = _saved_through;
    try {
        if (everything) {
            records = _core.get_status_snapshot();
        } else {
            StatusChanges changes = _core.get_status_changes(_saved_through);
            everything = changes.full;
            through = changes.sequence;
            records = std::move(changes.changed);
        }
    } catch (...) {
        log_caught("SessionKeeper::_persist_current_session");
        return true;
    }
    if (kind == SaveKind::periodic)
        try_logged("Asking the engine for resume data", [&] { _core.save_resume_data_all(); });

    Batch batch(*this);
    // A hash can turn up in several of the lists below. The first call counts, and the engine's
    // records come first because they carry the upload total.
    HashSet looked_at;
    auto save = [&](const std::string& hash, long long engine_total) {
        if (hash.empty() || !looked_at.insert(hash).second)
            return;
        try {
            if (_save_entry(hash, engine_total, uploaded_runtime))
                _unrecorded.erase(hash);
            else
                _unrecorded.insert(hash);
        } catch (...) {
            log_caught("SessionKeeper::_persist_current_session");
            // One torrent's trouble does not stop the others.
        }
    };
    for (const TorrentStatus& status : records)
        save(status.info_hash, status.total_uploaded);
    // Empties the caller's set. This comes after the engine has answered, so a failed status call
    // loses no risen counter.
    const HashSet counters_risen = risen ? std::exchange(*risen, {}) : HashSet{};
    if (!everything) {
        // A counter may rise while the engine's record stands still; what the engine
        // reports unchanged was taken before.
        if (risen) {
            // With 0 for the engine total, only the runtime counter can raise the stored one.
            for (const std::string& hash : counters_risen)
                save(hash, 0);
        } else if (uploaded_runtime) {
            // Without a set of risen counters, each runtime counter is compared.
            for (const auto& [hash, value] : *uploaded_runtime)
                save(hash, 0);
        }
        // Walks a copy, since save() adds to and erases from _unrecorded.
        for (const std::string& hash : HashSet(_unrecorded))
            save(hash, 0);
    }
    // Set ahead of the write: if that throws, the entries already hold the changes and _dirty
    // makes a later write store them.
    _saved_through = through;
    batch.finish();
    return true;
}

namespace {

// The pause between looks while nothing is left but answers to wait for.
constexpr int kAnswerPollMs = 50;
// The next slice waits for a turn of the timers: slices chained through posted events ran
// back to back, and the window's own timers and input waited for all of them.
constexpr int kNextSliceMs = 1;
// A slice starting later than this after its due time gives way to other events once.
constexpr auto kLateSlice = std::chrono::milliseconds(20);
// Requests per engine call, so that no one call (a message to the worker) grows large.
constexpr size_t kRequestsPerCall = 500;

UserChoices::Hold stored_hold(const Json& entry) {
    // Stopped outranks paused when an entry has both flags.
    return entry_flag(entry, "stopped")  ? UserChoices::Hold::stopped
           : entry_flag(entry, "paused") ? UserChoices::Hold::paused
                                         : UserChoices::Hold::none;
}

RestoreRequest::Hold request_hold(UserChoices::Hold hold) {
    switch (hold) {
        case UserChoices::Hold::stopped:
            return RestoreRequest::Hold::stopped;
        case UserChoices::Hold::paused:
            return RestoreRequest::Hold::paused;
        case UserChoices::Hold::none:
            break;
    }
    return RestoreRequest::Hold::none;
}

struct StoredLimits {
    int dl_kb = 0;
    int ul_kb = 0;
};

// The entry's "limits" {dl, ul} in KB/s; none when the entry keeps no such object.
std::optional<StoredLimits> stored_limits(const Json& entry) {
    auto limits = entry.find("limits");
    if (limits == entry.end() || !limits->is_object())
        return std::nullopt;
    // A missing direction reads as 0.
    return StoredLimits{static_cast<int>(entry_int(*limits, "dl")),
                        static_cast<int>(entry_int(*limits, "ul"))};
}

// The stored priorities; a value that is no number reads as the normal priority.
std::vector<int> stored_priorities(const Json& entry) {
    std::vector<int> priorities;
    auto stored = entry.find("file_priorities");
    if (stored == entry.end() || !stored->is_array())
        return priorities;
    // Priorities belong to files by position, so a bad value is replaced and not dropped, which
    // would shift the ones after it: [0, "x", 7] gives 0, 4, 7.
    for (const Json& value : *stored)
        priorities.push_back(value.is_number_integer() ? value.get<int>() : 4);
    return priorities;
}

}  // namespace

void SessionKeeper::_apply_user_state(const std::string& info_hash, const Json& entry) {
    apply_hold(_core, _choices, info_hash, stored_hold(entry), ResumeFailure::log);
}

// Works out two folders: named is the stored text with its variables expanded, path the normalised
// one, or its parent when it turns out to be a file. It counts as repaired when the two differ and
// the named folder is not there; if the named one exists, a difference in spelling does not
// matter.
SessionKeeper::RestoreFolder SessionKeeper::_restore_folder(const Json& entry) const {
    const std::string stored_folder = entry_text(entry, "save_path");
    const std::string stored = stored_folder.empty() ? _paths.configured_save_path() : stored_folder;
    RestoreFolder out;
    out.path = _paths._normalize_save_path(stored);
    if (path_is_file(out.path))
        out.path = path_dirname(out.path);
    out.named = expand_user_and_vars(stored);
    out.is_dir = path_is_dir(out.path);
    out.repaired = out.path != out.named && !path_is_dir(out.named);
    return out;
}

// Fills in all that comes from the entry alone. The callers add save_path, since they choose the
// folder in different ways.
RestoreRequest SessionKeeper::_stored_request(const std::string& key, const Json& entry) {
    RestoreRequest request;
    request.key = key;
    request.source = entry_text(entry, "path");
    if (entry_text(entry, "type") == "magnet")
        request.kind = RestoreRequest::Kind::magnet;
    request.hold = request_hold(stored_hold(entry));
    if (const auto limits = stored_limits(entry)) {
        request.dl_limit_kb = limits->dl_kb;
        request.ul_limit_kb = limits->ul_kb;
    }
    request.sequential = entry_flag(entry, "sequential");
    request.file_priorities = stored_priorities(entry);
    return request;
}

// Hands over a torrent whose folder is absent as a restore request instead of adding it. The
// outcome arrives later, through _take_restore_answers.
void SessionKeeper::_restore_waiting(const std::string& key, const Json& entry,
                                     const std::string& folder) {
    RestoreRequest request = _stored_request(key, entry);
    request.save_path = folder;
    _restore_sent[key] = folder;
    try {
        _core.restore_torrents({std::move(request)});
    } catch (...) {
        // No answer will come for a request that was not taken; left in place, the key would keep
        // restore_pending() true.
        _restore_sent.erase(key);
        throw;
    }
}

// Decides whether the engine can take the entry without a search for its data. That needs a resume
// file, a source and a folder that was not repaired; a torrent also needs its folder and its file
// on disk, a magnet does not. Nullopt sends the key to _restore_entry, which also settles the
// removed and newly added ones.
std::optional<RestoreRequest> SessionKeeper::_bulk_request(const std::string& key) const {
    auto it = _entries.find(key);
    if (it == _entries.end() || _recorded_since_load.count(key))
        return std::nullopt;
    const Json& entry = it->second;
    const std::string type = entry_text(entry, "type");
    RestoreRequest request = _stored_request(key, entry);
    if (request.source.empty() || !path_is_file(path_join(resume_dir(), key + ".fastresume")))
        return std::nullopt;
    // Thousands of entries share a few folders: each is looked up on disk once a restore.
    const std::string stored_folder = entry_text(entry, "save_path");
    // Keyed by the text as stored. The results last until _begin_restore clears them, so a folder
    // that appears midway is not noticed here.
    auto folder = _restore_folders.find(stored_folder);
    if (folder == _restore_folders.end())
        folder = _restore_folders.emplace(stored_folder, _restore_folder(entry)).first;
    request.save_path = folder->second.path;
    // Data where it was left is checked by the engine; anything else takes the search.
    if (folder->second.repaired)
        return std::nullopt;
    if (type == "torrent") {
        if (!folder->second.is_dir || !path_is_file(request.source))
            return std::nullopt;
        // Set for torrents alone, after their folder and file were seen to exist.
        request.trust_resume_here = true;
    } else if (type != "magnet") {
        return std::nullopt;
    }
    return request;
}

// Counts the torrent as added, stores the folder it went to and returns the key it is now filed
// under. Callers have to go on with that key and not with the old one.
std::string SessionKeeper::_record_restored(const std::string& key, const std::string& hash,
                                            const std::string& folder, RestoreReport& report) {
    ++report.added;
    // The entry may have been removed while the request was under way; it is not brought back.
    auto it = _entries.find(key);
    if (it == _entries.end())
        return hash.empty() ? key : hash;
    // A copy, because erasing the old key destroys the entry it points to.
    Json moved = it->second;
    moved["save_path"] = folder;
    std::string target = key;
    if (!hash.empty() && hash != key) {
        // The engine's hash differs from the stored key, so the entry moves: filed under "a1" and
        // added as "b2", it ends up last in the order as "b2". An entry already under "b2" gives
        // way to it.
        _erase(key);
        _erase(hash);
        _put_last(hash, std::move(moved));
        target = hash;
    } else {
        it->second = std::move(moved);
    }
    // Restoring runs inside a batch, so marking the change is enough.
    _dirty = true;
    return target;
}

// Restores one entry with a search for its data on disk. True means it was added or handed to the
// engine to wait for its folder; false means it was passed over. Errors from adding it are left to
// the caller, which counts them as failed.
bool SessionKeeper::_restore_entry(const std::string& key, RestoreReport& report) {
    auto it = _entries.find(key);
    // Adding a running torrent again would have the engine check its data afresh, which
    // drops its peers for a minute.
    if (it == _entries.end() || _recorded_since_load.count(key))
        return false;
    // Copied because _record_restored may erase the original, while the hold, limits and choices
    // are still needed after it.
    const Json entry = it->second;
    std::string type = entry_text(entry, "type");
    std::string path = entry_text(entry, "path");
    // A repaired path is taken only where the data is found: in a folder that merely
    // exists, the torrent would start over instead of waiting for its own.
    const RestoreFolder where = _restore_folder(entry);
    std::string folder = where.path;

    std::string hash;
    if (type == "torrent") {
        if (path.empty() || !path_is_file(path)) {
            ++report.skipped;
            return false;
        }
        // A folder that is not there is not made here: on a drive that is not mounted, it
        // would take the data onto the system disk.
        bool seed_if_exists = false;
        try {
            // The file list tells the search what to look for. Without a summary the folder stays
            // as worked out and no recheck is asked for.
            std::optional<TorrentSummary> summary = _core.inspect_torrent_file(path);
            if (summary) {
                std::string own_folder = folder;
                std::optional<std::string> found =
                    find_existing_data_path(_paths, summary->files, folder, path);
                if (found) {
                    folder = *found;
                    seed_if_exists = true;
                    // Data where it was left and resume data saved for it: let the engine
                    // trust the resume data instead of hashing everything again.
                    std::string resume = path_join(resume_dir(), key + ".fastresume");
                    if (*found == own_folder && path_is_file(resume))
                        seed_if_exists = false;
                } else {
                    // Nothing was found, so a repaired folder is given up for the one the entry
                    // names; the torrent then waits there for its data.
                    if (where.repaired)
                        folder = where.named;
                    seed_if_exists = path_is_dir(folder);
                }
            }
        } catch (...) {
            log_caught("SessionKeeper::_restore_entry");
            seed_if_exists = false;
        }
        // Tested here because the search above may have changed the folder.
        if (!path_is_dir(folder)) {
            _restore_waiting(key, entry, folder);
            return true;
        }
        if (seed_if_exists)
            ++report.rechecked;
        hash = _core.add_torrent_file(path, folder, seed_if_exists);
    } else if (type == "magnet") {
        if (path.empty()) {
            ++report.skipped;
            return false;
        }
        // There is no file list to search with, so a magnet goes back to the folder its entry
        // names.
        if (where.repaired)
            folder = where.named;
        if (!path_is_dir(folder)) {
            _restore_waiting(key, entry, folder);
            return true;
        }
        hash = _core.restore_magnet(path, folder);
    } else {
        ++report.skipped;
        return false;
    }

    // From here on the torrent goes by target, which is its new hash if the engine gave another
    // one; the hold, limits and choices must be applied under that name.
    const std::string target = _record_restored(key, hash, folder, report);
    _apply_user_state(target, entry);
    if (const auto limits = stored_limits(entry)) {
        // Failing to set limits does not undo the restore: the torrent has been added and
        // recorded.
        try {
            _core.set_torrent_limits(target, limits->dl_kb, limits->ul_kb);
        } catch (...) {
            log_caught("SessionKeeper::_restore_entry");
        }
    }
    _apply_stored_choices(target, entry);
    return true;
}

// Restores everything before it returns, blocking the caller. The endless budget keeps a pass from
// stopping early, so a false result means that answers are outstanding, which is worth a short
// sleep, or that the write is due, which is tried at once.
SessionKeeper::RestoreReport SessionKeeper::_restore_session() {
    _begin_restore();
    while (!_restore_some(std::numeric_limits<double>::infinity()))
        if (restore_pending())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return _restore_report;
}

void SessionKeeper::_begin_restore() {
    // Ends the slices of an earlier restore: each compares its own number with this one and stops
    // when they differ.
    ++_restore_generation;
    _restore_report = RestoreReport();
    _restore_keys = _order;  // entries may be re-keyed on the way
    _restore_next = 0;
    // With this list emptied, late answers to the earlier restore find no key and are ignored.
    _restore_sent.clear();
    _restore_retry.clear();
    _restore_folders.clear();
    _restore_started = !_restore_keys.empty();
    _restore_write_due = false;
}

// Work is left while keys have not been looked at, requests have no answer, or entries wait for a
// second try.
bool SessionKeeper::restore_pending() const {
    return _restore_next < _restore_keys.size() || !_restore_sent.empty() ||
           !_restore_retry.empty();
}

void SessionKeeper::_take_restore_answers() {
    if (_restore_sent.empty())
        return;
    std::vector<RestoreResult> answers;
    try {
        answers = _core.take_restore_results();
    } catch (...) {
        // The keys stay in _restore_sent, so the next pass asks again.
        log_caught("SessionKeeper::_take_restore_answers");
        return;
    }
    for (const RestoreResult& answer : answers) {
        auto sent = _restore_sent.find(answer.key);
        if (sent == _restore_sent.end())
            continue;  // an answer for an earlier restore
        const std::string folder = std::move(sent->second);
        _restore_sent.erase(sent);
        switch (answer.outcome) {
            case RestoreResult::Outcome::added: {
                auto it = _entries.find(answer.key);
                // Read before _record_restored, which may file the entry under another key. The
                // engine got the hold with the request, so only _choices has to be told.
                const UserChoices::Hold hold =
                    it == _entries.end() ? UserChoices::Hold::none : stored_hold(it->second);
                _choices.set(
                    _record_restored(answer.key, answer.info_hash, folder, _restore_report), hold);
                break;
            }
            // The entry stays on the list, so a later restore tries it again.
            case RestoreResult::Outcome::refused:
                _log("Restoring " + answer.key + " failed: " + answer.error);
                ++_restore_report.failed;
                break;
            // The engine did not find the data in that folder; _restore_entry will search for it.
            case RestoreResult::Outcome::data_elsewhere:
                _restore_retry.push_back(answer.key);
                break;
        }
    }
}

// Does one slice of the restore and returns true once all is done and written; after false, call
// it again. Time is checked after an entry has been handled, so each call gets on even with a
// budget of zero.
bool SessionKeeper::_restore_some(double budget_seconds) {
    if (!_restore_started)
        return true;  // nothing to restore: nothing is written
    auto start = std::chrono::steady_clock::now();
    auto spent = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >=
               budget_seconds;
    };
    auto restore_one_by_one = [&](const std::string& key) {
        try {
            _restore_entry(key, _restore_report);
        } catch (...) {
            log_caught("SessionKeeper::_restore_some");
            ++_restore_report.failed;
        }
    };
    {
        // Returning early from this block writes nothing; the changes stay marked in _dirty.
        Batch batch(*this);
        _take_restore_answers();
        std::vector<RestoreRequest> requests;
        auto send_requests = [&] {
            if (requests.empty())
                return;
            // Noted beforehand, because the call takes the requests away and a failure has to be
            // settled key by key.
            std::vector<std::string> keys;
            for (const RestoreRequest& request : requests)
                keys.push_back(request.key);
            try {
                _core.restore_torrents(std::exchange(requests, {}));
            } catch (...) {
                log_caught("SessionKeeper::_restore_some");
                for (const std::string& key : keys) {
                    // Answers will not come for these, so they must not be waited for.
                    _restore_sent.erase(key);
                    ++_restore_report.failed;
                }
            }
        };
        bool out_of_time = false;
        while (!out_of_time && _restore_next < _restore_keys.size()) {
            // The position moves on before the work, so an entry that throws is counted as failed
            // and not tried without end.
            const std::string key = _restore_keys[_restore_next++];
            if (std::optional<RestoreRequest> request = _bulk_request(key)) {
                _restore_sent[key] = request->save_path;
                requests.push_back(std::move(*request));
                if (requests.size() >= kRequestsPerCall)
                    send_requests();
            } else {
                restore_one_by_one(key);
            }
            out_of_time = spent();
        }
        // Second tries search the disk, so they wait until each key has had its first turn.
        while (!out_of_time && !_restore_retry.empty()) {
            const std::string key = std::move(_restore_retry.front());
            _restore_retry.pop_front();
            restore_one_by_one(key);
            out_of_time = spent();
        }
        // Sends the rest even when time is up: these keys are already in _restore_sent, and unsent
        // they would be waited for in vain.
        send_requests();
        if (restore_pending())
            return false;  // the changes wait for the next write
        // With thousands of entries the single write at the end costs as much as a slice:
        // it gets a turn of its own.
        if (!std::exchange(_restore_write_due, true))
            return false;
        // Cleared ahead of the write: if that throws, the restore still counts as over and _dirty
        // keeps the write owed.
        _restore_started = false;
        _dirty = true;  // the single write at the end, changed or not
        batch.finish();
    }
    return true;
}

// Spreads the restore over the event loop so that the window stays usable. The timers belong to
// context and stop with it, but the step uses this keeper, so the keeper has to live as long as
// slices can run. When a newer restore takes over, done is not called.
void SessionKeeper::run_restore_in_slices(QObject* context, double budget_seconds,
                                          std::function<void(const RestoreReport&)> done) {
    _begin_restore();
    const int generation = _restore_generation;
    auto step = std::make_shared<std::function<void()>>();
    // The step refers to itself weakly; a shared reference in its own capture would keep it alive
    // for good.
    std::weak_ptr<std::function<void()>> weak = step;
    // Each pending timer holds the step alive; the chain ends with the last one, or when a
    // newer restore begins.
    using std::chrono::steady_clock;
    // When the next slice is due; none right after it gave way once.
    auto due = std::make_shared<std::optional<steady_clock::time_point>>(steady_clock::now());
    *step = [this, context, budget_seconds, done, weak, generation, due]() {
        std::shared_ptr<std::function<void()>> self = weak.lock();
        if (!self || generation != _restore_generation)
            return;
        auto again_in = [&](int ms, bool giving_way = false) {
            *due = giving_way ? std::nullopt
                              : std::optional(steady_clock::now() + std::chrono::milliseconds(ms));
            QTimer::singleShot(ms, context, [self] { (*self)(); });
        };
        // Late means other work of the window ran meanwhile (a refresh pass, a paint): the
        // timers and input due since go first rather than wait for this slice as well. Once:
        // on a busy window the slice would never come.
        if (*due && steady_clock::now() - **due > kLateSlice) {
            // Due at 100 ms but run at 125 ms, a slice comes back 1 ms later with no due time, so
            // it then runs however late it is.
            again_in(kNextSliceMs, true);
            return;
        }
        if (!_restore_some(budget_seconds)) {
            // Only answers to wait for: look again a little later.
            const bool waiting = restore_pending() && _restore_next == _restore_keys.size() &&
                                 _restore_retry.empty();
            // The turn for the final write is not waiting, since nothing is pending by then, so it
            // follows after the short pause.
            again_in(waiting ? kAnswerPollMs : kNextSliceMs);
            return;
        }
        if (done)
            done(_restore_report);
    };
    QTimer::singleShot(0, context, [step] { (*step)(); });
}

// Stores the choice for the next restore without telling the engine. A torrent with no entry is
// ignored, and a negative limit is stored as 0.
void SessionKeeper::set_entry_limits(const std::string& info_hash, int dl_kb, int ul_kb) {
    auto it = _entries.find(info_hash);
    if (it == _entries.end())
        return;
    it->second["limits"] = Json{{"dl", std::max(dl_kb, 0)}, {"ul", std::max(ul_kb, 0)}};
    _write();
}

void SessionKeeper::set_entry_sequential(const std::string& info_hash, bool enabled) {
    auto it = _entries.find(info_hash);
    if (it == _entries.end())
        return;
    it->second["sequential"] = enabled;
    _write();
}

void SessionKeeper::set_entry_file_priorities(const std::string& info_hash,
                                              const std::vector<int>& priorities) {
    auto it = _entries.find(info_hash);
    if (it == _entries.end())
        return;
    // Replaces the whole list; its positions are those of the torrent's files.
    it->second["file_priorities"] = priorities;
    _write();
}

// Sends the stored limits to the engine again, but leaves it alone when both are 0 or less. A
// restore, by contrast, passes on stored zeros as well.
void SessionKeeper::reapply_limits(const std::string& info_hash) {
    const Json* stored = entry(info_hash);
    if (!stored)
        return;
    const auto limits = stored_limits(*stored);
    if (limits && (limits->dl_kb > 0 || limits->ul_kb > 0))
        try_logged("re-apply limits of " + info_hash,
                   [&] { _core.set_torrent_limits(info_hash, limits->dl_kb, limits->ul_kb); });
}

// Passes on only what departs from the plain state: sequential when it is on, priorities when some
// are stored. They go as separate calls, each with its own log text.
void SessionKeeper::_apply_stored_choices(const std::string& info_hash, const Json& entry) {
    if (entry_flag(entry, "sequential"))
        try_logged("restore sequential", [&] { _core.set_sequential(info_hash, true); });
    const std::vector<int> priorities = stored_priorities(entry);
    if (priorities.empty())
        return;
    try_logged("restore file priorities",
               [&] { _core.set_file_priorities(info_hash, priorities); });
}

}  // namespace talvoro
