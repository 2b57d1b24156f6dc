#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QParallelAnimationGroup>
#include <QScreen>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>

#include "client/details/torrent_controls.h"
#include "client/existing_data.h"
#include "client/save_paths.h"
#include "client/session_keeper.h"
#include "client/torrent_actions.h"
#include "client/torrent_holds.h"
#include "core/config.h"
#include "core/log.h"
#include "core/session_store.h"
#include "core/storage.h"
#include "engine/download_manager.h"
#include "engine/null_core.h"
#include "search/search_service.h"
#include "ui/adding/torrent_adding.h"
#include "ui/details/details_actions.h"
#include "ui/details/details_panel.h"
#include "ui/dialogs/file_assoc_prompt.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/dialogs/update_dialogs.h"
#include "ui/pages/library_page.h"
#include "ui/pages/notifications.h"
#include "ui/pages/vpn_page.h"
#include "ui/shell/icons.h"
#include "ui/shell/left_menu.h"
#include "ui/shell/speed_panel.h"
#include "ui/shell/theme.h"
#include "ui/table/torrent_action_dialogs.h"
#include "ui/table/torrent_table.h"

namespace talvoro {

namespace {

double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (...) {
    }
}

}  // namespace

MainWindow::MainWindow(Config& config_, bool /*core_enabled*/, bool debug, std::string core_reason,
                       std::unique_ptr<CoreInterface> core_instance)
    : clock(wall_seconds), config(config_), _t(config_) {
    _log("MainWindow init start");
    _lang = get_language(config);
    _theme = config.get_string({"ui", "theme"}, "dark");

    std::string title = _t("app_title");
    const std::string version = config.get_string({"app_version"}, "");
    if (!version.empty())
        title += " v" + version;
    setWindowTitle(qs(title));

    guarded([&] {
        _app_icon = _load_app_icon();
        if (!_app_icon.isNull())
            setWindowIcon(_app_icon);
    });

    setAcceptDrops(true);
    resize(1200, 700);
    _center_on_screen();

    _allow_close = false;
    _debug = debug;
    setAttribute(Qt::WA_DeleteOnClose, false);

    save_paths = std::make_unique<SavePaths>(config);
    guarded([&] { save_paths->_ensure_save_path(); });

    storage = std::make_unique<Storage>();
    _session_store = std::make_unique<SessionStore>();

    if (core_instance) {
        _core_owner = std::move(core_instance);
        core_error.clear();
    } else {
        core_error = core_reason;
        if (core_error.empty())
            core_error = _t("core_disabled_flag");
        _core_owner = std::make_unique<NullCore>(core_error);
        _core_is_null = true;
    }
    core = _core_owner.get();

    session_keeper = std::make_unique<SessionKeeper>(*core, *_session_store, *storage, *save_paths,
                                                     _table_memory.choices);
    session_keeper->load();
    existing_data = std::make_unique<ExistingData>(*save_paths, *core, *storage, *session_keeper);
    actions = std::make_unique<TorrentActions>(*core, *session_keeper, *existing_data,
                                               _table_memory.choices, _table_memory.queue,
                                               _table_memory.removed);
    torrent_controls = std::make_unique<TorrentControls>(*core, *session_keeper);

    manager = std::make_unique<DownloadManager>(*core, config);
    search_service = std::make_unique<SearchService>(config, *storage);
    _log("Search service ready");

    adding = std::make_unique<TorrentAdding>(this, *core, config, _t, *save_paths, *existing_data,
                                             *session_keeper, _table_memory.choices);
    adding->ensure_window_visible = [this] { _ensure_window_visible(); };
    adding->attach_dialog = [this](QDialog& dialog) { _attach_dialog(&dialog); };
    adding->notify_added = [this](const std::string& name) {
        if (notifications)
            notifications->_notify_added_torrent(qs(name));
    };
    updates = new UpdateController(this, config, _t, this);

    _table_memory.last_stat_ts = _now();
    _menu_compact = config.get_bool({"ui", "menu_compact"}, false);

    _wire_hooks();
    _setup_ui();
    _log("UI setup done");

    guarded([&] { _apply_language(); });

    tabs->setCurrentWidget(active_tab);

    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &MainWindow::refresh);
    timer->start(1000);
    _session_timer = new QTimer(this);
    connect(_session_timer, &QTimer::timeout, this, &MainWindow::_persist_current_session);
    _session_timer->start(15000);
    _log("Timers setup done");

    notifications->_setup_tray(_app_icon);
    tray = notifications->tray();
    connect(notifications, &Notifications::show_requested, this, &MainWindow::show_app);
    connect(notifications, &Notifications::quit_requested, this, &MainWindow::_quit_from_tray);
    _log("Tray setup done");

    guarded([&] { qApp->installEventFilter(this); });

    if (!_core_is_null) {
        core_status_label->hide();
        QTimer::singleShot(0, this, &MainWindow::_restore_session);
    } else {
        _update_core_status();
    }

    QTimer::singleShot(0, this, &MainWindow::show_app);
    QTimer::singleShot(0, this, &MainWindow::_prompt_file_association);
    QTimer::singleShot(0, this, [this] { _check_updates(true); });

    if (_debug) {
        _debug_timer = new QTimer(this);
        connect(_debug_timer, &QTimer::timeout, this, &MainWindow::_log_state);
        _debug_timer->start(2000);
    }
}

MainWindow::~MainWindow() {
    if (qApp)
        qApp->removeEventFilter(this);
    if (timer)
        timer->stop();
    if (_session_timer)
        _session_timer->stop();
    // The pages hold callbacks into the stores and the engine: they go before those do.
    delete takeCentralWidget();
}

double MainWindow::_now() const {
    return clock ? clock() : wall_seconds();
}

void MainWindow::_setup_ui() {
    auto* central = new QWidget(this);
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    left_menu = new LeftMenu(config, _t, central);
    left_menu->set_action("menu_add", [this] { adding->add_torrent_file(); });
    left_menu->set_action("menu_magnet", [this] { adding->add_magnet(); });
    left_menu->set_action("menu_create", [this] { adding->create_torrent(); });
    left_menu->set_action("menu_resume", [this] { resume_selected(); });
    left_menu->set_action("menu_pause", [this] { pause_selected(); });
    left_menu->set_action("menu_stop", [this] { stop_selected(); });
    left_menu->set_action("menu_remove", [this] { remove_selected(); });
    left_menu->set_action("menu_files", [this] { open_file_selection(); });
    left_menu->set_action("menu_folder", [this] { open_selected_folder(); });
    left_menu->set_action("tab_search", [this] { toggle_search_view(); });
    left_menu->set_action("tab_notifications", [this] { _go_to_notifications_tab(); });
    left_menu->set_action("menu_theme", [this] { toggle_theme(); });
    left_menu->set_action("menu_settings", [this] { open_settings(); });
    row->addWidget(left_menu);

    auto* right = new QWidget(central);
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(12, 12, 12, 12);
    tabs = new QTabWidget(right);
    tabs->tabBar()->hide();
    right_layout->addWidget(tabs);
    row->addWidget(right, 1);

    active_tab = _build_active_tab();
    tabs->addTab(active_tab, qs(_t("tab_active")));
    VpnPageActions vpn;
    vpn.show_torrents = [this] { _go_to_active_tab(); };
    vpn.open_torrent_path = [this](const std::string& path) { open_torrent_path(path); };
    vpn.auto_add_torrent = [this](const std::string& path) { adding->_auto_add_torrent(path); };
    vpn.download_torrent_url = [this](const std::string& url) -> std::optional<std::string> {
        try {
            return adding->_download_torrent_url(url);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    search_tab = new VpnPage(config, std::move(vpn), tabs);
    search_tab->set_theme(_theme);
    tabs->addTab(search_tab, qs(_t("tab_search")));
    library_tab = new LibraryPage(config, _t, _theme, tabs);
    tabs->addTab(library_tab, qs(_t("tab_library")));
    notifications = new Notifications(_t, this, this);
    notifications_tab = notifications->_build_notifications_tab(_theme, tabs);
    tabs->addTab(notifications_tab, qs(_t("tab_notifications")));
    connect(notifications_tab, &NotificationsPage::back_requested, this,
            &MainWindow::_go_to_active_tab);

    setCentralWidget(central);
}

QWidget* MainWindow::_build_active_tab() {
    auto* page = new QWidget(tabs);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);

    core_status_label = new QLabel(page);
    core_status_label->setStyleSheet("color: #ffb74d;");
    core_status_label->setWordWrap(true);
    core_status_label->hide();
    layout->addWidget(core_status_label);

    auto* splitter = new QSplitter(Qt::Vertical, page);
    auto* details_splitter = new QSplitter(Qt::Vertical, splitter);
    active_table = new QTableView(details_splitter);
    active_model = new TorrentTableModel(config, active_table);
    active_model->set_theme(_theme);
    setup_active_table(active_table, active_model, _theme);
    connect(active_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &MainWindow::_sync_row_selection_styles);
    connect(active_table, &QTableView::clicked, this, &MainWindow::_mark_user_selected);
    connect(active_table, &QWidget::customContextMenuRequested, this,
            &MainWindow::_show_active_context_menu);

    details_panel = new DetailsPanel(config, _t, _lang, *core, *torrent_controls, details_splitter);
    keep_details_height(details_splitter, details_panel, config);
    speed_panel = new SpeedPanel(config, _t, core, splitter, _table_memory.last_stat_ts);
    splitter->addWidget(details_splitter);
    splitter->addWidget(speed_panel);
    splitter->setStretchFactor(0, 4);
    splitter->setStretchFactor(1, 1);
    splitter->setHandleWidth(0);
    splitter->setChildrenCollapsible(false);
    splitter->handle(1)->setEnabled(false);
    layout->addWidget(splitter, 1);
    return page;
}

const std::unordered_map<std::string, int>& MainWindow::row_by_hash() const {
    return active_model->row_by_hash();
}

// ---------------------------------------------------------------- refresh pass

void MainWindow::refresh() {
    if (!active_table)
        return;
    try {
        if (manager)
            manager->tick();
        std::vector<TorrentStatus> statuses = core->get_status_snapshot();
        statuses = _sort_statuses(std::move(statuses));
        _apply_download_queue(statuses);
        // Ranks move only when the queue changed a mark; the same keys give the same order.
        if (_queue_changed)
            statuses = _sort_statuses(std::move(statuses));
        if (!statuses.empty())
            _run_zero_speed_watchdog(statuses);
        _reassert_user_choices(statuses);
        _update_active_table(statuses);
        if (library_tab)
            _update_library(statuses);
        if (_suppress_complete_notifications)
            _release_held_back_completions(statuses);
    } catch (const std::exception& e) {
        std::cerr << "Refresh pass failed: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Refresh pass failed" << std::endl;
    }
}

void MainWindow::_run_zero_speed_watchdog(const std::vector<TorrentStatus>& statuses) {
    bool idle = true;
    for (const auto& s : statuses)
        if (s.download_rate > 0 || s.num_peers > 0) {
            idle = false;
            break;
        }
    _zero_ticks = idle ? _zero_ticks + 1 : 0;
    const double now = _now();
    if (_zero_ticks >= 5 && now - _last_zero_diag > 10.0) {
        _last_zero_diag = now;
        if (_debug) {
            try {
                Json snapshot = core->get_debug_snapshot();
                _log("Core zero-speed diag: " + dump_spaced(snapshot));
                Json session = core->get_session_debug();
                _log("Core session debug: " + dump_spaced(session));
            } catch (const std::exception& e) {
                _log(std::string("Core zero-speed diag failed: ") + e.what());
            }
        }
    }
    if (_zero_ticks >= 5 && now - _last_announce > 30.0) {
        _last_announce = now;
        guarded([&] {
            core->force_announce_all();
            if (_debug)
                _log("Core force announce all");
        });
    }
}

void MainWindow::_reassert_user_choices(const std::vector<TorrentStatus>& statuses) {
    for (const auto& s : statuses) {
        const std::string& h = s.info_hash;
        if (_table_memory.choices.stopped(h)) {
            stop_or_pause(*core, h);  // a failed pause abandons the pass
        } else if (_table_memory.choices.paused(h)) {
            guarded([&] { core->pause_torrent(h); });
        }
    }
}

void MainWindow::_release_held_back_completions(const std::vector<TorrentStatus>& statuses) {
    _suppress_complete_notifications = false;
    if (notifications)
        notifications->set_suppress_complete_notifications(false);
    const std::string title = _t("notify_complete_title");
    for (const auto& h : _pending_complete_notifications) {
        guarded([&] {
            std::string name;
            for (const auto& s : statuses)
                if (s.info_hash == h) {
                    name = _resolve_display_name(s.name, h);
                    break;
                }
            notify(title, name);
        });
    }
    _pending_complete_notifications.clear();
}

std::vector<TorrentStatus> MainWindow::_sort_statuses(std::vector<TorrentStatus> statuses) {
    TableHooks h;
    h.display_name = [this](const std::string& name, const std::string& hash) {
        return _resolve_display_name(name, hash);
    };
    return sort_statuses(std::move(statuses), _table_memory, h);
}

void MainWindow::_apply_download_queue(const std::vector<TorrentStatus>& statuses) {
    const size_t marks_before = _table_memory.queue.size();
    const std::vector<QueueCall> calls =
        plan_download_queue(statuses, queue_limit(config), _table_memory);
    _queue_changed = !calls.empty() || _table_memory.queue.size() != marks_before;
    for (const QueueCall& call : calls)
        guarded([&] {
            if (call.resume) {
                core->resume_torrent(call.info_hash);
                session_keeper->reapply_limits(call.info_hash);
            } else
                core->pause_torrent(call.info_hash);
        });
}

TableHooks MainWindow::_table_hooks() {
    TableHooks h;
    h.display_name = [this](const std::string& name, const std::string& hash) {
        return with_move_mark(_resolve_display_name(name, hash), hash, *torrent_controls, _t);
    };
    h.get_files = [this](const std::string& hash) { return core->get_files(hash); };
    if (hooks.resolve_file_path)
        h.resolve_file_path = [this](const std::string& rel, const std::string& hash) {
            return _resolve_file_path(rel, hash);
        };
    h.saved_uploaded = [this](const std::string& hash) { return _saved_uploaded_total(hash); };
    const std::string title = _t("notify_complete_title");
    h.notify_complete = [this, title](const std::string& name) { notify(title, name); };
    return h;
}

void MainWindow::_update_active_table(const std::vector<TorrentStatus>& statuses) {
    const TablePass pass =
        update_table(_table_memory, statuses, _now(), _table_hooks(), active_model->rows());
    if (pass.rebuilt)
        _user_selected = false;
    active_model->apply_pass(pass.rebuilt);
    _sync_row_selection_styles();
    if (speed_panel)
        speed_panel->feed(pass.down_total, pass.up_total, pass.ts);
    _table_memory.last_stat_ts = pass.ts;
}

bool MainWindow::_check_files_missing(const TorrentStatus& status) {
    return check_files_missing(_table_memory, status, _now(), _table_hooks());
}

long long MainWindow::_saved_uploaded_total(const std::string& info_hash) const {
    const Json* entry = session_keeper ? session_keeper->entry(info_hash) : nullptr;
    return entry ? std::max(0LL, entry_int(*entry, "uploaded_total")) : 0;
}

void MainWindow::_sync_row_selection_styles() {
    if (details_panel) {
        const std::vector<std::string> chosen = _selected_hashes();
        details_panel->select(chosen.empty() ? std::string() : chosen.front());
    }
    // The delegate reads selection and missing state at paint time.
    if (active_table)
        active_table->viewport()->update();
}

void MainWindow::_clear_active_selection() {
    if (active_table)
        active_table->clearSelection();
    _user_selected = false;
    _sync_row_selection_styles();
}

void MainWindow::_mark_user_selected() {
    _user_selected = true;
    _sync_row_selection_styles();
}

bool MainWindow::_click_inside_active_table(const QPoint& global_pos) const {
    if (!active_table)
        return false;
    QWidget* viewport = active_table->viewport();
    return viewport->rect().contains(viewport->mapFromGlobal(global_pos));
}

bool MainWindow::eventFilter(QObject* obj, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && _user_selected) {
        auto* press = static_cast<QMouseEvent*>(event);
        // A press reaches the native window before the widget under it; only the widget
        // tells where it landed.
        auto* widget = qobject_cast<QWidget*>(obj);
        // The left menu's buttons act on the selected rows, so pressing them keeps the
        // selection; so does a press on an open popup (the right-click menu), whose action
        // runs after the press.
        const bool keeps = !widget ||
                           (widget->window() && widget->window()->windowType() == Qt::Popup) ||
                           (left_menu && (widget == left_menu || left_menu->isAncestorOf(widget)));
        if (press->button() == Qt::LeftButton && !keeps &&
            !_click_inside_active_table(press->globalPosition().toPoint()))
            _clear_active_selection();
    }
    return QMainWindow::eventFilter(obj, event);
}

// ---------------------------------------------------------------- torrent actions

std::vector<int> MainWindow::_selected_rows() const {
    std::vector<int> rows;
    if (!_user_selected || !active_table || !active_table->selectionModel())
        return rows;
    try {
        for (const QModelIndex& index : active_table->selectionModel()->selectedIndexes())
            rows.push_back(index.row());
    } catch (...) {
        return {};
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

std::string MainWindow::_hash_at_row(int row) const {
    if (!active_model || row < 0 || row >= active_model->rowCount())
        return {};
    return active_model
        ->data(active_model->index(row, TorrentTableModel::Name), TorrentTableModel::InfoHashRole)
        .toString()
        .toStdString();
}

std::vector<std::string> MainWindow::_selected_hashes() const {
    std::vector<std::string> hashes;
    for (int row : _selected_rows()) {
        std::string hash = _hash_at_row(row);
        if (!hash.empty())
            hashes.push_back(std::move(hash));
    }
    return hashes;
}

void MainWindow::resume_selected() {
    for (const std::string& hash : _selected_hashes())
        actions->start(hash);
}

void MainWindow::pause_selected() {
    for (const std::string& hash : _selected_hashes())
        actions->pause(hash);
}

void MainWindow::stop_selected() {
    const std::vector<int> rows = _selected_rows();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const std::string hash = _hash_at_row(*it);
        if (hash.empty())
            continue;
        actions->stop(hash);
        active_model->set_row_state(hash, RowState::stopped, QColor("#9AA0B6"));
    }
}

void MainWindow::remove_selected() {
    const std::vector<int> rows = _selected_rows();
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        const std::string hash = _hash_at_row(*it);
        if (hash.empty())
            continue;
        actions->remove(hash, _now());
        active_model->set_row_state(hash, RowState::removed, QColor("#FF5C5C"));
    }
}

void MainWindow::open_file_selection() {
    const std::vector<std::string> hashes = _selected_hashes();
    if (hashes.empty())
        return;
    talvoro::open_file_selection(*core, hashes.front(), this, _t, hooks.run_file_selection);
}

void MainWindow::open_selected_folder() {
    const std::vector<std::string> hashes = _selected_hashes();
    if (hashes.empty())
        return;
    _open_torrent_folder(hashes.front());
}

void MainWindow::_open_torrent_file(const std::string& info_hash) {
    show_open_result(actions->_open_torrent_file(info_hash), this, _t);
}

void MainWindow::_open_torrent_folder(const std::string& info_hash) {
    show_open_result(actions->_open_torrent_folder(info_hash), this, _t);
}

void MainWindow::_show_active_context_menu(const QPoint& pos) {
    if (!active_table || !active_model)
        return;
    const int row = active_table->rowAt(pos.y());
    if (row < 0)
        return;
    active_table->selectionModel()->select(
        active_model->index(row, 0),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    _user_selected = true;
    _sync_row_selection_styles();
    const std::string hash = _hash_at_row(row);
    if (hash.empty())
        return;

    QMenu menu(this);
    const char* keys[] = {"ctx_stop",         "ctx_pause", "ctx_resume",    "ctx_remove",
                          "ctx_remove_files", nullptr,     "ctx_open_file", "ctx_open_folder"};
    for (const char* key : keys) {
        if (!key) {
            menu.addSeparator();
            continue;
        }
        menu.addAction(qs(_t(key)))->setData(QString::fromLatin1(key));
    }
    add_details_menu_entries(menu, _t, *torrent_controls, hash, details_panel);
    QAction* chosen =
        hooks.run_context_menu ? hooks.run_context_menu(menu) : menu.exec(QCursor::pos());
    if (!chosen)
        return;
    _act_from_context_menu(chosen->data().toString().toStdString(), hash);
}

void MainWindow::_act_from_context_menu(const std::string& key, const std::string& info_hash) {
    // Failures other than a failed stop (which falls back to pause) go on to the
    // application's last-chance handler.
    if (key == "ctx_stop") {
        actions->stop(info_hash);
    } else if (key == "ctx_pause") {
        actions->pause(info_hash);
    } else if (key == "ctx_resume") {
        actions->start(info_hash);
    } else if (key == "ctx_remove" || key == "ctx_remove_files") {
        if (key == "ctx_remove")
            actions->remove(info_hash, _now());
        else
            actions->remove_with_files(info_hash, _now());
        active_model->set_row_state(info_hash, RowState::removed, QColor("#FF5C5C"));
    } else if (key == "ctx_open_file") {
        _open_torrent_file(info_hash);
    } else if (key == "ctx_open_folder") {
        _open_torrent_folder(info_hash);
    } else {
        run_details_menu_entry(key, this, _t, *torrent_controls, info_hash, details_panel);
    }
}

// ---------------------------------------------------------------- frame

void MainWindow::show_app() {
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::_ensure_window_visible() {
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

QDialog* MainWindow::_attach_dialog(QDialog* dialog) {
    if (!dialog)
        return dialog;
    dialog->setParent(this, dialog->windowFlags() | Qt::Dialog);
    dialog->setWindowModality(Qt::WindowModal);
    // Dialogs built before they had a parent could not take their button texts from it.
    for (QDialogButtonBox* buttons : dialog->findChildren<QDialogButtonBox*>())
        _localize_dialog_buttons(buttons, static_cast<QWidget*>(this));
    return dialog;
}

void MainWindow::_center_on_screen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

void MainWindow::_update_core_status() {
    if (!core_status_label)
        return;
    if (!core_error.empty()) {
        core_status_label->setText(qs(_t("core_error", {{"reason", core_error}})));
        core_status_label->show();
    } else {
        core_status_label->hide();
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!_allow_close) {
        _log("Window close intercepted; hiding to tray");
        guarded([&] { _persist_current_session(); });
        hide();
        event->ignore();
        return;
    }
    _log("Window closing (allowed)");
    guarded([&] { _persist_current_session(); });
    _shutdown_core();
    event->accept();
}

void MainWindow::_quit_from_tray() {
    _allow_close = true;
    _shutdown_core();
    if (QCoreApplication::instance())
        QCoreApplication::quit();
    else
        close();
}

void MainWindow::_shutdown_core() {
    guarded([&] { _persist_current_session(); });
    guarded([&] {
        if (updates)
            updates->stop(1500);
    });
    guarded([&] {
        if (!_core_is_null)
            core->shutdown();
    });
    guarded([&] {
        if (timer)
            timer->stop();
    });
}

void MainWindow::_log_state() {
    const QPoint p = pos();
    const std::string state = std::string("Window state: visible=") +
                              (isVisible() ? "True" : "False") +
                              " minimized=" + (isMinimized() ? "True" : "False") +
                              " size=" + std::to_string(width()) + "x" + std::to_string(height()) +
                              " pos=(" + std::to_string(p.x()) + "," + std::to_string(p.y()) + ")";
    if (_last_state_log && *_last_state_log == state)
        return;
    _last_state_log = state;
    _log(state);
}

void MainWindow::_apply_language() {
    guarded([&] { _lang = get_language(config); });
    guarded([&] {
        std::string title = _t("app_title");
        const std::string version = config.get_string({"app_version"}, "");
        if (!version.empty())
            title += " v" + version;
        setWindowTitle(qs(title));
    });
    guarded([&] {
        if (left_menu)
            left_menu->apply_language();  // buttons and the collapse toggle
    });
    guarded([&] {
        const char* keys[] = {"tab_active", "tab_search", "tab_library", "tab_notifications"};
        for (int i = 0; i < 4 && i < tabs->count(); ++i)
            tabs->setTabText(i, qs(_t(keys[i])));
    });
    guarded([&] {
        if (active_model)
            active_model->set_language(_lang);
    });
    guarded([&] {
        if (library_tab)
            library_tab->apply_language();
    });
    guarded([&] {
        if (speed_panel)
            speed_panel->apply_language();
    });
    guarded([&] {
        if (details_panel)
            details_panel->apply_language(_lang);
    });
    guarded([&] {
        // Headers, back button and empty-list text of the notifications page, and the VPN
        // page's texts.
        if (notifications_tab)
            notifications_tab->apply_language();
        if (search_tab)
            search_tab->retranslate();
    });
}

void MainWindow::apply_theme(const std::string& theme) {
    _theme = theme;
    apply_window_theme(*this, theme);
    guarded([&] { _apply_table_styles(); });
    guarded([&] {
        if (search_tab)
            search_tab->set_theme(_theme);
    });
}

void MainWindow::toggle_theme() {
    _theme = talvoro::toggle_theme(config);
    apply_theme(_theme);
}

void MainWindow::_apply_table_styles() {
    if (active_table) {
        active_table->setStyleSheet(table_style(_theme));
        if (active_model)
            active_model->set_theme(_theme);
        if (auto* delegate = qobject_cast<TorrentTableDelegate*>(active_table->itemDelegate()))
            delegate->repolish();
        active_table->viewport()->update();
    }
    if (library_tab)
        library_tab->apply_theme(_theme);
    if (notifications_tab)
        notifications_tab->_apply_notifications_style(_theme);
}

void MainWindow::_go_to_active_tab() {
    tabs->setCurrentWidget(active_tab);
}

void MainWindow::_go_to_notifications_tab() {
    tabs->setCurrentWidget(notifications_tab);
}

// ---------------------------------------------------------------- other features

std::string MainWindow::_resolve_display_name(const std::string& name,
                                              const std::string& info_hash) {
    if (hooks.display_name)
        return hooks.display_name(name, info_hash);
    return name;
}

std::optional<std::string> MainWindow::_resolve_file_path(const std::string& rel_path,
                                                          const std::string& info_hash) {
    if (hooks.resolve_file_path)
        return hooks.resolve_file_path(rel_path, info_hash);
    return std::nullopt;
}

void MainWindow::_persist_current_session() {
    if (hooks.persist_session)
        hooks.persist_session();
}

void MainWindow::_restore_session() {
    if (hooks.restore_session)
        hooks.restore_session();
}

void MainWindow::notify(const std::string& title, const std::string& message) {
    if (_suppress_complete_notifications)
        return;
    emit notified(qs(title), qs(message));
    if (hooks.notify)
        hooks.notify(title, message);
}

void MainWindow::_wire_hooks() {
    hooks.display_name = [this](const std::string& name, const std::string& hash) {
        return session_keeper->_resolve_display_name(name, hash);
    };
    hooks.resolve_file_path = [this](const std::string& rel, const std::string& hash) {
        return existing_data->_resolve_file_path(rel, hash);
    };
    hooks.persist_session = [this] {
        session_keeper->_persist_current_session(&_table_memory.session_uploaded_runtime);
    };
    // In slices, so the window answers input while thousands of torrents come back.
    hooks.restore_session = [this] {
        session_keeper->run_restore_in_slices(
            this, restore_slice_seconds,
            [this](const SessionKeeper::RestoreReport&) { emit restore_finished(); });
    };
    hooks.notify = [this](const std::string& title, const std::string& message) {
        if (notifications)
            notifications->notify(qs(title), qs(message));
    };
    hooks.update_library = [this](const std::vector<TorrentStatus>& statuses) {
        if (library_tab)
            library_tab->_update_library(statuses);
    };
    hooks.prompt_file_association = [this] { talvoro::_prompt_file_association(this, config); };
    hooks.check_updates = [this](bool force) {
        if (updates)
            updates->_check_updates(force);
    };
    hooks.open_torrent_path = [this](const std::string& path) {
        if (adding)
            adding->open_torrent_path(path);
    };
}

void MainWindow::toggle_search_view() {
    guarded([&] {
        tabs->setCurrentWidget(
            tabs->currentWidget() == search_tab ? active_tab : static_cast<QWidget*>(search_tab));
    });
}

void MainWindow::open_settings() {
    _ensure_window_visible();
    SettingsDialogHooks settings_hooks;
    settings_hooks.normalize_save_path = [this](std::string_view path) {
        return save_paths->_normalize_save_path(path);
    };
    settings_hooks.apply_language = [this] { _apply_language(); };
    settings_hooks.apply_speed_graph_visibility = [this] {
        if (speed_panel)
            speed_panel->_apply_speed_graph_visibility();
    };
    open_settings_dialog(this, config, _core_is_null ? nullptr : core, manager.get(),
                         std::move(settings_hooks));
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (accepts_drag(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void MainWindow::dropEvent(QDropEvent* event) {
    guarded([&] { adding->handle_drop(event->mimeData()); });
    event->acceptProposedAction();
}

void MainWindow::_update_library(const std::vector<TorrentStatus>& statuses) {
    if (hooks.update_library)
        hooks.update_library(statuses);
}

void MainWindow::_prompt_file_association() {
    if (hooks.prompt_file_association)
        hooks.prompt_file_association();
}

void MainWindow::_check_updates(bool force) {
    if (hooks.check_updates)
        hooks.check_updates(force);
}

void MainWindow::open_torrent_path(const std::string& path) {
    _ensure_window_visible();
    if (hooks.open_torrent_path)
        hooks.open_torrent_path(path);
}

}  // namespace talvoro
