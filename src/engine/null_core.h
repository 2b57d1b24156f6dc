/*
 * Declares an engine that can take the place of a real one behind CoreInterface, so callers keep
 * calling the same methods while nothing runs. Its only state is the failure text, which the
 * throwing operations read at the time of the call.
 */
#pragma once

#include <string>

#include "engine/core_interface.h"

namespace talvoro {

// The stand-in while no engine runs: it never touches a torrent, every list is empty and
// the two add operations (and creating a torrent) fail with `reason`.
class NullCore : public CoreInterface {
public:
    // Explicit, so that a plain string is not silently turned into an engine where a NullCore is
    // expected.
    explicit NullCore(std::string reason = "Torrent core is disabled");

    // Public and not const: a text assigned later is the one that the following failures carry.
    std::string reason;

    // Default arguments of virtual functions follow the static type of the call, not the object.
    // The defaults in this class therefore count only for calls made through a NullCore, and calls
    // through CoreInterface use the ones declared there.
    void set_global_limits(int dl_kb = 0, int ul_kb = 0) override;
    void restore_global_limits() override;
    void apply_updated_settings() override;
    std::string add_torrent_file(const std::string& path, const std::string& save_path = {},
                                 bool seed_if_exists = false) override;
    std::string add_magnet(const std::string& magnet_uri,
                           const std::string& save_path = {}) override;
    // Gives no summary instead of throwing, unlike the add operations next to it.
    std::optional<TorrentSummary> inspect_torrent_file(const std::string& path) override;
    std::string create_torrent(const std::string& source_path, const std::string& output_path,
                               const std::vector<std::string>& trackers = {}) override;
    // Nothing is deleted from disk, even with `delete_files` set.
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
    // There is nothing to stop or save, so calling it repeatedly or not at all makes no
    // difference.
    void shutdown() override;
    std::vector<PeerRow> get_peers(const std::string& info_hash, int limit = 200) override;
    std::vector<PieceRow> get_pieces(const std::string& info_hash, int limit = 200) override;
    // `since` is ignored: each call gives a full, empty answer with sequence 0.
    StatusChanges get_status_changes(long long since) override;

    void force_recheck(const std::string& info_hash) override;
    void move_storage(const std::string& info_hash, const std::string& target_folder) override;
    std::optional<TorrentDetails> get_torrent_details(const std::string& info_hash) override;
    std::vector<FileState> get_file_states(const std::string& info_hash) override;
    PieceMap get_piece_map(const std::string& info_hash) override;
    void set_trackers(const std::string& info_hash,
                      const std::vector<TrackerRow>& trackers) override;
    void force_reannounce(const std::string& info_hash) override;
    void replace_torrent_limits(const std::string& info_hash, int dl_kb, int ul_kb) override;
};

}  // namespace talvoro
