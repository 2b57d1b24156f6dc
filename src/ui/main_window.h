#pragma once

#include <QIcon>
#include <QMainWindow>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/instance_target.h"
#include "i18n/i18n.h"
#include "ui/dialogs/dialog_localization.h"
#include "ui/window_outlets.h"

class QLabel;
class QTabWidget;
class QTimer;

namespace talvoro {

class ActiveTableView;
class DetailsPanel;
class Client;
class Config;
class CoreInterface;
class LeftMenu;
class LibraryPage;
class Notifications;
class SearchPage;
class NotificationsPage;
class SpeedPanel;
class TorrentAdding;
class TorrentCommands;
class UpdateController;
class VpnPage;

struct MainWindowOptions {
    bool debug = false;
    // The one-second refresh and the periodic save; tests run passes by hand.
    bool timers = true;
    // Seconds of work per slice of the start-up restore; the event loop runs in between.
    double restore_slice_seconds = 0.03;
    // Null: the desktop's own menus, dialogs, messages and the real update check.
    std::unique_ptr<WindowOutlets> outlets;
};

// The program's one top-level window: it builds the widgets, wires them to the client
// layer (which owns the engine, the stores and every rule) and runs the refresh pass.
class MainWindow : public QMainWindow, public InstanceTarget, public HasTranslator {
    Q_OBJECT
public:
    // Without an engine (`engine` null) the client runs a null engine with `engine_error`.
    MainWindow(Config& config, std::unique_ptr<CoreInterface> engine, std::string engine_error,
               MainWindowOptions options = {});
    ~MainWindow() override;

    // Dialogs parented to the window take their button texts from it.
    const Translator& translator() const override { return _t; }
    Client& client() { return *_client; }
    TorrentAdding& adding() { return *_adding; }

    // A whole refresh pass at once.
    void refresh();
    void show_app();
    void _ensure_window_visible() override;
    void open_torrent_path(const std::string& path) override;
    void open_torrent_paths(const std::vector<std::string>& paths) override;
    // The tray's Quit: the one orderly shutdown, then the event loop ends.
    void _quit_from_tray();
    void _persist_current_session();
    void _apply_language();
    void apply_theme(const std::string& theme);
    void toggle_theme();
    const std::string& theme() const { return _theme; }
    void open_settings();
    // One "Window state: ..." line in the log when it differs from the last one.
    void _log_state();

    // The rows the user chose, which the left menu's actions act on.
    std::vector<std::string> _selected_hashes() const;

signals:
    // Every message the window shows, for the notifications feature and for tests.
    void notified(const QString& title, const QString& message);
    // The start-up restore has added its last torrent.
    void restore_finished();
    // The orderly quit begins; nothing new should reach the window from now on.
    void quitting();

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* obj, QEvent* event) override;

private:
    void _setup_ui();
    void _setup_left_menu(QWidget* parent);
    QWidget* _build_active_tab();
    void _start(const MainWindowOptions& options);
    void _take_in_changes();
    void _log_pass_failure(const std::exception& e);
    void _notify(const std::string& title, const std::string& message);
    void _update_window_title();
    void _center_on_screen();
    void _update_core_status();
    void _raise_above_all();
    void _ask_file_association_when_free();
    void _shutdown();
    void _go_to_active_tab();
    void _go_to_notifications_tab();
    void _toggle_search_view();
    void _toggle_page(QWidget* page);
    void _show_details_of_choice();
    void _run_shortcut(const std::string& action);
    void _show_known_torrent(const std::string& info_hash, const std::string& name);
    QDialog* _attach_dialog(QDialog* dialog);

    Config& _config;
    Translator _t;
    std::string _lang;
    std::string _theme;
    QIcon _app_icon;
    bool _allow_close = false;
    bool _debug = false;
    double _restore_slice_seconds = 0.03;
    std::optional<std::string> _last_state_log;
    std::unique_ptr<WindowOutlets> _outlets;
    std::unique_ptr<Client> _client;
    std::unique_ptr<TorrentAdding> _adding;
    std::unique_ptr<TorrentCommands> _commands;
    UpdateController* _updates = nullptr;  // owns the update-check thread

    LeftMenu* _left_menu = nullptr;
    QTabWidget* _tabs = nullptr;
    QWidget* _active_tab = nullptr;
    VpnPage* _search_tab = nullptr;
    SearchPage* _search_page = nullptr;
    LibraryPage* _library_tab = nullptr;
    NotificationsPage* _notifications_tab = nullptr;
    Notifications* _notifications = nullptr;
    QLabel* _core_status_label = nullptr;
    ActiveTableView* _table = nullptr;
    DetailsPanel* _details = nullptr;
    SpeedPanel* _speed_panel = nullptr;
    QTimer* _timer = nullptr;
    QTimer* _debug_timer = nullptr;
    QTimer* _take_in = nullptr;       // the first half of a pass the timers start
    QTimer* _rest_of_pass = nullptr;  // and its second half
    QTimer* _catch_up = nullptr;      // a pass soon after one that took in new torrents
};

}  // namespace talvoro
