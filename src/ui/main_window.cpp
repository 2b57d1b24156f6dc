#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QScreen>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <iostream>

#include "client/client.h"
#include "client/details/torrent_controls.h"
#include "client/refresh_pass.h"
#include "client/save_paths.h"
#include "client/session_keeper.h"
#include "core/config.h"
#include "core/log.h"
#include "engine/core_interface.h"
#include "ui/adding/torrent_adding.h"
#include "ui/details/details_actions.h"
#include "ui/details/details_panel.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/dialogs/update_dialogs.h"
#include "ui/pages/library_page.h"
#include "ui/pages/notifications.h"
#include "ui/pages/search_page.h"
#include "ui/pages/vpn_page.h"
#include "ui/shell/icons.h"
#include "ui/shell/left_menu.h"
#include "ui/shell/speed_graph.h"
#include "ui/shell/speed_panel.h"
#include "ui/shell/theme.h"
#include "ui/table/active_table_view.h"
#include "ui/table/torrent_commands.h"
#include "ui/table/torrent_shortcuts.h"
#include "ui/table/torrent_table.h"
#include "ui/window_outlets.h"

namespace talvoro {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Width and height kept free for the window frame. A 1280x720 work area limits the window to
// 1264x672, so the default 1200x700 becomes 1200x672.
constexpr QSize kFrameAllowance(16, 48);
// How soon a pass follows one that took in new torrents.
constexpr int kCatchUpMs = 100;

}  // namespace

MainWindow::MainWindow(Config& config, std::unique_ptr<CoreInterface> engine,
                       std::string engine_error, MainWindowOptions options)
    : _config(config), _t(config) {
    _log("MainWindow init start");
    _lang = get_language(config);
    _theme = config.get_string({"ui", "theme"}, "dark");
    _update_window_title();
    try_logged("Loading the window icon", [&] {
        _app_icon = _load_app_icon();
        if (!_app_icon.isNull())
            setWindowIcon(_app_icon);
    });

    setAcceptDrops(true);
    resize(1200, 700);
    _center_on_screen();
    setAttribute(Qt::WA_DeleteOnClose, false);

    _debug = options.debug;
    _restore_slice_seconds = options.restore_slice_seconds;
    _outlets = options.outlets ? std::move(options.outlets) : std::make_unique<WindowOutlets>();
    _client = std::make_unique<Client>(config, std::move(engine), std::move(engine_error), _debug);
    connect(&_client->pass(), &RefreshPass::notice, this,
            [this](const QString& title, const QString& message) {
                _notify(title.toStdString(), message.toStdString());
            });
    connect(_client.get(), &Client::restore_finished, this, &MainWindow::restore_finished);
    // The last restored rows show at once, not at the next tick, in a turn of their own.
    connect(_client.get(), &Client::restore_finished, this, [this] {
        if (_timer && _timer->isActive()) {
            _timer->start();
            _take_in->start();
        }
    });
    connect(_client.get(), &Client::engine_restarted, this, [this](const QString& reason) {
        _notify(_t("notify_core_restarted_title"),
                _t("notify_core_restarted_text", {{"reason", reason.toStdString()}}));
    });
    connect(_client.get(), &Client::engine_stopped, this, [this] { _update_core_status(); });

    _adding = std::make_unique<TorrentAdding>(this, _client->core(), config, _t,
                                              _client->save_paths(), _client->existing(),
                                              _client->session(), _client->choices());
    _adding->ensure_window_visible = [this] { _ensure_window_visible(); };
    _adding->attach_dialog = [this](QDialog& dialog) { _attach_dialog(&dialog); };
    _adding->notify_added = [this](const std::string& name) {
        if (_notifications)
            _notifications->_notify_added_torrent(qs(name));
    };
    _adding->already_listed = [this](const std::string& hash, const std::string& name) {
        _show_known_torrent(hash, name);
    };
    _adding->queue_holds = [this](const std::string& hash) {
        return hold_new_download(_client->memory(), hash);
    };
    _updates = new UpdateController(this, config, _t, this);

    _setup_ui();
    _log("UI setup done");
    try_logged("Applying the language", [&] { _apply_language(); });
    _tabs->setCurrentWidget(_active_tab);
    if (const std::string& problem = _client->save_folder_problem(); !problem.empty())
        _notify(_t("notify_save_folder_title"),
                _t("notify_save_folder_text",
                   {{"folder", _client->save_paths().configured_save_path()}, {"reason", problem}}));
    install_torrent_shortcuts(*this, *_table,
                              [this](const std::string& action) { _run_shortcut(action); });
    _start(options);
}

// Members are destroyed before the QMainWindow base deletes its child widgets. Leaving the central
// widget to Qt would therefore let the pages outlive _client and _adding, which their callbacks
// use.
MainWindow::~MainWindow() {
    // qApp is null when the application object is already gone; then there is nothing to remove
    // the filter from.
    if (qApp)
        qApp->removeEventFilter(this);
    if (_timer)
        _timer->stop();
    // The pages hold callbacks into the stores and the engine: they go before those do.
    delete takeCentralWidget();
}

// Creates the timers, sets up the tray and queues the start-up work. The zero-delay single shots
// run once the event loop turns, so the constructor returns before the window is shown or the
// first restore slice runs. With the timers option off the pass timers still exist, but _timer is
// not started and the caller runs refresh() itself.
void MainWindow::_start(const MainWindowOptions& options) {
    _timer = new QTimer(this);
    // A pass runs in two turns of the event loop, each started by a zero timer, so that the
    // timers and input that came due while other work ran (a restore slice) go first.
    _take_in = new QTimer(this);
    _rest_of_pass = new QTimer(this);
    // Starting a turn that is already pending only rearms it, so a tick and a catch-up that fall
    // together give one turn, not two.
    for (QTimer* turn : {_take_in, _rest_of_pass}) {
        turn->setSingleShot(true);
        turn->setInterval(0);
    }
    connect(_take_in, &QTimer::timeout, this, &MainWindow::_take_in_changes);
    // A direct refresh() can run between the two turns, so the pass is asked whether it still
    // holds taken-in changes before the second half runs.
    connect(_rest_of_pass, &QTimer::timeout, this, [this] {
        if (_client->pass().taken_in())
            refresh();
    });
    _catch_up = new QTimer(this);
    _catch_up->setSingleShot(true);
    // Both timers only start the first turn, so a catch-up goes through the same two turns as a
    // regular tick. The overload without arguments keeps the zero interval set above.
    for (QTimer* due : {_timer, _catch_up})
        connect(due, &QTimer::timeout, _take_in, qOverload<>(&QTimer::start));
    // Whether _timer is active also serves as the flag for this option: refresh() checks it before
    // a catch-up, and the restore_finished handler before its extra pass.
    if (options.timers) {
        _timer->start(1000);
        _client->start_periodic_save();
    }
    _log("Timers setup done");

    // The lambda is evaluated when asked, so it can be set before the tray icon exists; a missing
    // icon then simply counts as unusable. closeEvent() depends on the answer to choose between
    // hiding and quitting.
    _notifications->set_tray_usable_check([this] {
        return _outlets->tray_available() && _notifications->tray() &&
               _notifications->tray()->isVisible();
    });
    _notifications->_setup_tray(_app_icon);
    connect(_notifications, &Notifications::show_requested, this, &MainWindow::show_app);
    connect(_notifications, &Notifications::quit_requested, this, &MainWindow::_quit_from_tray);
    _log("Tray setup done");

    // Installed on the application rather than on the window, because a press that clears the
    // choice can land on any widget. It comes after _setup_ui(), since the filter uses _left_menu
    // and the table's header.
    qApp->installEventFilter(this);

    // With a real engine the label stays hidden and the restore starts in the event loop, one
    // slice at a time. Without one there is nothing to restore into, and the label shows the
    // client's error text instead.
    if (!_client->core_is_null()) {
        _core_status_label->hide();
        QTimer::singleShot(0, this, [this] { _client->restore_in_slices(_restore_slice_seconds); });
    } else {
        _update_core_status();
    }

    QTimer::singleShot(0, this, &MainWindow::show_app);
    QTimer::singleShot(0, this, &MainWindow::_ask_file_association_when_free);
    QTimer::singleShot(0, this, [this] { _outlets->check_updates(*_updates, true); });

    // The state is polled every two seconds, but _log_state() writes only when it differs from the
    // last line.
    if (_debug) {
        _debug_timer = new QTimer(this);
        connect(_debug_timer, &QTimer::timeout, this, &MainWindow::_log_state);
        _debug_timer->start(2000);
    }
}

// Builds the left menu first and the pages after it, then hands the whole tree to the window. The
// position of each page in _tabs matters, because _apply_language() sets the tab texts by index.
void MainWindow::_setup_ui() {
    auto* central = new QWidget(this);
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    _setup_left_menu(central);
    row->addWidget(_left_menu);

    auto* right = new QWidget(central);
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(12, 12, 12, 12);
    _tabs = new QTabWidget(right);
    _tabs->setObjectName("pages");
    // With the tab bar hidden, _tabs works as a plain stack: the page changes only when code such
    // as _toggle_page() or _go_to_active_tab() sets the current widget.
    _tabs->tabBar()->hide();
    right_layout->addWidget(_tabs);
    row->addWidget(right, 1);

    _active_tab = _build_active_tab();
    _tabs->addTab(_active_tab, qs(_t("tab_active")));
    VpnPageActions vpn;
    vpn.show_torrents = [this] { _go_to_active_tab(); };
    vpn.open_torrent_path = [this](const std::string& path) { open_torrent_path(path); };
    vpn.auto_add_torrent = [this](const std::string& path) { _adding->_auto_add_torrent(path); };
    // A failed download is logged and reaches the page as nullopt, so the page needs no handling
    // of its own for exceptions derived from std::exception.
    vpn.download_torrent_url = [this](const std::string& url) -> std::optional<std::string> {
        try {
            return _adding->_download_torrent_url(url);
        } catch (const std::exception&) {
            log_caught("Torrent download from the VPN page");
            return std::nullopt;
        }
    };
    // _search_tab holds the VpnPage, under the key "tab_search"; the SearchPage is kept in
    // _search_page, under "menu_search".
    _search_tab = new VpnPage(_config, std::move(vpn), _tabs);
    _search_tab->set_theme(_theme);
    _tabs->addTab(_search_tab, qs(_t("tab_search")));
    _library_tab = new LibraryPage(_config, _t, _theme, _tabs);
    _tabs->addTab(_library_tab, qs(_t("tab_library")));
    _notifications = new Notifications(_t, this, this);
    _notifications_tab = _notifications->_build_notifications_tab(_theme, _tabs);
    _tabs->addTab(_notifications_tab, qs(_t("tab_notifications")));
    connect(_notifications_tab, &NotificationsPage::back_requested, this,
            &MainWindow::_go_to_active_tab);
    SearchPageActions search;
    search.show_torrents = [this] { _go_to_active_tab(); };
    search.open_torrent_path = [this](const std::string& path) { open_torrent_path(path); };
    search.error = [this](const QString& text) { _adding->prompts.error(text); };
    _search_page = new SearchPage(_config, _t, _client->search(), std::move(search), _tabs);
    _tabs->addTab(_search_page, qs(_t("menu_search")));

    setCentralWidget(central);
}

// The lambdas read _commands and the page pointers when a button is pressed, not when they are
// registered. At this point those members are still null, because _setup_ui() builds the menu
// before the pages.
void MainWindow::_setup_left_menu(QWidget* parent) {
    _left_menu = new LeftMenu(_config, _t, parent);
    _left_menu->set_action("menu_add", [this] { _adding->add_torrent_file(); });
    _left_menu->set_action("menu_magnet", [this] { _adding->add_magnet(); });
    _left_menu->set_action("menu_create", [this] { _adding->create_torrent(); });
    _left_menu->set_action("menu_resume", [this] { _commands->resume_selected(); });
    _left_menu->set_action("menu_pause", [this] { _commands->pause_selected(); });
    _left_menu->set_action("menu_stop", [this] { _commands->stop_selected(); });
    _left_menu->set_action("menu_remove", [this] { _commands->remove_selected(); });
    _left_menu->set_action("menu_files", [this] { _commands->open_file_selection(); });
    _left_menu->set_action("menu_folder", [this] { _commands->open_selected_folder(); });
    _left_menu->set_action("menu_search", [this] { _toggle_page(_search_page); });
    _left_menu->set_action("tab_search", [this] { _toggle_search_view(); });
    _left_menu->set_action("tab_notifications", [this] { _go_to_notifications_tab(); });
    _left_menu->set_action("menu_theme", [this] { toggle_theme(); });
    _left_menu->set_action("menu_settings", [this] { open_settings(); });
}

QWidget* MainWindow::_build_active_tab() {
    auto* page = new QWidget(_tabs);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);

    _core_status_label = new QLabel(page);
    _core_status_label->setObjectName("core_status");
    _core_status_label->setStyleSheet("color: #ffb74d;");
    _core_status_label->setWordWrap(true);
    _core_status_label->setTextFormat(Qt::PlainText);
    _core_status_label->hide();
    layout->addWidget(_core_status_label);

    auto* splitter = new QSplitter(Qt::Vertical, page);
    auto* details_splitter = new QSplitter(Qt::Vertical, splitter);
    _table = new ActiveTableView(_config, _theme, details_splitter);
    connect(_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &MainWindow::_show_details_of_choice);
    connect(_table, &QTableView::clicked, this, &MainWindow::_show_details_of_choice);
    _details = new DetailsPanel(_config, _t, _lang, _client->core(), _client->controls(),
                                details_splitter);
    keep_details_height(details_splitter, _details, _config);
    _commands =
        std::make_unique<TorrentCommands>(*_client, *_table, *_details, *_outlets, _t, this);
    connect(_table, &ActiveTableView::row_menu_requested, this,
            [this](const std::string& hash) { _commands->show_row_menu(hash); });

    _speed_panel =
        new SpeedPanel(_config, _t, &_client->core(), splitter, _client->memory().last_stat_ts);
    splitter->addWidget(details_splitter);
    splitter->addWidget(_speed_panel);
    splitter->setStretchFactor(0, 4);
    splitter->setStretchFactor(1, 1);
    splitter->setHandleWidth(0);
    splitter->setChildrenCollapsible(false);
    splitter->handle(1)->setEnabled(false);
    layout->addWidget(splitter, 1);
    return page;
}

// ---------------------------------------------------------------- refresh pass

void MainWindow::refresh() {
    if (!_table)
        return;
    // An exception ends this pass before finish() and is logged. It does not leave the timer's
    // slot, so the next tick tries again.
    try {
        RefreshPass& pass = _client->pass();
        // The pass is computed from the rows the table holds now, so it has to run before
        // show_pass() updates them.
        const RefreshPass::Outcome out = pass.run(_table->table_model().rows());
        _table->show_pass(out.table);
        // The engine hands a restore's torrents over in shares: the next one comes soon.
        if (out.joined > 0 && _timer->isActive())
            _catch_up->start(kCatchUpMs);
        // A rebuild can leave another row, or none, first in the choice, so the details panel is
        // pointed at it again.
        if (out.table.rebuilt)
            _show_details_of_choice();
        if (_speed_panel)
            _speed_panel->feed(out.table.down_total, out.table.up_total, out.table.ts);
        // finished_changed decides how much the library does: true makes it collect its rows
        // again, false only renews the path and time.
        if (_library_tab)
            _library_tab->_update_library(pass.statuses(), out.finished_changed);
        // Comes last because statuses() is still read for the library just above.
        pass.finish();
    } catch (const std::exception& e) {
        _log_pass_failure(e);
    }
}

void MainWindow::_take_in_changes() {
    if (!_table)
        return;
    RefreshPass& pass = _client->pass();
    // When taking in fails, the second turn is not started: the pass ends here and the next tick
    // begins with a fresh take_in().
    try {
        pass.take_in();
    } catch (const std::exception& e) {
        _log_pass_failure(e);
        return;
    }
    // With thousands of torrents changing, each half takes tens of milliseconds.
    _rest_of_pass->start();
}

void MainWindow::_log_pass_failure(const std::exception& e) {
    std::cerr << "Refresh pass failed: " << e.what() << std::endl;
    _log(std::string("Refresh pass failed: ") + e.what());
}

void MainWindow::_notify(const std::string& title, const std::string& message) {
    // The signal goes out in any case, while the outlet needs _notifications, which is null until
    // _setup_ui() has created it.
    emit notified(qs(title), qs(message));
    if (_notifications)
        _outlets->notify(*_notifications, title, message);
}

bool MainWindow::eventFilter(QObject* obj, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && _table && _table->user_selected()) {
        auto* press = static_cast<QMouseEvent*>(event);
        // A press reaches the native window before the widget under it; only the widget
        // tells where it landed.
        auto* widget = qobject_cast<QWidget*>(obj);
        // A press that a label or a page of the panel ignores travels on to its parents,
        // which see it at the point it landed on.
        QWidget* landed = widget ? widget->childAt(press->position().toPoint()) : nullptr;
        // The left menu's buttons act on the chosen rows, so pressing them keeps the
        // choice; so does a press on an open popup (the right-click menu), whose action
        // runs after the press, on the header, which sorts the rows, and on the details
        // panel (and its dialogs), which shows the chosen row.
        QWidget* header = _table->horizontalHeader();
        const bool keeps = !widget ||
                           (widget->window() && widget->window()->windowType() == Qt::Popup) ||
                           (widget == _left_menu || _left_menu->isAncestorOf(widget)) ||
                           (widget == header || header->isAncestorOf(widget)) ||
                           _details->holds(landed ? landed : widget);
        if (press->button() == Qt::LeftButton && !keeps &&
            !_table->contains_global(press->globalPosition().toPoint()))
            _table->clear_user_selection();
    }
    return QMainWindow::eventFilter(obj, event);
}

// ---------------------------------------------------------------- torrent actions

std::vector<std::string> MainWindow::_selected_hashes() const {
    // Empty both when nothing is chosen and before _build_active_tab() has created _commands, so
    // callers have one case to handle.
    return _commands ? _commands->selected_hashes() : std::vector<std::string>{};
}

void MainWindow::_run_shortcut(const std::string& action) {
    try_logged("Running the key for " + action, [&] {
        if (action == "menu_add")
            _adding->add_torrent_file();
        else if (action == "menu_magnet")
            _adding->add_magnet();
        // The others are the table's own keys.
        else if (action == "select_all")
            _table->select_all_by_user();
        else if (action == "ctx_remove")
            _commands->remove_selected();
        else if (action == "ctx_remove_files")
            _commands->remove_selected_with_files();
        else if (action == "pause_or_resume")
            _commands->pause_or_resume_selected();
        else if (action == "ctx_open_folder")
            _commands->open_selected_folder();
        else if (action == "ctx_recheck")
            _commands->recheck_selected();
    });
}

void MainWindow::_show_known_torrent(const std::string& info_hash, const std::string& name) {
    _go_to_active_tab();
    _table->select_by_user(info_hash);
    // The name known to the table wins; the one passed in is used only when the lookup gives an
    // empty text.
    std::string shown = _commands->display_name_of(info_hash);
    if (shown.empty())
        shown = name;
    _notify(_t("notify_known_title"), _t("notify_known_text", {{"name", shown}}));
}

void MainWindow::_show_details_of_choice() {
    const std::vector<std::string> chosen = _selected_hashes();
    // The panel follows one torrent: with rows A and B chosen it gets the first hash in the list,
    // and with no choice an empty string.
    _details->select(chosen.empty() ? std::string() : chosen.front());
}

// ---------------------------------------------------------------- frame

void MainWindow::show_app() {
    // Clears the maximized state as well as the minimized one, so the window comes back at its
    // normal size.
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
    showNormal();
    _raise_above_all();
}

// Unlike show_app(), this leaves a maximized window maximized: show() keeps the window state, and
// only a minimized window goes through showNormal().
void MainWindow::_ensure_window_visible() {
    if (isMinimized())
        showNormal();
    else
        show();
    _raise_above_all();
}

void MainWindow::_raise_above_all() {
    raise();
    activateWindow();
    // A dialog waiting for an answer stays in front of the window, window manager or not.
    if (QWidget* modal = QApplication::activeModalWidget()) {
        modal->raise();
        modal->activateWindow();
    }
}

void MainWindow::_ask_file_association_when_free() {
    // One question at a time: an open dialog (the add dialog of a start with a file) is
    // answered first.
    if (QApplication::activeModalWidget()) {
        // Asks again every 300 ms instead of waiting in place, so the event loop stays free to
        // handle the open dialog.
        QTimer::singleShot(300, this, &MainWindow::_ask_file_association_when_free);
        return;
    }
    _outlets->ask_file_association(this, _config);
}

QDialog* MainWindow::_attach_dialog(QDialog* dialog) {
    if (!dialog)
        return dialog;
    // The flags must be passed along: setParent() with a parent alone would turn the dialog into a
    // widget embedded in the window. Changing the parent also hides a widget, so a dialog has to
    // be attached before it is shown.
    dialog->setParent(this, dialog->windowFlags() | Qt::Dialog);
    // Blocks this window while the dialog is open. Qt applies a change of modality only when a
    // widget is shown, another reason to attach first.
    dialog->setWindowModality(Qt::WindowModal);
    // Dialogs built before they had a parent could not take their button texts from it.
    for (QDialogButtonBox* buttons : dialog->findChildren<QDialogButtonBox*>())
        _localize_dialog_buttons(buttons, static_cast<QWidget*>(this));
    return dialog;
}

void MainWindow::_center_on_screen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen there is no area to fit into, and the size and position stay as they are.
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // A smaller screen gets a smaller window; the frame the window manager adds is not known
    // before the window is shown, so room is left for a title bar and borders.
    resize(
        size().boundedTo(area.size() - QSize(kFrameAllowance.width(), kFrameAllowance.height())));
    // Read after the resize, so that the reduced size is the one centred. In a 1920x1040 area
    // starting at 0,0 a 1200x700 window moves to 360,170, as long as no frame has been added yet.
    QRect frame = frameGeometry();
    frame.moveCenter(area.center());
    move(frame.topLeft());
}

void MainWindow::_update_core_status() {
    // The error text alone decides: an empty one hides the label, so the same call serves to show
    // and to clear the message.
    const std::string& error = _client->core_error();
    if (!error.empty()) {
        _core_status_label->setText(qs(_t("core_error", {{"reason", error}})));
        _core_status_label->show();
    } else {
        _core_status_label->hide();
    }
}

void MainWindow::_persist_current_session() {
    _client->save_session();
}

// There are three outcomes: without a usable tray the program quits, with one the session is saved
// and the window hides, and once _allow_close is set the client is shut down and the close
// accepted.
void MainWindow::closeEvent(QCloseEvent* event) {
    // Without a notification area a hidden window could never be brought back.
    if (!_allow_close && !_notifications->tray_usable()) {
        _log("Window closed without a notification area; quitting");
        _quit_from_tray();
        event->accept();
        return;
    }
    if (!_allow_close) {
        _log("Window close intercepted; hiding to tray");
        // The client and the timers keep running behind the hidden window. Ignoring the event
        // afterwards stops Qt from carrying out the close.
        _persist_current_session();
        hide();
        event->ignore();
        return;
    }
    _log("Window closing (allowed)");
    _shutdown();
    event->accept();
}

void MainWindow::_quit_from_tray() {
    emit quitting();
    _allow_close = true;
    _shutdown();
    if (QCoreApplication::instance())
        QCoreApplication::quit();
    else
        close();
}

// One quit can come through here twice, from _quit_from_tray() and again from the close event that
// follows, so steps added here must bear a second run.
void MainWindow::_shutdown() {
    if (_updates)
        try_logged("Stopping the update check", [&] { _updates->stop(1500); });
    _client->shutdown();
    // The zero timers are stopped too, since a turn already pending would otherwise run a pass on
    // the client that was just shut down. The null check covers timers not yet created.
    for (QTimer* pass_timer : {_timer, _take_in, _rest_of_pass, _catch_up})
        if (pass_timer)
            pass_timer->stop();
}

void MainWindow::_log_state() {
    const QPoint p = pos();
    const std::string state = std::string("Window state: visible=") +
                              (isVisible() ? "True" : "False") +
                              " minimized=" + (isMinimized() ? "True" : "False") +
                              " size=" + std::to_string(width()) + "x" + std::to_string(height()) +
                              " pos=(" + std::to_string(p.x()) + "," + std::to_string(p.y()) + ")";
    // The whole line is compared, so a move by one pixel counts as a change while an idle window
    // adds nothing. _last_state_log is empty before the first call, so the first state is always
    // written.
    if (_last_state_log && *_last_state_log == state)
        return;
    _last_state_log = state;
    _log(state);
}

void MainWindow::_update_window_title() {
    std::string title = _t("app_title");
    const std::string version = _config.get_string({"app_version"}, "");
    // A missing or empty version leaves the bare translated title, without a dangling " v".
    if (!version.empty())
        title += " v" + version;
    setWindowTitle(qs(title));
}

// Reads the language from the config again, so a new choice must be stored there before this is
// called. It relabels every page in place and rebuilds no widget.
void MainWindow::_apply_language() {
    _lang = get_language(_config);
    install_qt_translations(_lang);
    _update_window_title();
    _left_menu->apply_language();  // buttons and the collapse toggle
    // Each key stands at the index where _setup_ui() added its page, so adding or moving a page
    // there means changing this list. The search page comes fifth and is not in it; its text is
    // not visible while the tab bar is hidden.
    const char* keys[] = {"tab_active", "tab_search", "tab_library", "tab_notifications"};
    for (int i = 0; i < 4 && i < _tabs->count(); ++i)
        _tabs->setTabText(i, qs(_t(keys[i])));
    _table->table_model().set_language(_lang);
    _client->pass().invalidate();  // names carry translated marks
    _library_tab->apply_language();
    _speed_panel->apply_language();
    // Headers, back button and empty-list text of the notifications page, and the VPN
    // page's texts.
    _notifications_tab->apply_language();
    _search_tab->retranslate();
    _search_page->apply_language();
    _details->apply_language(_lang);
}

// Restyles the window first and then the widgets that take the theme by name. Nothing is written
// to _config here.
void MainWindow::apply_theme(const std::string& theme) {
    _theme = theme;
    apply_window_theme(*this, theme);
    _table->apply_theme(_theme);
    _speed_panel->speed_graph()->set_theme(_theme);
    _library_tab->apply_theme(_theme);
    _notifications_tab->_apply_notifications_style(_theme);
    _search_tab->set_theme(_theme);
    _search_page->apply_theme(_theme);
}

void MainWindow::toggle_theme() {
    // The qualified name selects the free function, whose result is the theme to apply;
    // unqualified, the name would find this member instead.
    apply_theme(talvoro::toggle_theme(_config));
}

void MainWindow::_go_to_active_tab() {
    _tabs->setCurrentWidget(_active_tab);
}

void MainWindow::_go_to_notifications_tab() {
    _tabs->setCurrentWidget(_notifications_tab);
}

// Asking for the page that is already open leads back to the active page: from the library, a
// first press on the search button opens the search page and a second one shows the torrents.
void MainWindow::_toggle_page(QWidget* page) {
    _tabs->setCurrentWidget(_tabs->currentWidget() == page ? _active_tab : page);
}

void MainWindow::_toggle_search_view() {
    _toggle_page(_search_tab);
}

void MainWindow::open_settings() {
    _ensure_window_visible();
    SettingsDialogHooks settings_hooks;
    settings_hooks.normalize_save_path = [this](std::string_view path) {
        return _client->save_paths()._normalize_save_path(path);
    };
    settings_hooks.apply_language = [this] { _apply_language(); };
    settings_hooks.apply_speed_graph_visibility = [this] {
        _speed_panel->_apply_speed_graph_visibility();
    };
    settings_hooks.apply_row_height = [this] { apply_row_height(*_table, _config); };
    open_settings_dialog(this, _config, _client->core_is_null() ? nullptr : &_client->core(),
                         &_client->manager(), std::move(settings_hooks));
}

// Qt sends no drop for a drag that was ignored here, so dropEvent() deals only with data that
// passed this test.
void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (accepts_drag(event->mimeData()))
        event->acceptProposedAction();
    else
        event->ignore();
}

void MainWindow::dropEvent(QDropEvent* event) {
    try_logged("Adding dropped torrents", [&] { _adding->handle_drop(event->mimeData()); });
    // The drop is accepted without asking whether handle_drop() found a torrent in it.
    event->acceptProposedAction();
}

void MainWindow::open_torrent_path(const std::string& path) {
    // The window comes up first, so that a dialog opened while adding has a visible parent.
    _ensure_window_visible();
    _adding->open_torrent_path(path);
}

void MainWindow::open_torrent_paths(const std::vector<std::string>& paths) {
    _ensure_window_visible();
    _adding->open_torrent_paths(paths);
}

}  // namespace talvoro
