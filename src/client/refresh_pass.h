#pragma once

#include <QObject>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/sorted_statuses.h"
#include "client/torrent_table_logic.h"
#include "client/zero_speed_watchdog.h"
#include "engine/records.h"
#include "i18n/i18n.h"

namespace talvoro {

class Config;
class CoreInterface;
class DownloadManager;
class ExistingData;
class SessionKeeper;
class TorrentControls;

// The steps of the one-second pass that draw nothing, in order: the scheduler tick, the
// engine's changes, the sort, the download queue, the zero-speed watchdog, the re-assertion
// of the user's holds and the table rows. A pass visits only the torrents that changed in
// the engine or in the user's and the queue's marks, the rows that show a rate, and a
// bounded share of the finished torrents whose files it probes. The window draws the result
// and then calls finish(), which releases the completion notices held back until a whole
// pass went through.
class RefreshPass : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<double()>;

    // `memory` must outlive the pass.
    RefreshPass(CoreInterface& core, Config& config, SessionKeeper& session, ExistingData& existing,
                TorrentControls& controls, TorrentTableMemory& memory, DownloadManager* manager,
                bool debug);

    struct Outcome {
        TablePass table;
        // The torrents with all their data, their names, sizes or order changed.
        bool finished_changed = false;
        // Torrents that joined the table: during a restore more follow at once.
        size_t joined = 0;
    };
    // The engine's changes, taken into the kept records: the first half of a pass. The window
    // runs the rest in a later turn of its event loop, so that input is answered in between;
    // run() takes in itself when nothing was taken in. Engine failures reach the caller.
    void take_in();
    bool taken_in() const { return _taken.has_value(); }
    // `rows` are the table's rows, rewritten in place. Engine failures reach the caller.
    Outcome run(std::vector<RowData>& rows);
    void finish();
    // The engine's records as the table shows them, in the default order.
    const std::vector<TorrentStatus>& statuses() const { return _statuses.sorted(); }
    // The next pass rewrites every row, for a change no record shows (the language, say),
    // or asks the engine for everything after it was replaced.
    void invalidate() { _invalidated = true; }

    TorrentTableMemory& memory() { return _memory; }
    const TorrentTableMemory& memory() const { return _memory; }
    UserChoices& choices() { return _memory.choices; }
    const UserChoices& choices() const { return _memory.choices; }
    bool completions_held_back() const { return _memory.suppress_complete_notifications; }

    void set_clock(Clock clock) { _clock = std::move(clock); }
    double now() const;

signals:
    void notice(const QString& title, const QString& message);

private:
    using HashSet = std::unordered_set<std::string>;

    struct Taken {
        SortedStatuses::Applied applied;
        bool everything = false;
    };

    Outcome _run(std::vector<RowData>& rows, SortedStatuses::Applied applied, bool everything);
    void _failed();
    TableHooks _table_hooks();
    SortKey _sort_key(const TorrentStatus& status);
    bool _take_mark_changes(HashSet& touched);
    void _take_saved_uploaded_changes(HashSet& touched);
    bool _apply_download_queue(const std::vector<TorrentStatus>& statuses);
    void _pace_joining(StatusChanges& changes);
    void _note_activity(const SortedStatuses::Applied& applied);
    void _reassert_user_choices(const HashSet& touched);
    void _sweep_missing(HashSet& touched, const TableHooks& hooks, double now);
    void _keep_live_rows(const TablePass& pass, const std::vector<RowData>& rows);
    std::string _display_name(const std::string& name, const std::string& info_hash);

    CoreInterface* _core;
    Config& _config;
    Translator _t;
    SessionKeeper& _session;
    ExistingData& _existing;
    TorrentControls& _controls;
    DownloadManager* _manager;
    ZeroSpeedWatchdog _watchdog;
    TorrentTableMemory& _memory;
    Clock _clock;
    SortedStatuses _statuses;
    long long _since = 0;
    std::optional<Taken> _taken;
    bool _invalidated = true;
    bool _rows_behind = false;
    int _planned_limit = -1;
    bool _stall_ended = false;  // a stalled download moved again since the last plan
    HashSet _live;         // rows that show a rate or a move: they change every pass
    HashSet _moving;       // torrents fetching or with peers, for the watchdog
    HashSet _disagreeing;  // held torrents the engine ran at the last look
    size_t _sweep_at = 0;
    // Records of torrents new to the table that wait for a later pass: a restore's
    // thousands join a share at a time.
    std::vector<TorrentStatus> _joining;
};

}  // namespace talvoro
