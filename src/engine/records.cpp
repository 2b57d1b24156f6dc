#include "engine/records.h"

#include <nlohmann/json.hpp>

namespace talvoro {

namespace {

// Readers of records take every field by name and keep the default for a field that is
// missing, null or of another type, because records cross the worker channel.
template <class T>
void take(const JsonValue& j, const char* key, T& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return;
    try {
        out = it->template get<T>();
    } catch (const nlohmann::json::exception&) {
    }
}

template <class T>
void take(const JsonValue& j, const char* key, std::optional<T>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return;
    try {
        out = it->template get<T>();
    } catch (const nlohmann::json::exception&) {
    }
}

template <class T>
void put(JsonValue& j, const char* key, const std::optional<T>& value) {
    if (value)
        j[key] = *value;
}

// Boolean settings travel as JSON booleans; a text that is not one stays a text.
void put_setting(JsonValue& j, const char* key, const std::optional<std::string>& value) {
    if (!value)
        return;
    if (*value == "true")
        j[key] = true;
    else if (*value == "false")
        j[key] = false;
    else
        j[key] = *value;
}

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

}  // namespace

void to_json(JsonValue& j, const TorrentStatus& v) {
    j = JsonValue::object();
    j["info_hash"] = v.info_hash;
    j["name"] = v.name;
    j["total_size"] = v.total_size;
    j["progress"] = v.progress;
    j["download_rate"] = v.download_rate;
    j["upload_rate"] = v.upload_rate;
    j["num_peers"] = v.num_peers;
    j["num_seeds"] = v.num_seeds;
    j["eta_seconds"] = v.eta_seconds;
    j["state"] = v.state;
    j["ratio"] = v.ratio;
    j["paused"] = v.paused;
    j["total_uploaded"] = v.total_uploaded;
    j["checking"] = v.checking;
    j["is_seed"] = v.is_seed;
}

void from_json(const JsonValue& j, TorrentStatus& v) {
    v = TorrentStatus{};
    if (!j.is_object())
        return;
    take(j, "info_hash", v.info_hash);
    take(j, "name", v.name);
    take(j, "total_size", v.total_size);
    take(j, "progress", v.progress);
    take(j, "download_rate", v.download_rate);
    take(j, "upload_rate", v.upload_rate);
    take(j, "num_peers", v.num_peers);
    take(j, "num_seeds", v.num_seeds);
    take(j, "eta_seconds", v.eta_seconds);
    take(j, "state", v.state);
    take(j, "ratio", v.ratio);
    take(j, "paused", v.paused);
    take(j, "total_uploaded", v.total_uploaded);
    take(j, "checking", v.checking);
    take(j, "is_seed", v.is_seed);
}

void to_json(JsonValue& j, const FileEntry& v) {
    j = JsonValue::object();
    j["index"] = v.index;
    j["path"] = v.path;
    j["size"] = v.size;
}

void from_json(const JsonValue& j, FileEntry& v) {
    v = FileEntry{};
    if (!j.is_object())
        return;
    take(j, "index", v.index);
    take(j, "path", v.path);
    take(j, "size", v.size);
}

void to_json(JsonValue& j, const TorrentSummary& v) {
    j = JsonValue::object();
    j["name"] = v.name;
    j["total_size"] = v.total_size;
    j["num_files"] = v.num_files;
    j["files"] = v.files;
}

void from_json(const JsonValue& j, TorrentSummary& v) {
    v = TorrentSummary{};
    if (!j.is_object())
        return;
    take(j, "name", v.name);
    take(j, "total_size", v.total_size);
    take(j, "num_files", v.num_files);
    take(j, "files", v.files);
}

void to_json(JsonValue& j, const TrackerRow& v) {
    j = JsonValue::object();
    j["name"] = v.name;
    j["status"] = v.status;
    j["peers"] = v.peers;
    j["seeds"] = v.seeds;
}

void from_json(const JsonValue& j, TrackerRow& v) {
    v = TrackerRow{};
    if (!j.is_object())
        return;
    take(j, "name", v.name);
    take(j, "status", v.status);
    take(j, "peers", v.peers);
    take(j, "seeds", v.seeds);
}

void to_json(JsonValue& j, const PeerRow& v) {
    j = JsonValue::object();
    j["ip"] = v.ip;
    j["client"] = v.client;
    j["down"] = v.down;
    j["up"] = v.up;
    j["flags"] = v.flags;
}

void from_json(const JsonValue& j, PeerRow& v) {
    v = PeerRow{};
    if (!j.is_object())
        return;
    take(j, "ip", v.ip);
    take(j, "client", v.client);
    take(j, "down", v.down);
    take(j, "up", v.up);
    take(j, "flags", v.flags);
}

void to_json(JsonValue& j, const PieceRow& v) {
    j = JsonValue::object();
    j["index"] = v.index;
    j["availability"] = v.availability;
}

void from_json(const JsonValue& j, PieceRow& v) {
    v = PieceRow{};
    if (!j.is_object())
        return;
    take(j, "index", v.index);
    take(j, "availability", v.availability);
}

void to_json(JsonValue& j, const TrackerDebugInfo& v) {
    j = JsonValue::object();
    j["url"] = v.url;
    j["fails"] = v.fails;
    j["verified"] = v.verified;
    j["updating"] = v.updating;
    j["last_error"] = v.last_error;
    j["message"] = v.message;
}

void from_json(const JsonValue& j, TrackerDebugInfo& v) {
    v = TrackerDebugInfo{};
    if (!j.is_object())
        return;
    take(j, "url", v.url);
    take(j, "fails", v.fails);
    take(j, "verified", v.verified);
    take(j, "updating", v.updating);
    take(j, "last_error", v.last_error);
    take(j, "message", v.message);
}

void to_json(JsonValue& j, const TorrentDebugInfo& v) {
    j = JsonValue::object();
    j["info_hash"] = v.info_hash;
    // The entry of an unreadable torrent carries the hash and the error only.
    if (!v.name && !v.state && !v.progress) {
        j["error"] = v.error;
        return;
    }
    put(j, "name", v.name);
    put(j, "state", v.state);
    put(j, "paused", v.paused);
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
    j["trackers_info"] = v.trackers_info;
    put(j, "total_wanted", v.total_wanted);
    put(j, "total_wanted_done", v.total_wanted_done);
    put(j, "need_save_resume_data", v.need_save_resume_data);
    j["error"] = v.error;
}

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
    put_setting(j, "enable_dht", v.enable_dht);
    put_setting(j, "enable_lsd", v.enable_lsd);
    put_setting(j, "enable_outgoing_tcp", v.enable_outgoing_tcp);
    put_setting(j, "enable_outgoing_utp", v.enable_outgoing_utp);
    put(j, "user_agent", v.user_agent);
    put(j, "listen_error", v.listen_error);
}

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
    take_setting(j, "enable_dht", v.enable_dht);
    take_setting(j, "enable_lsd", v.enable_lsd);
    take_setting(j, "enable_outgoing_tcp", v.enable_outgoing_tcp);
    take_setting(j, "enable_outgoing_utp", v.enable_outgoing_utp);
    take(j, "user_agent", v.user_agent);
    take(j, "listen_error", v.listen_error);
    take(j, "error", v.error);
}

}  // namespace talvoro
