#pragma once

#include <QIcon>
#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/instance_target.h"
#include "client/torrent_table_logic.h"
#include "engine/core_interface.h"
#include "i18n/i18n.h"
#include "ui/dialogs/dialog_localization.h"

class QAction;
class QDialog;
class QLabel;
class QMenu;
class QTabWidget;
class QTableView;
class QTimer;
class QSystemTrayIcon;

namespace talvoro {

class Config;
class DownloadManager;
class ExistingData;
class LeftMenu;
class LibraryPage;
class Notifications;
class NotificationsPage;
class SavePaths;
class SearchService;
class SessionKeeper;
class TorrentActions;
class TorrentAdding;
class UpdateController;
class VpnPage;
class SessionStore;
class SpeedPanel;
class Storage;
class TorrentTableModel;
class TorrentControls;
class DetailsPanel;

// The program's one top-level window: owner of the engine, the stores and every widget,
// and the frame that runs the one-second refresh pass. Features live in their own classes;
// this class wires them. Fields keep their designed names so the feature code that shares
// them (actions, session keeper, notifications) reads them directly.
class MainWindow : public QMainWindow, public InstanceTarget, public HasTranslator {
    Q_OBJECT
public:
    MainWindow(Config& config, bool core_enabled, bool debug, std::string core_reason,
               std::unique_ptr<CoreInterface> core_instance);
    ~MainWindow() override;

    // Dialogs parented to the window take their button texts from it.
    const Translator& translator() const override { return _t; }

    // --- frame (timers, close, quit) ---
    void refresh();
    void show_app();
    void _ensure_window_visible() override;
    QDialog* _attach_dialog(QDialog* dialog);
    void _center_on_screen();
    void _update_core_status();
    void _quit_from_tray();
    void _shutdown_core();
    void _log_state();
    void _apply_language();
    void apply_theme(const std::string& theme);
    void toggle_theme();
    void _apply_table_styles();
    void _go_to_active_tab();
    void _go_to_notifications_tab();
    void toggle_search_view();
    void open_settings();

    // --- active table ---
    std::vector<TorrentStatus> _sort_statuses(std::vector<TorrentStatus> statuses);
    void _apply_download_queue(const std::vector<TorrentStatus>& statuses);
    void _update_active_table(const std::vector<TorrentStatus>& statuses);
    bool _check_files_missing(const TorrentStatus& status);
    void _sync_row_selection_styles();
    void _clear_active_selection();
    bool _click_inside_active_table(const QPoint& global_pos) const;
    void _mark_user_selected();

    // --- torrent actions (left menu and the table's right-click menu) ---
    void resume_selected();
    void pause_selected();
    void stop_selected();
    void remove_selected();
    void open_file_selection();
    void open_selected_folder();
    std::vector<int> _selected_rows() const;
    std::vector<std::string> _selected_hashes() const;
    // `pos` in the table's viewport coordinates.
    void _show_active_context_menu(const QPoint& pos);
    void _open_torrent_file(const std::string& info_hash);
    void _open_torrent_folder(const std::string& info_hash);

    // --- calls into other features (wired as they land) ---
    std::string _resolve_display_name(const std::string& name, const std::string& info_hash);
    std::optional<std::string> _resolve_file_path(const std::string& rel_path,
                                                  const std::string& info_hash);
    void _persist_current_session();
    void _restore_session();
    void notify(const std::string& title, const std::string& message);
    void _update_library(const std::vector<TorrentStatus>& statuses);
    void _prompt_file_association();
    void _check_updates(bool force);
    void open_torrent_path(const std::string& path) override;

    // Where each step goes. The constructor points them at the window's features; tests
    // replace single ones. An empty hook makes its step do nothing.
    struct Hooks {
        std::function<std::string(const std::string&, const std::string&)> display_name;
        std::function<std::optional<std::string>(const std::string&, const std::string&)>
            resolve_file_path;
        std::function<void()> persist_session;
        std::function<void()> restore_session;
        std::function<void(const std::string&, const std::string&)> notify;
        std::function<void(const std::vector<TorrentStatus>&)> update_library;
        std::function<void()> prompt_file_association;
        std::function<void(bool)> check_updates;
        std::function<void(const std::string&)> open_torrent_path;
        // Shows the right-click menu and answers the chosen entry (null: none). Default:
        // the menu at the cursor.
        std::function<QAction*(QMenu&)> run_context_menu;
        // Runs the file choice dialog modally; true for OK. Default: exec().
        std::function<bool(QDialog&)> run_file_selection;
    } hooks;

    // Seconds of work per slice of the start-up restore; the event loop runs in between.
    double restore_slice_seconds = 0.03;

    // Seconds since the epoch; tests replace it.
    std::function<double()> clock;

    Config& config;
    Translator _t;
    std::string _lang;
    std::string _theme;
    QIcon _app_icon;
    bool _allow_close = false;
    bool _debug = false;
    std::unique_ptr<SavePaths> save_paths;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<SessionStore> _session_store;
    std::unique_ptr<CoreInterface> _core_owner;
    CoreInterface* core = nullptr;
    bool _core_is_null = false;
    std::string core_error;
    std::unique_ptr<DownloadManager> manager;
    std::unique_ptr<SearchService> search_service;
    UpdateController* updates = nullptr;  // owns the update-check thread
    std::optional<std::string> _last_state_log;

    TorrentTableMemory _table_memory;
    // The session entries (`_session_entries`) and display names live in the keeper.
    std::unique_ptr<SessionKeeper> session_keeper;
    std::unique_ptr<ExistingData> existing_data;
    std::unique_ptr<TorrentAdding> adding;
    std::unique_ptr<TorrentActions> actions;
    std::unique_ptr<TorrentControls> torrent_controls;
    bool _user_selected = false;
    bool _queue_changed = true;  // the last queue step changed a mark
    int _zero_ticks = 0;
    double _last_zero_diag = 0.0;
    double _last_announce = 0.0;
    bool& _suppress_complete_notifications = _table_memory.suppress_complete_notifications;
    std::set<std::string>& _pending_complete_notifications =
        _table_memory.pending_complete_notifications;
    bool _menu_compact = false;

    // Widgets.
    LeftMenu* left_menu = nullptr;
    QTabWidget* tabs = nullptr;
    QWidget* active_tab = nullptr;
    VpnPage* search_tab = nullptr;
    LibraryPage* library_tab = nullptr;
    NotificationsPage* notifications_tab = nullptr;
    Notifications* notifications = nullptr;
    QLabel* core_status_label = nullptr;
    QPointer<QTableView> active_table;
    TorrentTableModel* active_model = nullptr;
    SpeedPanel* speed_panel = nullptr;
    DetailsPanel* details_panel = nullptr;
    QTimer* timer = nullptr;
    QTimer* _session_timer = nullptr;
    QTimer* _debug_timer = nullptr;
    QSystemTrayIcon* tray = nullptr;  // owned by `notifications`

    const std::unordered_map<std::string, int>& row_by_hash() const;

signals:
    // Every message handed to notify(), for the notifications feature and for tests.
    void notified(const QString& title, const QString& message);
    // The start-up restore has added its last torrent.
    void restore_finished();

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* obj, QEvent* event) override;

private:
    void _wire_hooks();
    void _setup_ui();
    QWidget* _build_active_tab();
    double _now() const;
    TableHooks _table_hooks();
    void _release_held_back_completions(const std::vector<TorrentStatus>& statuses);
    void _run_zero_speed_watchdog(const std::vector<TorrentStatus>& statuses);
    void _reassert_user_choices(const std::vector<TorrentStatus>& statuses);
    long long _saved_uploaded_total(const std::string& info_hash) const;
    std::string _hash_at_row(int row) const;
    void _act_from_context_menu(const std::string& key, const std::string& info_hash);
};

}  // namespace talvoro
