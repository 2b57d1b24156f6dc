#pragma once

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "client/torrent_table_logic.h"
#include "engine/core_interface.h"

namespace talvoro {

class Config;
class DownloadManager;
class ExistingData;
class RefreshPass;
class SavePaths;
class SearchService;
class SessionKeeper;
class SessionStore;
class Storage;
class TorrentActions;
class TorrentControls;

// The client without its window: the stores, the engine and every rule object over them,
// the periodic save, the restore at start and the one orderly shutdown. The window owns
// one, wires its widgets to it and draws what it reports. GUI thread only.
class Client : public QObject {
    Q_OBJECT
public:
    // Without an engine (`engine` null) a null engine answers, with `engine_error` (or the
    // "disabled" text) as its reason.
    Client(Config& config, std::unique_ptr<CoreInterface> engine, std::string engine_error,
           bool debug);
    ~Client() override;

    Config& config() { return _config; }
    CoreInterface& core() { return *_core; }
    bool core_is_null() const { return _core_is_null; }
    const std::string& core_error() const { return _core_error; }
    // Why the configured download folder was not there at start (the setting is kept);
    // empty when it was.
    const std::string& save_folder_problem() const { return _save_folder_problem; }
    SavePaths& save_paths() { return *_save_paths; }
    Storage& storage() { return *_storage; }
    SessionKeeper& session() { return *_session; }
    ExistingData& existing() { return *_existing; }
    TorrentActions& actions() { return *_actions; }
    TorrentControls& controls() { return *_controls; }
    DownloadManager& manager() { return *_manager; }
    SearchService& search() { return *_search; }
    RefreshPass& pass() { return *_pass; }
    UserChoices& choices() { return _memory.choices; }
    TorrentTableMemory& memory() { return _memory; }

    // Seconds since the epoch for the refresh pass; tests replace it.
    void set_clock(std::function<double()> clock);
    double now() const;

    // The periodic session save, every `interval_ms` once started.
    void start_periodic_save(int interval_ms = 15000);
    // The throttled save of the session entries with the table's upload counters.
    void save_session();
    // Adds every remembered torrent again in slices of about `budget_seconds`, so the
    // window answers input meanwhile; restore_finished follows the last one.
    void restore_in_slices(double budget_seconds);
    // Saves the session and shuts the engine down; later calls do nothing.
    void shutdown();
    bool shut_down() const { return _shut_down; }

signals:
    void restore_finished();
    // The worker engine died and a new one took over; the session is restored into it.
    void engine_restarted(const QString& reason);
    // The engine is gone for good; core_error() says why.
    void engine_stopped(const QString& reason);

private:
    void _on_engine_event(EngineEvent event, const std::string& reason);

    Config& _config;
    std::unique_ptr<SavePaths> _save_paths;
    std::unique_ptr<Storage> _storage;
    std::unique_ptr<SessionStore> _store;
    TorrentTableMemory _memory;
    std::unique_ptr<CoreInterface> _core;
    bool _core_is_null = false;
    std::string _core_error;
    std::string _save_folder_problem;
    std::unique_ptr<SessionKeeper> _session;
    std::unique_ptr<ExistingData> _existing;
    std::unique_ptr<DownloadManager> _manager;
    std::unique_ptr<RefreshPass> _pass;
    std::unique_ptr<TorrentActions> _actions;
    std::unique_ptr<TorrentControls> _controls;
    std::unique_ptr<SearchService> _search;
    QTimer _save_timer;
    double _restore_budget = 0.03;
    bool _shut_down = false;
};

}  // namespace talvoro
