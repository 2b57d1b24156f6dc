/*
 * Builds the parts of the client around one engine and ties them to engine events, a save timer
 * and the quit. The parts hold references to each other and to the shared _memory, so each is made
 * after those it is given. Without an engine a NullCore stands in, so the parts need no check for
 * a missing one. A replaced engine has its torrents restored again, and shutdown saves the session
 * before it stops the engine.
 */
#include "client/client.h"

#include "client/details/torrent_controls.h"
#include "client/existing_data.h"
#include "client/refresh_pass.h"
#include "client/save_paths.h"
#include "client/session_keeper.h"
#include "client/torrent_actions.h"
#include "core/config.h"
#include "core/log.h"
#include "core/session_store.h"
#include "core/storage.h"
#include "engine/core_interface.h"
#include "engine/download_manager.h"
#include "engine/null_core.h"
#include "i18n/i18n.h"
#include "search/search_service.h"

namespace talvoro {

Client::Client(Config& config, std::unique_ptr<CoreInterface> engine, std::string engine_error,
               bool debug)
    : _config(config) {
    _save_paths = std::make_unique<SavePaths>(config);
    try_logged("Checking the download folder",
               [&] { _save_folder_problem = _save_paths->_ensure_save_path(); });
    _storage = std::make_unique<Storage>();
    _store = std::make_unique<SessionStore>();

    if (engine) {
        _core = std::move(engine);
    } else {
        // An empty engine_error means nothing failed and no engine was given, so the translated
        // text for a disabled engine becomes the reason.
        _core_error = engine_error.empty() ? t("core_disabled_flag", config) : engine_error;
        _core = std::make_unique<NullCore>(_core_error);
        _core_is_null = true;
    }

    _session =
        std::make_unique<SessionKeeper>(*_core, *_store, *_storage, *_save_paths, _memory.choices);
    _existing = std::make_unique<ExistingData>(*_save_paths, *_core, *_storage, *_session);
    _actions = std::make_unique<TorrentActions>(*_core, *_session, *_existing, _memory.choices,
                                                _memory.queue, _memory.removed);
    _controls = std::make_unique<TorrentControls>(*_core, *_session);
    _manager = std::make_unique<DownloadManager>(*_core, config);
    _pass = std::make_unique<RefreshPass>(*_core, config, *_session, *_existing, *_controls,
                                          _memory, _manager.get(), debug);
    _search = std::make_unique<SearchService>(config, *_storage);
    _log("Search service ready");

    connect(&_save_timer, &QTimer::timeout, this, &Client::save_session);
    _core->set_engine_listener(
        [this](EngineEvent event, const std::string& reason) { _on_engine_event(event, reason); });
}

Client::~Client() {
    // The listener captures this; it is removed before the members go, so no engine event reaches
    // a client half destroyed.
    _core->set_engine_listener({});
}

void Client::_on_engine_event(EngineEvent event, const std::string& reason) {
    if (event == EngineEvent::stopped) {
        _core_error = reason;
        // From here on shutdown still saves the session but leaves the engine alone, as it does
        // with a NullCore.
        _core_is_null = true;
        emit engine_stopped(QString::fromStdString(reason));
        return;
    }
    // The new engine runs every torrent until the queue looks again.
    _memory.queue.keep_only([](const std::string&) { return false; });
    _session->engine_replaced();
    _pass->invalidate();
    emit engine_restarted(QString::fromStdString(reason));
    // The zero timer puts this off until the engine's callback has returned to the event loop, and
    // having this as context drops it if the client goes first.
    QTimer::singleShot(0, this, [this] {
        try_logged("Speed schedule after the engine restart", [&] { _manager->reset_schedule(); });
        restore_in_slices(_restore_budget);
    });
}

void Client::set_clock(std::function<double()> clock) {
    _pass->set_clock(std::move(clock));
}

double Client::now() const {
    return _pass->now();
}

void Client::start_periodic_save(int interval_ms) {
    _save_timer.start(interval_ms);
}

void Client::save_session() {
    try_logged("Saving the session", [&] {
        _session->_persist_current_session(&_memory.session_uploaded_runtime,
                                           SessionKeeper::SaveKind::periodic,
                                           &_memory.uploaded_risen);
    });
}

void Client::restore_in_slices(double budget_seconds) {
    // Kept so that a restore after an engine restart works with the same budget as the one before.
    _restore_budget = budget_seconds;
    _session->run_restore_in_slices(
        this, budget_seconds,
        [this](const SessionKeeper::RestoreReport&) { emit restore_finished(); });
}

void Client::shutdown() {
    if (_shut_down)
        return;
    // Set before the work starts, so a second call returns at once, even one made while the first
    // is still saving.
    _shut_down = true;
    // No periodic save may follow the one made at quit.
    _save_timer.stop();
    try_logged("Saving the session at quit", [&] {
        _session->_persist_current_session(&_memory.session_uploaded_runtime,
                                           SessionKeeper::SaveKind::at_quit);
    });
    if (_core_is_null)
        return;
    try_logged("Engine shutdown", [&] { _core->shutdown(); });
    // A move of the data that ended while the engine shut down.
    _session->take_folder_changes();
}

}  // namespace talvoro
