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

// One remembered torrent to add again at start, carrying everything the add needs so that
// no call on the torrent follows it.
struct RestoreRequest {
    enum class Kind { torrent_file, magnet };
    enum class Hold { none, paused, stopped };  // the user's hold: added paused, never started

    std::string key;  // the session's name for the torrent; the answer carries it back
    Kind kind = Kind::torrent_file;
    std::string source;  // the .torrent file's path, or the magnet link
    std::string save_path;
    bool recheck = false;  // check the data on disk first; no resume data is read then
    // Trust the resume data, but only if the torrent's files lie in save_path with their
    // sizes; otherwise the torrent is not added and the answer is data_elsewhere.
    bool trust_resume_here = false;
    Hold hold = Hold::none;
    int dl_limit_kb = 0;  // 0: none
    int ul_limit_kb = 0;
    bool sequential = false;
    std::vector<int> file_priorities;  // empty: as the torrent has them
};

struct RestoreResult {
    enum class Outcome { added, refused, data_elsewhere };

    std::string key;
    Outcome outcome = Outcome::refused;
    std::string info_hash;  // added: the engine's name for it, which may differ from key
    std::string error;      // refused: the engine's reason
};

// A torrent whose data now lies in another folder than it was added with: a finished
// "move data", or a restore that found the data where the resume data put it.
struct FolderChange {
    std::string info_hash;
    std::string folder;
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
    std::string info_hash{};  // as the engine names the torrent once added; empty when unknown
};

struct TrackerRow {
    std::string name;
    std::string status;  // "ok", "fail" or "unknown"
    std::string peers;   // the tracker's counts; empty when it gave none
    std::string seeds;
    int tier = 0;
    std::string message;           // the tracker's last failure reason or warning, else the error
    long long next_announce = -1;  // seconds from now; -1 when none is planned
};

struct PeerRow {
    std::string ip;
    std::string client;
    long long down = 0;
    long long up = 0;
    std::string flags;
    double progress = 0.0;     // of the peer's own copy
    long long downloaded = 0;  // bytes this connection brought us
    long long uploaded = 0;    // bytes we sent it
    std::string flag_letters;  // readable form of `flags`, see peer_flag_letters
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
// One torrent as the details panel shows it; read only for the torrent asked for.
struct TorrentDetails {
    std::string info_hash;
    std::string name;
    std::string save_path;
    long long total_size = 0;  // every file, wanted or not
    long long total_wanted = 0;
    long long total_wanted_done = 0;
    double progress = 0.0;
    long long total_downloaded = 0;  // all-time payload bytes
    long long total_uploaded = 0;
    double ratio = 0.0;
    long long download_rate = 0;
    long long upload_rate = 0;
    long long eta_seconds = -1;
    std::string state;
    std::string error;
    long long added_time = 0;  // seconds since the epoch; 0 when unknown
    long long completed_time = 0;
    int num_pieces = 0;
    int piece_length = 0;
    std::string comment;
    std::string creator;
    bool has_metadata = false;
    bool sequential = false;
    bool moving_storage = false;
    // Why the last move of the data failed (the system's reason and the file); empty when
    // it did not, and again once a new move starts.
    std::string move_error;
    int download_limit = 0;  // bytes per second, 0 unlimited
    int upload_limit = 0;
    int num_peers = 0;
    int num_seeds = 0;
    double distributed_copies = -1.0;  // -1 when unknown (a seed needs nobody)
};

// What one file of a torrent has and how much it is wanted.
struct FileState {
    int index = 0;
    long long downloaded = 0;  // bytes of the file we have
    int priority = 4;          // 0 skip, 1..7; 4 is the library's normal
};

// Every piece of a torrent at once, for a painted strip: `states` holds one character per
// piece ('2' have, '1' downloading, '0' missing); `availability` the copies among
// connected peers per piece (empty for a seed, which needs none).
struct PieceMap {
    int num_pieces = 0;
    std::string states;
    std::vector<int> availability;
};

using JsonValue = nlohmann::ordered_json;

void to_json(JsonValue& j, const TorrentStatus& value);
void from_json(const JsonValue& j, TorrentStatus& value);
void to_json(JsonValue& j, const StatusChanges& value);
void from_json(const JsonValue& j, StatusChanges& value);
void to_json(JsonValue& j, const RestoreRequest& value);
void from_json(const JsonValue& j, RestoreRequest& value);
void to_json(JsonValue& j, const RestoreResult& value);
void from_json(const JsonValue& j, RestoreResult& value);
void to_json(JsonValue& j, const FolderChange& value);
void from_json(const JsonValue& j, FolderChange& value);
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
void to_json(JsonValue& j, const TorrentDetails& value);
void from_json(const JsonValue& j, TorrentDetails& value);
void to_json(JsonValue& j, const FileState& value);
void from_json(const JsonValue& j, FileState& value);
void to_json(JsonValue& j, const PieceMap& value);
void from_json(const JsonValue& j, PieceMap& value);

}  // namespace talvoro
