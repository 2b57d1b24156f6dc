#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core_interface.h"

namespace talvoro {

class Config;

// The engine in a worker child: every operation becomes one numbered request to the
// program's own executable started with --core-worker, answered within the operation's
// time-out. Calls are serialized under one lock, except that torrent creation waits for
// its answer outside it.
//
// A worker that ends, or leaves three status calls in a row unanswered, is noticed by the
// call that meets it: the last snapshot is dropped, and a new worker is started with the
// current configuration (the listener hears `restarted` and restores into it). A second
// end within a minute of that start leaves the engine stopped for good (`stopped`): every
// call then fails with "Core process is not running." and every list is empty.
class CoreProxy : public CoreInterface {
public:
    // Starts the child and waits up to 20 s for its readiness; throws EngineError when it
    // does not become ready. `debug` has no effect. `worker_program` replaces the running
    // executable (tests start the real program from a test binary).
    explicit CoreProxy(Config& config, std::string worker_program = {});
    ~CoreProxy() override;
    CoreProxy(const CoreProxy&) = delete;
    CoreProxy& operator=(const CoreProxy&) = delete;

    void set_global_limits(int dl_kb = 0, int ul_kb = 0) override;
    void restore_global_limits() override;
    // Sends the whole configuration tree; the worker replaces its copy and re-applies.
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
    // Waits as long as the worker keeps reporting progress (up to 10 s between reports),
    // without holding up the other calls; a cancel is passed on to the worker.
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
    // Sends shutdown, waits 2 s for the answer and then ends a child still alive; a second
    // call does nothing.
    void shutdown() override;
    std::vector<PeerRow> get_peers(const std::string& info_hash, int limit = 200) override;
    std::vector<PieceRow> get_pieces(const std::string& info_hash, int limit = 200) override;
    void set_engine_listener(EngineListener listener) override;
    // Forwarded to the worker; a worker that does not know the command is answered from
    // full snapshots from then on. A failed call reports nothing changed.
    StatusChanges get_status_changes(long long since) override;
    // Forwarded to the worker, which adds in the background; a worker that does not know
    // the commands is driven through the one-torrent calls instead. A failed send answers
    // each request as refused with the failure's text.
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

    // One request and its answer. Returns `result`; throws EngineError with "Core process
    // is not running.", "Core response timeout." or the worker's error text.
    nlohmann::ordered_json _call(const std::string& cmd, double timeout_seconds,
                                 const nlohmann::ordered_json& arguments);
    bool _child_alive();
    long long child_pid() const;

    static constexpr const char* kNotRunning = "Core process is not running.";
    static constexpr const char* kTimeout = "Core response timeout.";
    static constexpr const char* kFailedToStart = "Core process failed to start.";
    static constexpr const char* kFailedToInitialize = "Core failed to initialize";
    static constexpr const char* kStoppedAnswering = "Core process stopped answering.";
    static constexpr int kUnansweredStatusLimit = 3;
    static constexpr std::chrono::seconds kRestartWindow{60};

private:
    struct Child;
    using Events = std::vector<std::pair<EngineEvent, std::string>>;

    static std::unique_ptr<Child> _start_worker(const std::string& program, Config& config);
    struct LongCall;
    void _run_locked(const std::string& cmd, const std::function<void()>& step);
    nlohmann::ordered_json _exchange(const std::string& cmd, double timeout_seconds,
                                     const nlohmann::ordered_json& arguments);
    void _begin_long_call(LongCall& call, const std::string& cmd,
                          const nlohmann::ordered_json& arguments);
    void _poll_long_call(LongCall& call);
    void _end_long_call(LongCall& call);
    bool _route_to_long_call(const nlohmann::ordered_json& message);
    void _worker_lost(std::string reason, Events& events);

    std::unique_ptr<Child> _child;
    Config& _config;
    std::string _worker_program;
    EngineListener _listener;
    std::mutex _lock;
    long long _next_id = 1;
    std::map<long long, LongCall*> _long_calls;  // requests awaited outside the lock, by id
    int _unanswered_status_calls = 0;
    std::optional<std::chrono::steady_clock::time_point> _last_restart;
    bool _shutting_down = false;
    std::string _stopped_reason;  // set once the engine has stopped for good
    std::mutex _snapshot_lock;
    std::vector<TorrentStatus> _last_snapshot;
    // The snapshot is kept up to date from the worker's change lists when it has them, so
    // the channel carries only what changed.
    long long _snapshot_sequence = 0;
    std::atomic<bool> _changes_offered{true};
    std::atomic<bool> _bulk_restore_offered{true};
    std::vector<RestoreResult> _restore_failures;  // answered here, handed out with the rest
    bool _shut_down = false;
};

}  // namespace talvoro
