#pragma once

#include <QObject>
#include <functional>
#include <string>
#include <vector>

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
// engine snapshot, the sort, the download queue, the zero-speed watchdog, the re-assertion
// of the user's holds and the table rows. The window draws the result and then calls
// finish(), which releases the completion notices held back until a whole pass went
// through.
class RefreshPass : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<double()>;

    // `memory` must outlive the pass.
    RefreshPass(CoreInterface& core, Config& config, SessionKeeper& session, ExistingData& existing,
                TorrentControls& controls, TorrentTableMemory& memory, DownloadManager* manager,
                bool debug);

    struct Outcome {
        std::vector<TorrentStatus> statuses;  // sorted as the table shows them
        TablePass table;
    };
    // `rows` are the table's rows, rewritten in place. Engine failures reach the caller.
    Outcome run(std::vector<RowData>& rows);
    void finish(const std::vector<TorrentStatus>& statuses);

    TorrentTableMemory& memory() { return _memory; }
    const TorrentTableMemory& memory() const { return _memory; }
    UserChoices& choices() { return _memory.choices; }
    const UserChoices& choices() const { return _memory.choices; }
    bool completions_held_back() const { return _memory.suppress_complete_notifications; }

    void set_core(CoreInterface& core);
    void set_clock(Clock clock) { _clock = std::move(clock); }
    double now() const;

signals:
    void notice(const QString& title, const QString& message);

private:
    TableHooks _table_hooks();
    std::vector<TorrentStatus> _sort(std::vector<TorrentStatus> statuses);
    bool _apply_download_queue(const std::vector<TorrentStatus>& statuses);
    void _reassert_user_choices(const std::vector<TorrentStatus>& statuses);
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
};

}  // namespace talvoro
