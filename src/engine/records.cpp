/*
 * Converts the engine's records to and from JSON for the worker channel, and merges status changes
 * into a kept list. Most records have one fields() overload naming their members; write_fields and
 * read_fields walk it with a different callback, and the to_json/from_json pairs only forward to
 * them. The two debug records are written by hand, because their optional members are left out
 * when empty. Reading is lenient throughout: a bad field is logged and keeps its default, so one
 * damaged value does not cost the whole record.
 */
#include "engine/records.h"
#include "core/log.h"

#include <concepts>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace talvoro {

// Enumerations travel as words, so a reader of the channel need not know their order.
NLOHMANN_JSON_SERIALIZE_ENUM(RestoreRequest::Kind, {{RestoreRequest::Kind::torrent_file, "torrent"},
                                                    {RestoreRequest::Kind::magnet, "magnet"}})
NLOHMANN_JSON_SERIALIZE_ENUM(RestoreRequest::Hold, {{RestoreRequest::Hold::none, "none"},
                                                    {RestoreRequest::Hold::paused, "paused"},
                                                    {RestoreRequest::Hold::stopped, "stopped"}})
NLOHMANN_JSON_SERIALIZE_ENUM(RestoreResult::Outcome,
                             {{RestoreResult::Outcome::refused, "refused"},
                              {RestoreResult::Outcome::added, "added"},
                              {RestoreResult::Outcome::data_elsewhere, "data_elsewhere"}})

namespace {

// Readers of records take every field by name and keep the default for a field that is
// missing, null or of another type, because records cross the worker channel.
template <class T>
void take(const JsonValue& j, const char* key, T& out) {
    // The caller resets the record first, so leaving `out` untouched means keeping the member's
    // default. The callers have already checked that `j` is an object.
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return;
    try {
        // get throws on a type it cannot convert, and for a list one unconvertible element is
        // enough, so the list as a whole keeps its default. Numbers convert among themselves: 3 is
        // accepted for a double.
        out = it->template get<T>();
    } catch (const nlohmann::json::exception&) {
        log_caught(std::string("Reading record field ") + key);
    }
}

// The more specialised overload, chosen for optional members. It reads a plain T, so an absent or
// null field leaves the optional empty instead of holding a default value.
template <class T>
void take(const JsonValue& j, const char* key, std::optional<T>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return;
    try {
        out = it->template get<T>();
    } catch (const nlohmann::json::exception&) {
        log_caught(std::string("Reading record field ") + key);
    }
}

// An empty optional leaves the key out, which take reads back as empty.
template <class T>
void put(JsonValue& j, const char* key, const std::optional<T>& value) {
    if (value)
        j[key] = *value;
}

// Boolean settings travel as JSON booleans; a text that is not one stays a text.
void put_setting(JsonValue& j, const char* key, const std::optional<std::string>& value) {
    // The library's settings are held as text: "true" becomes the JSON true, while "1" stays the
    // string "1". An empty optional writes no key.
    if (!value)
        return;
    if (*value == "true")
        j[key] = true;
    else if (*value == "false")
        j[key] = false;
    else
        j[key] = *value;
}

// Reverses put_setting: JSON true becomes the text "true" again and a string is copied as it is.
// Any other value is kept as its JSON text, so the number 5 arrives as "5" and nothing throws.
void take_setting(const JsonValue& j, const char* key, std::optional<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return;
    if (it->is_boolean())
        out = it->get<bool>() ? "true" : "false";
    else if (it->is_string())
        out = it->get<std::string>();
    else
        out = it->dump();
}

// One list of fields per record serves both directions, so writer and reader cannot
// drift apart; the order is the order on the wire.
template <class R, class F>
requires std::same_as<std::remove_const_t<R>, TorrentStatus>
void fields(R& v, F&& f) {
    // R is const when writing and plain when reading, which is why the constraint strips const
    // before comparing. A new member must be added to its record's list here, or it silently stays
    // at its default on the far side.
    f("info_hash", v.info_hash);
    f("name", v.name);
    f("total_size", v.total_size);
    f("progress", v.progress);
    f("download_rate", v.download_rate);
    f("upload_rate", v.upload_rate);
    f("num_peers", v.num_peers);
    f("num_seeds", v.num_seeds);
    // Missing, this stays -1 and not 0, as the member's own initialiser decides.
    f("eta_seconds", v.eta_seconds);
    f("state", v.state);
    // JSON text has no infinity or NaN; the library writes them as null, and the reader then keeps
    // 0.0.
    f("ratio", v.ratio);
    f("paused", v.paused);
    f("total_uploaded", v.total_uploaded);
    f("checking", v.checking);
    f("is_seed", v.is_seed);
    f("error", v.error);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, StatusChanges>
void fields(R& v, F&& f) {
    f("sequence", v.sequence);
    f("full", v.full);
    // The elements are records themselves and go through TorrentStatus's own to_json and
    // from_json, so the same leniency holds inside the list.
    f("changed", v.changed);
    f("removed", v.removed);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, RestoreRequest>
void fields(R& v, F&& f) {
    f("key", v.key);
    // Written as a word by the enumeration tables above. A word not in the table reads as the
    // table's first entry, here torrent_file.
    f("kind", v.kind);
    f("source", v.source);
    f("save_path", v.save_path);
    f("recheck", v.recheck);
    f("trust_resume_here", v.trust_resume_here);
    // An unknown word reads as none, the first entry of its table.
    f("hold", v.hold);
    f("dl_limit_kb", v.dl_limit_kb);
    f("ul_limit_kb", v.ul_limit_kb);
    f("sequential", v.sequential);
    f("file_priorities", v.file_priorities);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, RestoreResult>
void fields(R& v, F&& f) {
    f("key", v.key);
    // refused stands first in its table, so an unknown outcome is never taken for a torrent that
    // was added. It is also the default when the field is missing.
    f("outcome", v.outcome);
    f("info_hash", v.info_hash);
    f("error", v.error);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, FolderChange>
void fields(R& v, F&& f) {
    f("info_hash", v.info_hash);
    f("folder", v.folder);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, FileEntry>
void fields(R& v, F&& f) {
    f("index", v.index);
    f("path", v.path);
    f("size", v.size);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, TorrentSummary>
void fields(R& v, F&& f) {
    f("name", v.name);
    // Second on the wire though last in the struct: this list sets the order, not the declaration.
    f("info_hash", v.info_hash);
    f("total_size", v.total_size);
    f("num_files", v.num_files);
    f("files", v.files);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, TrackerRow>
void fields(R& v, F&& f) {
    f("name", v.name);
    f("status", v.status);
    f("peers", v.peers);
    f("seeds", v.seeds);
    f("tier", v.tier);
    f("message", v.message);
    // A missing value stays -1, meaning no announce is planned.
    f("next_announce", v.next_announce);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, PeerRow>
void fields(R& v, F&& f) {
    f("ip", v.ip);
    f("client", v.client);
    f("down", v.down);
    f("up", v.up);
    f("flags", v.flags);
    f("progress", v.progress);
    f("downloaded", v.downloaded);
    f("uploaded", v.uploaded);
    f("flag_letters", v.flag_letters);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, PieceRow>
void fields(R& v, F&& f) {
    f("index", v.index);
    f("availability", v.availability);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, TrackerDebugInfo>
void fields(R& v, F&& f) {
    f("url", v.url);
    f("fails", v.fails);
    f("verified", v.verified);
    f("updating", v.updating);
    f("last_error", v.last_error);
    f("message", v.message);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, TorrentDetails>
void fields(R& v, F&& f) {
    f("info_hash", v.info_hash);
    f("name", v.name);
    f("save_path", v.save_path);
    f("total_size", v.total_size);
    f("total_wanted", v.total_wanted);
    f("total_wanted_done", v.total_wanted_done);
    f("progress", v.progress);
    f("total_downloaded", v.total_downloaded);
    f("total_uploaded", v.total_uploaded);
    f("ratio", v.ratio);
    f("download_rate", v.download_rate);
    f("upload_rate", v.upload_rate);
    f("eta_seconds", v.eta_seconds);
    f("state", v.state);
    f("error", v.error);
    f("added_time", v.added_time);
    f("completed_time", v.completed_time);
    f("num_pieces", v.num_pieces);
    f("piece_length", v.piece_length);
    f("comment", v.comment);
    f("creator", v.creator);
    f("has_metadata", v.has_metadata);
    f("sequential", v.sequential);
    f("moving_storage", v.moving_storage);
    f("move_error", v.move_error);
    f("download_limit", v.download_limit);
    f("upload_limit", v.upload_limit);
    f("num_peers", v.num_peers);
    f("num_seeds", v.num_seeds);
    // A missing value stays -1.0, which means unknown, whereas 0 would say that no copies are
    // available.
    f("distributed_copies", v.distributed_copies);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, FileState>
void fields(R& v, F&& f) {
    f("index", v.index);
    f("downloaded", v.downloaded);
    // Left at 4, the normal priority, when missing, so a lost field does not turn into 0 and mark
    // the file as skipped.
    f("priority", v.priority);
}

template <class R, class F>
requires std::same_as<std::remove_const_t<R>, PieceMap>
void fields(R& v, F&& f) {
    // The three are read independently of each other: if one is missing or unreadable, the others
    // are still filled, so their lengths need not agree after reading.
    f("num_pieces", v.num_pieces);
    f("states", v.states);
    f("availability", v.availability);
}

template <class R>
void write_fields(JsonValue& j, const R& v) {
    // Starts from an empty object so that nothing `j` held before survives. JsonValue keeps
    // insertion order, which is what makes the order in fields() the order on the wire.
    j = JsonValue::object();
    fields(v, [&](const char* key, const auto& value) { j[key] = value; });
}

template <class R>
void read_fields(const JsonValue& j, R& v) {
    // Resets first, so a reused record cannot carry old values into fields the message lacks.
    // Anything but an object leaves the record at its defaults.
    v = R{};
    if (j.is_object())
        fields(v, [&](const char* key, auto& value) { take(j, key, value); });
}

}  // namespace

// Removal comes before indexing because erasing shifts the rows behind it. With rows A, B, C,
// removed A and changed C and D, the list becomes B, C; C is replaced at position 1 and D is
// appended at 2. A torrent in both lists leaves its old place and returns at the end.
void apply_status_changes(std::vector<TorrentStatus>& rows, const StatusChanges& changes) {
    if (changes.full) {
        // A full answer replaces the list along with its order; `removed` is not consulted.
        rows = changes.changed;
        return;
    }
    if (changes.changed.empty() && changes.removed.empty())
        return;
    if (!changes.removed.empty()) {
        // A set, so that each row costs one lookup instead of a walk through the removed list.
        const std::unordered_set<std::string> gone(changes.removed.begin(), changes.removed.end());
        std::erase_if(rows,
                      [&](const TorrentStatus& row) { return gone.count(row.info_hash) > 0; });
    }
    // Maps each hash to its row position. It stays valid through the loop below, which only
    // overwrites rows or appends them.
    std::unordered_map<std::string, std::size_t> at;
    at.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        at.emplace(rows[i].info_hash, i);
    for (const TorrentStatus& record : changes.changed) {
        auto it = at.find(record.info_hash);
        if (it != at.end()) {
            rows[it->second] = record;
        } else {
            // Indexes the new row as well, so a second record for the same torrent in this answer
            // overwrites it and no duplicate appears.
            at.emplace(record.info_hash, rows.size());
            rows.push_back(record);
        }
    }
}

// The JSON library finds these pairs by argument type, also for records nested in lists. That is
// why they stand outside the unnamed namespace and in the namespace of the records.
void to_json(JsonValue& j, const TorrentStatus& v) {
    write_fields(j, v);
}
void from_json(const JsonValue& j, TorrentStatus& v) {
    read_fields(j, v);
}
void to_json(JsonValue& j, const StatusChanges& v) {
    write_fields(j, v);
}
void from_json(const JsonValue& j, StatusChanges& v) {
    read_fields(j, v);
}
void to_json(JsonValue& j, const RestoreRequest& v) {
    write_fields(j, v);
}
void from_json(const JsonValue& j, RestoreRequest& v) {
    read_fields(j, v);
}
void to_json(JsonValue& j, const RestoreResult& v) {
    write_fields(j, v);
}
void from_json(const JsonValue& j, RestoreResult& v) {
    read_fields(j, v);
}
void to_json(JsonValue& j, const FolderChange& v) {
    write_fields(j, v);
}
void from_json(const JsonValue& j, FolderChange& v) {
    read_fields(j, v);
}
void to_json(JsonValue& j, const FileEntry& v) {
    write_fields(j, v);
}
void from_json(const JsonValue& j, FileEntry& v) {
    read_fields(j, v);
}
void to_json(JsonValue& j, const TorrentSummary& v) {
    write_fields(j, v);
}
void from_json(const JsonValue& j, TorrentSummary& v) {
    read_fields(j, v);
}
void to_json(JsonValue& j, const TrackerRow& v) {
    write_fields(j, v);
}
void from_json(const JsonValue& j, TrackerRow& v) {
    read_fields(j, v);
}
void to_json(JsonValue& j, const PeerRow& v) {
    write_fields(j, v);
}
void from_json(const JsonValue& j, PeerRow& v) {
    read_fields(j, v);
}
void to_json(JsonValue& j, const PieceRow& v) {
    write_fields(j, v);
}
void from_json(const JsonValue& j, PieceRow& v) {
    read_fields(j, v);
}
void to_json(JsonValue& j, const TrackerDebugInfo& v) {
    write_fields(j, v);
}
void from_json(const JsonValue& j, TrackerDebugInfo& v) {
    read_fields(j, v);
}

// Written by hand for two reasons: empty optionals leave no key, and a torrent without a readable
// status has a shorter form.
void to_json(JsonValue& j, const TorrentDebugInfo& v) {
    j = JsonValue::object();
    j["info_hash"] = v.info_hash;
    // The entry of an unreadable torrent carries the hash and the error only.
    if (!v.name && !v.state && !v.progress) {
        // Reached only when name, state and progress are all empty. Setting just one of them is
        // enough to get the full form.
        j["error"] = v.error;
        return;
    }
    put(j, "name", v.name);
    put(j, "state", v.state);
    put(j, "paused", v.paused);
    // Unlike the other optionals, this one is written as null when empty, so the key is there in
    // every full entry. take treats null like a missing key, so it still reads back as empty.
    if (v.auto_managed)
        j["auto_managed"] = *v.auto_managed;
    else
        j["auto_managed"] = nullptr;
    put(j, "has_metadata", v.has_metadata);
    put(j, "is_seed", v.is_seed);
    put(j, "progress", v.progress);
    put(j, "download_rate", v.download_rate);
    put(j, "upload_rate", v.upload_rate);
    put(j, "num_peers", v.num_peers);
    put(j, "num_seeds", v.num_seeds);
    put(j, "trackers", v.trackers);
    // A plain list rather than an optional: with no trackers the full form carries an empty array.
    j["trackers_info"] = v.trackers_info;
    put(j, "total_wanted", v.total_wanted);
    put(j, "total_wanted_done", v.total_wanted_done);
    put(j, "need_save_resume_data", v.need_save_resume_data);
    j["error"] = v.error;
}

// Needs no test for the short form: the keys missing there leave their optionals empty, so both
// forms are read by the same steps.
void from_json(const JsonValue& j, TorrentDebugInfo& v) {
    v = TorrentDebugInfo{};
    if (!j.is_object())
        return;
    take(j, "info_hash", v.info_hash);
    take(j, "name", v.name);
    take(j, "state", v.state);
    take(j, "paused", v.paused);
    take(j, "auto_managed", v.auto_managed);
    take(j, "has_metadata", v.has_metadata);
    take(j, "is_seed", v.is_seed);
    take(j, "progress", v.progress);
    take(j, "download_rate", v.download_rate);
    take(j, "upload_rate", v.upload_rate);
    take(j, "num_peers", v.num_peers);
    take(j, "num_seeds", v.num_seeds);
    take(j, "trackers", v.trackers);
    take(j, "trackers_info", v.trackers_info);
    take(j, "total_wanted", v.total_wanted);
    take(j, "total_wanted_done", v.total_wanted_done);
    take(j, "need_save_resume_data", v.need_save_resume_data);
    take(j, "error", v.error);
}

// An error excludes everything else: when it is set, the other members are not written even if
// they hold values.
void to_json(JsonValue& j, const SessionDebugInfo& v) {
    j = JsonValue::object();
    if (v.error) {
        j["error"] = *v.error;
        return;
    }
    put(j, "has_incoming", v.has_incoming);
    put(j, "dht_nodes", v.dht_nodes);
    put(j, "upload_rate", v.upload_rate);
    put(j, "download_rate", v.download_rate);
    put(j, "is_listening", v.is_listening);
    put(j, "listen_port", v.listen_port);
    put(j, "listen_interfaces", v.listen_interfaces);
    // These four hold text in the record but cross as JSON booleans where they can, so they need
    // put_setting here and take_setting in the reader. Changing one side alone would lose the
    // value, because a plain take of a string fails on a boolean.
    put_setting(j, "enable_dht", v.enable_dht);
    put_setting(j, "enable_lsd", v.enable_lsd);
    put_setting(j, "enable_outgoing_tcp", v.enable_outgoing_tcp);
    put_setting(j, "enable_outgoing_utp", v.enable_outgoing_utp);
    put(j, "user_agent", v.user_agent);
    put(j, "listen_error", v.listen_error);
}

// Reads both forms alike: after an error message only `error` is set, and after a normal one
// `error` stays empty because its key is absent.
void from_json(const JsonValue& j, SessionDebugInfo& v) {
    v = SessionDebugInfo{};
    if (!j.is_object())
        return;
    take(j, "has_incoming", v.has_incoming);
    take(j, "dht_nodes", v.dht_nodes);
    take(j, "upload_rate", v.upload_rate);
    take(j, "download_rate", v.download_rate);
    take(j, "is_listening", v.is_listening);
    take(j, "listen_port", v.listen_port);
    take(j, "listen_interfaces", v.listen_interfaces);
    // Gives back the text "true" or "false" for a boolean, the same form put_setting started from.
    take_setting(j, "enable_dht", v.enable_dht);
    take_setting(j, "enable_lsd", v.enable_lsd);
    take_setting(j, "enable_outgoing_tcp", v.enable_outgoing_tcp);
    take_setting(j, "enable_outgoing_utp", v.enable_outgoing_utp);
    take(j, "user_agent", v.user_agent);
    take(j, "listen_error", v.listen_error);
    take(j, "error", v.error);
}

// Back to records whose members are all listed in fields(), so forwarding is enough.
void to_json(JsonValue& j, const TorrentDetails& v) {
    write_fields(j, v);
}
void from_json(const JsonValue& j, TorrentDetails& v) {
    read_fields(j, v);
}
void to_json(JsonValue& j, const FileState& v) {
    write_fields(j, v);
}
void from_json(const JsonValue& j, FileState& v) {
    read_fields(j, v);
}
void to_json(JsonValue& j, const PieceMap& v) {
    write_fields(j, v);
}
void from_json(const JsonValue& j, PieceMap& v) {
    read_fields(j, v);
}

}  // namespace talvoro
