#include "client/refresh_pass.h"

#include <algorithm>
#include <chrono>

#include "client/details/torrent_controls.h"
#include "client/existing_data.h"
#include "client/session_keeper.h"
#include "client/torrent_holds.h"
#include "core/config.h"
#include "core/log.h"
#include "engine/core_interface.h"
#include "engine/download_manager.h"

namespace talvoro {

namespace {

double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

RefreshPass::RefreshPass(CoreInterface& core, Config& config, SessionKeeper& session,
                         ExistingData& existing, TorrentControls& controls,
                         TorrentTableMemory& memory, DownloadManager* manager, bool debug)
    : _core(&core),
      _config(config),
      _t(config),
      _session(session),
      _existing(existing),
      _controls(controls),
      _manager(manager),
      _watchdog(core, debug),
      _memory(memory) {
    _memory.last_stat_ts = now();
}

double RefreshPass::now() const {
    return _clock ? _clock() : wall_seconds();
}

void RefreshPass::set_core(CoreInterface& core) {
    _core = &core;
    _watchdog.set_core(core);
}

RefreshPass::Outcome RefreshPass::run(std::vector<RowData>& rows) {
    if (_manager)
        _manager->tick();
    Outcome out;
    out.statuses = _sort(_core->get_status_snapshot());
    // Ranks move only when the queue changed a mark; the same keys give the same order.
    if (_apply_download_queue(out.statuses))
        out.statuses = _sort(std::move(out.statuses));
    const double pass_time = now();
    _watchdog.observe(out.statuses, pass_time);
    _reassert_user_choices(out.statuses);
    out.table = update_table(_memory, out.statuses, pass_time, _table_hooks(), rows);
    _memory.last_stat_ts = out.table.ts;
    return out;
}

void RefreshPass::finish(const std::vector<TorrentStatus>& statuses) {
    if (!_memory.suppress_complete_notifications)
        return;
    _memory.suppress_complete_notifications = false;
    const QString title = QString::fromStdString(_t("notify_complete_title"));
    for (const auto& h : _memory.pending_complete_notifications) {
        auto it = std::find_if(statuses.begin(), statuses.end(),
                               [&](const TorrentStatus& s) { return s.info_hash == h; });
        const std::string name = it == statuses.end() ? std::string() : _display_name(it->name, h);
        emit notice(title, QString::fromStdString(name));
    }
    _memory.pending_complete_notifications.clear();
}

std::string RefreshPass::_display_name(const std::string& name, const std::string& info_hash) {
    return _session._resolve_display_name(name, info_hash);
}

std::vector<TorrentStatus> RefreshPass::_sort(std::vector<TorrentStatus> statuses) {
    TableHooks h;
    h.display_name = [this](const std::string& name, const std::string& hash) {
        return _display_name(name, hash);
    };
    return sort_statuses(std::move(statuses), _memory, h);
}

bool RefreshPass::_apply_download_queue(const std::vector<TorrentStatus>& statuses) {
    const size_t marks_before = _memory.queue.size();
    const std::vector<QueueCall> calls =
        plan_download_queue(statuses, queue_limit(_config), _memory);
    for (const QueueCall& call : calls)
        try_logged(call.resume ? "Queue resume" : "Queue pause", [&] {
            if (call.resume) {
                _core->resume_torrent(call.info_hash);
                _session.reapply_limits(call.info_hash);
            } else {
                _core->pause_torrent(call.info_hash);
            }
        });
    return !calls.empty() || _memory.queue.size() != marks_before;
}

void RefreshPass::_reassert_user_choices(const std::vector<TorrentStatus>& statuses) {
    for (const auto& s : statuses) {
        const std::string& h = s.info_hash;
        // Only a torrent the engine runs against the user's choice gets a call: each call
        // costs a round trip and marks the torrent's resume data as changed.
        if (s.paused)
            continue;
        if (_memory.choices.stopped(h))
            stop_or_pause(*_core, h);  // a failed pause abandons the pass
        else if (_memory.choices.paused(h))
            try_logged("Re-asserting the pause of " + h, [&] { _core->pause_torrent(h); });
    }
}

TableHooks RefreshPass::_table_hooks() {
    TableHooks h;
    h.display_name = [this](const std::string& name, const std::string& hash) {
        return with_move_mark(_display_name(name, hash), hash, _controls, _t);
    };
    h.get_files = [this](const std::string& hash) { return _core->get_files(hash); };
    h.resolve_file_path = [this](const std::string& rel, const std::string& hash) {
        return _existing._resolve_file_path(rel, hash);
    };
    h.saved_uploaded = [this](const std::string& hash) {
        const Json* entry = _session.entry(hash);
        return entry ? std::max(0LL, entry_int(*entry, "uploaded_total")) : 0LL;
    };
    const QString title = QString::fromStdString(_t("notify_complete_title"));
    h.notify_complete = [this, title](const std::string& name) {
        emit notice(title, QString::fromStdString(name));
    };
    const QString error_title = QString::fromStdString(_t("notify_error_title"));
    h.notify_error = [this, error_title](const std::string& name, const std::string& error) {
        emit notice(error_title, QString::fromStdString(name + ": " + error));
    };
    return h;
}

}  // namespace talvoro
