#include "client/refresh_pass.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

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

// Torrents that join the table in one pass at most; each costs its row and its place.
constexpr size_t kJoiningPerPass = 1000;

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

void RefreshPass::take_in() {
    if (_taken)
        return;
    if (_manager)
        _manager->tick();
    _session.take_folder_changes();
    const bool everything = std::exchange(_invalidated, false);
    try {
        StatusChanges changes = _core->get_status_changes(everything ? 0 : _since);
        _since = changes.sequence;
        _pace_joining(changes);
        _taken = Taken{_statuses.apply(changes), everything};
        _note_activity(_taken->applied);
    } catch (...) {
        _failed();
        throw;
    }
}

RefreshPass::Outcome RefreshPass::run(std::vector<RowData>& rows) {
    take_in();
    Taken taken = std::move(*_taken);
    _taken.reset();
    // Invalidated after the take-in: every row now, and everything from the engine next time.
    const bool everything = taken.everything || _invalidated;
    try {
        return _run(rows, std::move(taken.applied), everything);
    } catch (...) {
        _failed();
        throw;
    }
}

void RefreshPass::_failed() {
    // What the failed pass took in is asked for again, all of it, and its order may have
    // moved ahead of the rows.
    _invalidated = true;
    _rows_behind = true;
}

RefreshPass::Outcome RefreshPass::_run(std::vector<RowData>& rows, SortedStatuses::Applied applied,
                                       bool everything) {
    HashSet touched = std::move(applied.changed);
    // A row's place moves only with what its key reads: its record's name, completion and
    // checking, and the marks.
    HashSet keyed = std::move(applied.keyed);
    const bool marks_changed = _take_mark_changes(keyed);
    touched.insert(keyed.begin(), keyed.end());
    _take_saved_uploaded_changes(touched);
    if (everything)
        for (const TorrentStatus& s : _statuses.sorted())
            touched.insert(s.info_hash);
    // A move's mark comes with it and goes on the pass after it ended: moving rows stay live
    // until then.
    for (const std::string& h : _controls.moving_hashes())
        _live.insert(h);
    const auto key_of = [this](const TorrentStatus& s) { return _sort_key(s); };
    _statuses.rekey(everything ? touched : keyed, key_of);
    bool reordered = _statuses.resort() || applied.membership || std::exchange(_rows_behind, false);

    // The queue's answer follows from the order of unfinished torrents, the holds, the
    // stalled downloads and the limit alone.
    const int limit = queue_limit(_config);
    _memory.stalls.set_span(queue_stall_span(_config));
    const bool stalls_changed = _memory.stalls.advance(now()) | std::exchange(_stall_ended, false);
    if (applied.completion_changed || marks_changed || reordered || stalls_changed ||
        limit != _planned_limit) {
        _planned_limit = limit;
        if (_apply_download_queue(_statuses.sorted())) {
            HashSet queued = _memory.queue.take_changed();
            _statuses.rekey(queued, key_of);
            reordered = _statuses.resort() || reordered;
            touched.insert(queued.begin(), queued.end());
        }
    }

    const double pass_time = now();
    _watchdog.observe(_statuses.size(), _moving.empty(), pass_time);
    _reassert_user_choices(touched);
    const TableHooks hooks = _table_hooks();
    _sweep_missing(touched, hooks, pass_time);

    // Live rows are rewritten whether or not their record changed; with thousands of them,
    // copying them into the touched set would cost more than the rows.
    std::vector<size_t> indices;
    indices.reserve(touched.size() + _live.size());
    for (const HashSet* hashes : {&touched, &_live})
        for (const std::string& h : *hashes)
            if (auto at = _statuses.index_of(h))
                indices.push_back(*at);
    Outcome out;
    out.table = update_table_rows(_memory, _statuses.sorted(), pass_time, hooks, rows,
                                  std::move(indices), reordered);
    out.finished_changed = applied.finished_changed || reordered || everything;
    out.joined = applied.came;
    // Clearing the removed marks of the rows just written needs no second visit.
    _memory.removed.take_changed();
    _keep_live_rows(out.table, rows);
    _memory.last_stat_ts = out.table.ts;
    return out;
}

void RefreshPass::finish() {
    if (!_memory.suppress_complete_notifications)
        return;
    _memory.suppress_complete_notifications = false;
    const QString title = QString::fromStdString(_t("notify_complete_title"));
    for (const auto& h : _memory.pending_complete_notifications) {
        const auto at = _statuses.index_of(h);
        const std::string name =
            at ? _display_name(_statuses.sorted()[*at].name, h) : std::string();
        emit notice(title, QString::fromStdString(name));
    }
    _memory.pending_complete_notifications.clear();
}

std::string RefreshPass::_display_name(const std::string& name, const std::string& info_hash) {
    return _session._resolve_display_name(name, info_hash);
}

SortKey RefreshPass::_sort_key(const TorrentStatus& status) {
    std::string name = _display_name(status.name, status.info_hash);
    return sort_key(status, _memory, name.empty() ? status.name : name);
}

bool RefreshPass::_take_mark_changes(HashSet& touched) {
    bool any = false;
    for (HashSet changed : {_memory.choices.take_changed(), _memory.queue.take_changed(),
                            _memory.removed.take_changed()}) {
        any = any || !changed.empty();
        touched.insert(changed.begin(), changed.end());
    }
    return any;
}

bool RefreshPass::_apply_download_queue(const std::vector<TorrentStatus>& statuses) {
    const size_t marks_before = _memory.queue.size();
    const std::vector<QueueCall> calls =
        plan_download_queue(statuses, queue_limit(_config), _memory, now());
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

void RefreshPass::_pace_joining(StatusChanges& changes) {
    // Held back earlier: a newer record or a removal wins, a full answer lists them anyway.
    if (!_joining.empty() && !changes.full) {
        HashSet newer(changes.removed.begin(), changes.removed.end());
        for (const TorrentStatus& record : changes.changed)
            newer.insert(record.info_hash);
        for (TorrentStatus& record : _joining)
            if (!newer.count(record.info_hash))
                changes.changed.push_back(std::move(record));
    }
    _joining.clear();
    if (changes.changed.size() <= kJoiningPerPass)
        return;
    size_t joining = 0;
    const auto now_or_later = std::stable_partition(
        changes.changed.begin(), changes.changed.end(), [&](const TorrentStatus& record) {
            return _statuses.index_of(record.info_hash) || ++joining <= kJoiningPerPass;
        });
    _joining.assign(std::make_move_iterator(now_or_later),
                    std::make_move_iterator(changes.changed.end()));
    changes.changed.erase(now_or_later, changes.changed.end());
}

void RefreshPass::_note_activity(const SortedStatuses::Applied& applied) {
    for (const std::string& h : applied.gone)
        _moving.erase(h);
    for (const std::string& h : applied.changed) {
        const TorrentStatus& s = _statuses.sorted()[*_statuses.index_of(h)];
        if (s.download_rate > 0 || s.num_peers > 0)
            _moving.insert(h);
        else
            _moving.erase(h);
        _stall_ended = _memory.stalls.observe(h, s.download_rate, now()) || _stall_ended;
    }
}

void RefreshPass::_take_saved_uploaded_changes(HashSet& touched) {
    // A row not shown yet reads its saved counter when it first shows.
    for (const std::string& h : _session.take_uploaded_changes())
        if (_memory.session_uploaded_runtime.count(h)) {
            _memory.saved_uploaded_changed.insert(h);
            touched.insert(h);
        }
}

void RefreshPass::_reassert_user_choices(const HashSet& touched) {
    std::vector<size_t> looked;
    // Only a held torrent can run against the user's choice.
    if (_memory.choices.size() > 0)
        for (const HashSet* hashes : {static_cast<const HashSet*>(&_disagreeing), &touched})
            for (const std::string& h : *hashes)
                if (_memory.choices.held(h))
                    if (auto at = _statuses.index_of(h))
                        looked.push_back(*at);
    std::sort(looked.begin(), looked.end());
    looked.erase(std::unique(looked.begin(), looked.end()), looked.end());
    _disagreeing.clear();
    for (size_t at : looked) {
        const TorrentStatus& s = _statuses.sorted()[at];
        const std::string& h = s.info_hash;
        // Only a torrent the engine runs against the user's choice gets a call: each call
        // costs a round trip and marks the torrent's resume data as changed.
        if (s.paused || !_memory.choices.held(h))
            continue;
        _disagreeing.insert(h);
        if (_memory.choices.stopped(h))
            stop_or_pause(*_core, h);  // a failed pause abandons the pass
        else
            try_logged("Re-asserting the pause of " + h, [&] { _core->pause_torrent(h); });
    }
}

void RefreshPass::_sweep_missing(HashSet& touched, const TableHooks& hooks, double now) {
    using namespace std::chrono;
    // Finished torrents take turns, so that the disk is probed for a bounded time per pass.
    constexpr auto budget = microseconds(150);
    const std::vector<TorrentStatus>& sorted = _statuses.sorted();
    const auto start = steady_clock::now();
    // Whether the budget is spent after probing the torrent.
    const auto probe = [&](const TorrentStatus& s) {
        const bool shown_missing = _memory.missing_files.count(s.info_hash) > 0;
        if (check_files_missing(_memory, s, now, hooks) != shown_missing)
            touched.insert(s.info_hash);
        return steady_clock::now() - start > budget;
    };
    // Rows marked missing go first: files put back clear the mark within one test's age,
    // however long a turn through thousands of torrents takes.
    std::vector<size_t> marked;
    for (const std::string& h : _memory.missing_files)
        if (auto at = _statuses.index_of(h))
            marked.push_back(*at);
    for (size_t at : marked)
        if (probe(sorted[at]))
            return;
    for (size_t n = 0; n < sorted.size(); ++n) {
        if (_sweep_at >= sorted.size())
            _sweep_at = 0;
        if (const TorrentStatus& s = sorted[_sweep_at++]; s.progress >= 1.0 && probe(s))
            break;
    }
}

void RefreshPass::_keep_live_rows(const TablePass& pass, const std::vector<RowData>& rows) {
    auto keep = [&](const RowData& row) {
        if (row.down > 0 || row.up > 0 || _controls.moving(row.info_hash))
            _live.insert(row.info_hash);
        else
            _live.erase(row.info_hash);
    };
    if (pass.every_row)
        std::for_each(rows.begin(), rows.end(), keep);
    for (size_t i : pass.rewritten)
        keep(rows[i]);
    // Only a pass whose rows were laid out again can have lost a torrent.
    if (pass.rebuilt)
        std::erase_if(_live, [&](const std::string& h) { return !_statuses.index_of(h); });
}

TableHooks RefreshPass::_table_hooks() {
    TableHooks h;
    h.display_name = [this](const std::string& name, const std::string& hash) {
        return with_move_mark(_display_name(name, hash), hash, _controls, _t);
    };
    h.get_files = [this](const std::string& hash) { return _core->get_files(hash); };
    // Built for each pass: a folder's place is looked up afresh once a pass.
    h.files_present = [this, folders = std::make_shared<ExistingData::FolderMemo>()](
                          const std::string& hash, const std::vector<std::string>& rels) {
        return _existing._files_present(hash, rels, folders.get());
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
