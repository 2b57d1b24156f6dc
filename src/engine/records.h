#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace talvoro {

// Result records of the engine. Field names are those of the worker protocol and the
// JSON forms (to_json/from_json below) carry them unchanged.

struct TorrentStatus {
    std::string info_hash;
    std::string name;
    long long total_size = 0;
    double progress = 0.0;
    long long download_rate = 0;
    long long upload_rate = 0;
    int num_peers = 0;
    int num_seeds = 0;
    long long eta_seconds = -1;
    std::string state;
    double ratio = 0.0;
    bool paused = false;
    long long total_uploaded = 0;
    bool checking = false;
    bool is_seed = false;
    // The last file or storage error while the torrent is stopped by it; empty when none.
    std::string error;

    bool operator==(const TorrentStatus&) const = default;
};

// The answer to "what changed since sequence S": records that changed, torrents that are
// gone, and the sequence to ask with next time. With `full`, `changed` lists every torrent
// and anything the caller holds that is not in it is gone too (the engine could not answer
// for S: a first call, another engine, or a gap it no longer remembers).
struct StatusChanges {
    long long sequence = 0;
    bool full = false;
    std::vector<TorrentStatus> changed;
    std::vector<std::string> removed;
};

struct FileEntry {
    int index = 0;
    std::string path;
    long long size = 0;
};

struct TorrentSummary {
    std::string name;
    long long total_size = 0;
    int num_files = 0;
    std::vector<FileEntry> files;
};

struct TrackerRow {
    std::string name;
    std::string status;  // "ok", "fail" or "unknown"
    std::string peers;
    std::string seeds;
};

struct PeerRow {
    std::string ip;
    std::string client;
    long long down = 0;
    long long up = 0;
    std::string flags;
};

struct PieceRow {
    int index = 0;
    int availability = 0;
};

struct TrackerDebugInfo {
    std::string url;
    int fails = 0;
    bool verified = false;
    bool updating = false;
    std::string last_error;
    std::string message;
};

// Only info_hash and error are set when the torrent's status could not be read.
struct TorrentDebugInfo {
    std::string info_hash;
    std::optional<std::string> name;
    std::optional<std::string> state;
    std::optional<bool> paused;
    std::optional<bool> auto_managed;  // empty also when the library cannot tell
    std::optional<bool> has_metadata;
    std::optional<bool> is_seed;
    std::optional<double> progress;
    std::optional<long long> download_rate;
    std::optional<long long> upload_rate;
    std::optional<int> num_peers;
    std::optional<int> num_seeds;
    std::optional<int> trackers;
    std::vector<TrackerDebugInfo> trackers_info;
    std::optional<long long> total_wanted;
    std::optional<long long> total_wanted_done;
    std::optional<bool> need_save_resume_data;
    std::string error;
};

// Absent members are those the session could not hand over. When the session status
// cannot be read at all, only `error` is set.
struct SessionDebugInfo {
    std::optional<bool> has_incoming;
    std::optional<int> dht_nodes;
    std::optional<long long> upload_rate;
    std::optional<long long> download_rate;
    std::optional<bool> is_listening;
    std::optional<int> listen_port;
    std::optional<std::string> listen_interfaces;
    std::optional<std::string> enable_dht;
    std::optional<std::string> enable_lsd;
    std::optional<std::string> enable_outgoing_tcp;
    std::optional<std::string> enable_outgoing_utp;
    std::optional<std::string> user_agent;
    std::optional<std::string> listen_error;
    std::optional<std::string> error;
};

// Brings a list of records, kept in the engine's order, up to date with an answer: removed
// ones leave, changed ones are replaced where they stand, new ones are appended.
void apply_status_changes(std::vector<TorrentStatus>& rows, const StatusChanges& changes);

using JsonValue = nlohmann::ordered_json;

void to_json(JsonValue& j, const TorrentStatus& value);
void from_json(const JsonValue& j, TorrentStatus& value);
void to_json(JsonValue& j, const StatusChanges& value);
void from_json(const JsonValue& j, StatusChanges& value);
void to_json(JsonValue& j, const FileEntry& value);
void from_json(const JsonValue& j, FileEntry& value);
void to_json(JsonValue& j, const TorrentSummary& value);
void from_json(const JsonValue& j, TorrentSummary& value);
void to_json(JsonValue& j, const TrackerRow& value);
void from_json(const JsonValue& j, TrackerRow& value);
void to_json(JsonValue& j, const PeerRow& value);
void from_json(const JsonValue& j, PeerRow& value);
void to_json(JsonValue& j, const PieceRow& value);
void from_json(const JsonValue& j, PieceRow& value);
void to_json(JsonValue& j, const TrackerDebugInfo& value);
void from_json(const JsonValue& j, TrackerDebugInfo& value);
void to_json(JsonValue& j, const TorrentDebugInfo& value);
void from_json(const JsonValue& j, TorrentDebugInfo& value);
void to_json(JsonValue& j, const SessionDebugInfo& value);
void from_json(const JsonValue& j, SessionDebugInfo& value);

}  // namespace talvoro
