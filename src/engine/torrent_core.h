#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core_interface.h"
#include "engine/engine_info.h"

namespace talvoro {

class Config;
class Storage;

// The listen-interfaces text given to the session for a configured value: a bare
// address:port becomes the same port on every IPv4 and IPv6 address; a value that
// already names several interfaces (a comma) or "[::]" is kept as it is.
std::string listen_interfaces_for(const std::string& configured);

// The (url, tier) pairs a tracker list becomes in a new torrent: one tier per position,
// empty entries skipped but counted.
std::vector<std::pair<std::string, int>> tracker_tiers(const std::vector<std::string>& trackers);

// The library's figures for one torrent that a status record is built from.
struct RawTorrentStatus {
    std::string name;
    long long total_wanted = 0;
    long long total_wanted_done = 0;
    double progress = 0.0;
    long long download_rate = 0;
    long long upload_rate = 0;
    long long upload_payload_rate = 0;
    long long all_time_upload = 0;
    long long all_time_download = 0;
    long long total_upload = 0;
    long long total_payload_upload = 0;
    int num_peers = 0;
    int num_seeds = 0;
    int list_peers = 0;
    int list_seeds = 0;
    int num_incomplete = -1;  // -1: the tracker gave no count
    int num_complete = -1;
    int num_connections = 0;
    bool paused = false;
    bool is_seeding = false;
    int state = 0;
    std::string error;  // the library's error for the torrent; empty when none

    bool operator==(const RawTorrentStatus&) const = default;
};

// One connected peer, as far as the status record needs it.
struct RawPeer {
    bool seed = false;
    long long up_speed = 0;
};

// Combines the figures into the record the window shows; `peers` is empty when the peer
// list was not read (no open connections, or reading it failed).
TorrentStatus build_status(const std::string& info_hash, const RawTorrentStatus& raw,
                           const std::optional<std::vector<RawPeer>>& peers);

// libtorrent's name for a torrent state code.
std::string torrent_state_name(int code);

// The engine: one libtorrent session behind CoreInterface. Not thread-safe; one thread
// makes every call.
class TorrentCore : public CoreInterface {
public:
    // Throws EngineError with the load-failure text when no session can be made.
    explicit TorrentCore(Config& config, Storage* storage = nullptr);
    ~TorrentCore() override;
    TorrentCore(const TorrentCore&) = delete;
    TorrentCore& operator=(const TorrentCore&) = delete;

    void set_global_limits(int dl_kb = 0, int ul_kb = 0) override;
    void restore_global_limits() override;
    void apply_updated_settings() override;
    std::string add_torrent_file(const std::string& path, const std::string& save_path = {},
                                 bool seed_if_exists = false) override;
    std::string add_torrent_file_paused(const std::string& path,
                                        const std::string& save_path) override;
    std::string add_magnet(const std::string& magnet_uri,
                           const std::string& save_path = {}) override;
    std::string restore_magnet(const std::string& magnet_uri,
                               const std::string& save_path = {}) override;
    std::optional<TorrentSummary> inspect_torrent_file(const std::string& path) override;
    std::string create_torrent(const std::string& source_path, const std::string& output_path,
                               const std::vector<std::string>& trackers = {}) override;
    std::string create_torrent_with_progress(const std::string& source_path,
                                             const std::string& output_path,
                                             const std::vector<std::string>& trackers,
                                             const HashProgress& progress) override;
    void remove_torrent(const std::string& info_hash, bool delete_files = false) override;
    void pause_torrent(const std::string& info_hash) override;
    void resume_torrent(const std::string& info_hash) override;
    void stop_torrent(const std::string& info_hash) override;
    void set_torrent_limits(const std::string& info_hash, int dl_kb = 0, int ul_kb = 0) override;
    void set_sequential(const std::string& info_hash, bool enabled = true) override;
    void set_file_priorities(const std::string& info_hash,
                             const std::vector<int>& priorities) override;
    std::vector<FileEntry> get_files(const std::string& info_hash) override;
    std::vector<TorrentStatus> get_status_snapshot() override;
    std::vector<TorrentDebugInfo> get_debug_snapshot() override;
    SessionDebugInfo get_session_debug() override;
    void force_announce_all() override;
    std::vector<TrackerRow> get_trackers(const std::string& info_hash) override;
    std::string make_magnet(const std::string& info_hash) override;
    void save_resume_data_all() override;
    void shutdown() override;
    std::vector<PeerRow> get_peers(const std::string& info_hash, int limit = 200) override;
    std::vector<PieceRow> get_pieces(const std::string& info_hash, int limit = 200) override;
    StatusChanges get_status_changes(long long since) override;
    // Parses, reads resume data and checks data on a thread of its own and adds through the
    // library's asynchronous add; each torrent is registered as its add is answered.
    void restore_torrents(std::vector<RestoreRequest> requests) override;
    std::vector<RestoreResult> take_restore_results() override;
    std::vector<FolderChange> take_folder_changes() override;

    void force_recheck(const std::string& info_hash) override;
    void move_storage(const std::string& info_hash, const std::string& target_folder) override;
    std::optional<TorrentDetails> get_torrent_details(const std::string& info_hash) override;
    std::vector<FileState> get_file_states(const std::string& info_hash) override;
    PieceMap get_piece_map(const std::string& info_hash) override;
    void set_trackers(const std::string& info_hash,
                      const std::vector<TrackerRow>& trackers) override;
    void force_reannounce(const std::string& info_hash) override;
    void replace_torrent_limits(const std::string& info_hash, int dl_kb, int ul_kb) override;

    // The folder of the .fastresume files.
    static std::string resume_dir();

    // Inspection for diagnostics and tests: a session setting by its libtorrent name, as
    // text ("true"/"false" for booleans); empty for an unknown name.
    std::string _setting_text(const std::string& name) const;

    // One torrent's per-torrent state as libtorrent holds it; empty for an unknown hash.
    struct TorrentProbe {
        int download_limit = 0;
        int upload_limit = 0;
        bool paused = false;
        bool auto_managed = false;
        bool sequential = false;
        bool disable_pex = false;
        std::vector<int> file_priorities;
    };
    std::optional<TorrentProbe> _probe(const std::string& info_hash) const;

    // The global peer class covers every address, local ones included.
    bool _local_peers_limited() const;

    // Removes a torrent from the session while keeping its entry, as when libtorrent
    // drops a torrent on its own; its status can no longer be read.
    void _drop_from_session(const std::string& info_hash);

    // Waits until every torrent asked for resume data has answered (at most 3 s) and every
    // answer is on disk; returns how many were asked and how many answered since the last call.
    std::pair<int, int> _settle_resume();

    // Resume files written since the engine started (answers equal to the file on disk are
    // not written).
    int _resume_files_written() const;

    // Engine diagnostics into app.log as "[core] message" when TALVORO_LOG is "1".
    static void _log_core(const std::string& message);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace talvoro
