#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/records.h"

namespace talvoro {

// A failed engine operation; what() is the text the window shows.
class EngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What became of an engine that runs in a worker process (the others never report).
enum class EngineEvent {
    restarted,  // the worker ended and a fresh one runs, with no torrents yet
    stopped,    // the worker ended and none follows: the engine does nothing any more
};
using EngineListener = std::function<void(EngineEvent event, const std::string& reason)>;

// Pieces hashed so far of all pieces; returns whether to go on.
using HashProgress = std::function<bool(int done, int total)>;
inline constexpr const char* kCreateCancelled = "Torrent creation cancelled.";

// The operation set every engine offers: in-process, worker proxy and null engine.
// Called from the GUI thread only. Failures throw EngineError (or another
// std::exception carrying the library's text).
class CoreInterface {
public:
    virtual ~CoreInterface() = default;

    virtual void set_global_limits(int dl_kb = 0, int ul_kb = 0) = 0;
    virtual void restore_global_limits() = 0;
    virtual void apply_updated_settings() = 0;
    virtual std::string add_torrent_file(const std::string& path, const std::string& save_path = {},
                                         bool seed_if_exists = false) = 0;
    virtual std::string add_magnet(const std::string& magnet_uri,
                                   const std::string& save_path = {}) = 0;
    // As add_torrent_file with no data to check, leaving the torrent paused: it neither
    // announces nor connects until resume_torrent. An engine that cannot add it so pauses
    // it at once.
    virtual std::string add_torrent_file_paused(const std::string& path,
                                                const std::string& save_path) {
        std::string hash = add_torrent_file(path, save_path);
        if (!hash.empty())
            pause_torrent(hash);
        return hash;
    }
    // Adds a remembered magnet link again at start: from its resume data when that holds
    // the torrent's metadata, so finished data seeds without a peer to fetch it from;
    // otherwise as add_magnet. An engine without resume data only has the link.
    virtual std::string restore_magnet(const std::string& magnet_uri,
                                       const std::string& save_path = {}) {
        return add_magnet(magnet_uri, save_path);
    }
    virtual std::optional<TorrentSummary> inspect_torrent_file(const std::string& path) = 0;
    virtual std::string create_torrent(const std::string& source_path,
                                       const std::string& output_path,
                                       const std::vector<std::string>& trackers = {}) = 0;
    // As create_torrent, telling `progress` the pieces hashed of the total as it goes; a
    // `progress` that returns false stops the hashing and the call fails with
    // kCreateCancelled, writing nothing. Unlike the other operations it may be called from
    // any thread, as it touches no torrent. An engine that cannot report just creates.
    virtual std::string create_torrent_with_progress(const std::string& source_path,
                                                     const std::string& output_path,
                                                     const std::vector<std::string>& trackers,
                                                     const HashProgress& progress) {
        (void)progress;
        return create_torrent(source_path, output_path, trackers);
    }
    virtual void remove_torrent(const std::string& info_hash, bool delete_files = false) = 0;
    virtual void pause_torrent(const std::string& info_hash) = 0;
    virtual void resume_torrent(const std::string& info_hash) = 0;
    virtual void stop_torrent(const std::string& info_hash) = 0;
    virtual void set_torrent_limits(const std::string& info_hash, int dl_kb = 0, int ul_kb = 0) = 0;
    virtual void set_sequential(const std::string& info_hash, bool enabled = true) = 0;
    virtual void set_file_priorities(const std::string& info_hash,
                                     const std::vector<int>& priorities) = 0;
    virtual std::vector<FileEntry> get_files(const std::string& info_hash) = 0;
    virtual std::vector<TorrentStatus> get_status_snapshot() = 0;
    virtual std::vector<TorrentDebugInfo> get_debug_snapshot() = 0;
    virtual SessionDebugInfo get_session_debug() = 0;
    virtual void force_announce_all() = 0;
    virtual std::vector<TrackerRow> get_trackers(const std::string& info_hash) = 0;
    virtual std::string make_magnet(const std::string& info_hash) = 0;
    virtual void save_resume_data_all() = 0;
    virtual void shutdown() = 0;
    virtual std::vector<PeerRow> get_peers(const std::string& info_hash, int limit = 200) = 0;
    virtual std::vector<PieceRow> get_pieces(const std::string& info_hash, int limit = 200) = 0;

    // Hears of the engine's end or restart, with the reason. Called on the thread whose
    // engine call noticed it, after that call has let go of the engine (the listener may
    // call in again) and before the call returns.
    virtual void set_engine_listener(EngineListener /*listener*/) {}
    // The status records that changed since `since` (the `sequence` of an earlier answer;
    // 0 at first) and the torrents removed since. An engine that keeps no change log
    // answers in full.
    virtual StatusChanges get_status_changes(long long since) {
        (void)since;
        StatusChanges all;
        all.full = true;
        all.changed = get_status_snapshot();
        return all;
    }
    // ---- the restore at start ----
    // Starts adding every request and returns; take_restore_results hands out the answers
    // given since it was last called, one per request. A torrent the engine already runs is
    // answered with its hash and left alone. This one adds each request at once through the
    // calls above, for engines that cannot add in the background.
    virtual void restore_torrents(std::vector<RestoreRequest> requests);
    virtual std::vector<RestoreResult> take_restore_results();

    // The torrents whose data lies in another folder since the last call, each with its
    // folder now, for the session to record. An engine that moves nothing has none.
    virtual std::vector<FolderChange> take_folder_changes() { return {}; }

    // ---- one torrent's details and controls (unknown hash: nothing, empty) ----
    // Checks the torrent's data on disk again from the start.
    virtual void force_recheck(const std::string& info_hash) = 0;
    // Starts moving the data into `target_folder`; the details say moving_storage meanwhile
    // and show the new save_path once it is done (and take_folder_changes names it). A
    // folder that already holds any of the files makes the move fail, so no data is
    // overwritten; a failed move leaves its reason in the details' move_error and takes away
    // the copies it made.
    virtual void move_storage(const std::string& info_hash, const std::string& target_folder) = 0;
    virtual std::optional<TorrentDetails> get_torrent_details(const std::string& info_hash) = 0;
    virtual std::vector<FileState> get_file_states(const std::string& info_hash) = 0;
    virtual PieceMap get_piece_map(const std::string& info_hash) = 0;
    // Replaces the tracker list; a row's name is the URL, its tier the tier.
    virtual void set_trackers(const std::string& info_hash,
                              const std::vector<TrackerRow>& trackers) = 0;
    // Announces to the trackers now, whatever their minimum interval.
    virtual void force_reannounce(const std::string& info_hash) = 0;
    // Sets both per-torrent limits (KiB/s); 0 or less means none, unlike set_torrent_limits.
    virtual void replace_torrent_limits(const std::string& info_hash, int dl_kb, int ul_kb) = 0;

private:
    RestoreResult _restore_one(const RestoreRequest& request);

    std::vector<RestoreResult> _restore_answers;
};

}  // namespace talvoro
