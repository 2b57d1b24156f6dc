#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "client/details/details_refresher.h"

class QTabWidget;
class QTimer;

namespace talvoro {

class Config;
class CoreInterface;
class TorrentControls;
class OverviewTab;
class FilesTab;
class TrackersTab;
class PeersTab;
class PiecesTab;
class SpeedTab;

// The details of the selected torrent under the table, one tab per aspect. It asks the
// engine only while it is shown, only for the tab in view, at most once a second, on its
// own timer: the window's refresh pass does no work for it. Hidden when no torrent is
// selected or when the user switched it off (ui.show_details). The chosen tab is kept in
// ui.details_tab.
class DetailsPanel : public QWidget {
    Q_OBJECT
public:
    DetailsPanel(Config& config, const Translator& t, std::string lang, CoreInterface& core,
                 TorrentControls& controls, QWidget* parent = nullptr);
    ~DetailsPanel() override;

    // An empty hash hides the panel.
    void select(const std::string& info_hash);
    const std::string& selected() const { return _refresher.selected(); }
    void set_switched_on(bool on);
    // Texts and units in the configured language, after a switch.
    void apply_language(const std::string& lang);
    bool switched_on() const { return _switched_on; }
    // Whether a press on `widget` is meant for the panel: the panel itself, a dialog opened
    // from it, or the handle that sets its height. Such a press keeps the table's choice.
    bool holds(const QWidget* widget) const;

    // One refresh now if one is due (the timer calls it every second).
    void refresh_now();
    DetailsRefresher& refresher() { return _refresher; }
    QTabWidget* tabs() const { return _tabs; }

    // Seconds since the epoch; tests replace it.
    std::function<double()> clock;

signals:
    // A move of the torrent's data ended; `error` is empty when it arrived.
    void move_finished(const QString& info_hash, const QString& error);

private:
    void _update_visibility();
    void _show_tab_data();
    void _poll_moves();

    Config& _config;
    const Translator& _t;
    TorrentControls& _controls;
    DetailsRefresher _refresher;
    bool _switched_on = true;
    QTabWidget* _tabs = nullptr;
    QTimer* _timer = nullptr;
    OverviewTab* _overview = nullptr;
    FilesTab* _files = nullptr;
    TrackersTab* _trackers = nullptr;
    PeersTab* _peers = nullptr;
    PiecesTab* _pieces = nullptr;
    SpeedTab* _speed = nullptr;
};

}  // namespace talvoro
