#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core_interface.h"

namespace talvoro::testing {

// An engine that tests script: it hands out the statuses it was given, records every call
// by name and hash, and fails the operations it is told to fail with EngineError.
class TestCore : public CoreInterface {
public:
    struct Call {
        std::string op;
        std::string info_hash;
        bool operator==(const Call&) const = default;
    };

    std::vector<TorrentStatus> statuses;
    std::map<std::string, std::vector<FileEntry>> files;
    SessionDebugInfo session_debug;
    // What the details operations hand out, by hash.
    std::map<std::string, TorrentDetails> details;
    std::map<std::string, std::vector<FileState>> file_states;
    std::map<std::string, std::vector<TrackerRow>> trackers;
    std::map<std::string, std::vector<PeerRow>> peers;
    std::map<std::string, PieceMap> piece_maps;
    std::map<std::string, std::string> moved_to;  // move_storage targets
    std::vector<Call> calls;
    std::set<std::string> failing;  // operation names that throw
    int shutdown_calls = 0;
    // What inspect_torrent_file answers for every path.
    std::optional<TorrentSummary> summary;
    // When set, pause/resume/stop also change the scripted status' paused flag.
    bool track_pause = false;
    // When set, the next change query answers this (sequence and all) instead of comparing
    // `statuses` with the last answer; a benchmark states its changes so.
    std::optional<StatusChanges> next_changes;

    // The status of one torrent, created at the end of `statuses` when missing.
    TorrentStatus& status(const std::string& info_hash);
    // Recorded calls of one operation, in order.
    std::vector<std::string> hashes_of(const std::string& op) const;
    int count(const std::string& op) const;
    void clear_calls() { calls.clear(); }

    void set_global_limits(int dl_kb, int ul_kb) override;
    void restore_global_limits() override;
    void apply_updated_settings() override;
    std::string add_torrent_file(const std::string& path, const std::string& save_path,
                                 bool seed_if_exists) override;
    std::string add_magnet(const std::string& magnet_uri, const std::string& save_path) override;
    std::optional<TorrentSummary> inspect_torrent_file(const std::string& path) override;
    std::string create_torrent(const std::string& source_path, const std::string& output_path,
                               const std::vector<std::string>& trackers) override;
    void remove_torrent(const std::string& info_hash, bool delete_files) override;
    void pause_torrent(const std::string& info_hash) override;
    void resume_torrent(const std::string& info_hash) override;
    void stop_torrent(const std::string& info_hash) override;
    void set_torrent_limits(const std::string& info_hash, int dl_kb, int ul_kb) override;
    void set_sequential(const std::string& info_hash, bool enabled) override;
    void set_file_priorities(const std::string& info_hash,
                             const std::vector<int>& priorities) override;
    std::vector<FileEntry> get_files(const std::string& info_hash) override;
    std::vector<TorrentStatus> get_status_snapshot() override;
    // The records that differ from the last answer, as the engine's change log would tell.
    StatusChanges get_status_changes(long long since) override;
    std::vector<TorrentDebugInfo> get_debug_snapshot() override;
    SessionDebugInfo get_session_debug() override;
    void force_announce_all() override;
    std::vector<TrackerRow> get_trackers(const std::string& info_hash) override;
    std::string make_magnet(const std::string& info_hash) override;
    void save_resume_data_all() override;
    void shutdown() override;
    std::vector<PeerRow> get_peers(const std::string& info_hash, int limit) override;
    std::vector<PieceRow> get_pieces(const std::string& info_hash, int limit) override;

    void force_recheck(const std::string& info_hash) override;
    void move_storage(const std::string& info_hash, const std::string& target_folder) override;
    std::optional<TorrentDetails> get_torrent_details(const std::string& info_hash) override;
    std::vector<FileState> get_file_states(const std::string& info_hash) override;
    PieceMap get_piece_map(const std::string& info_hash) override;
    void set_trackers(const std::string& info_hash,
                      const std::vector<TrackerRow>& trackers) override;
    void force_reannounce(const std::string& info_hash) override;
    void replace_torrent_limits(const std::string& info_hash, int dl_kb, int ul_kb) override;

private:
    std::vector<TorrentStatus> _answered;
    bool _answered_known = false;
    long long _sequence = 0;
    void _record(const std::string& op, const std::string& info_hash = {});
};

// A downloading torrent with a readable name; hash is the name padded to 40 characters.
TorrentStatus make_status(const std::string& name, double progress = 0.5,
                          long long total_size = 1 << 20);
std::string hash_for(const std::string& name);

}  // namespace talvoro::testing
