/*
 * Drives the main window over a scripted engine, from clicks, keys and menus down to the engine
 * calls and the session file. A test sets the engine's statuses, runs a pass that moves the clock
 * and refreshes the window, and then reads the table, the recorded calls or the stored entries.
 * Menus, dialogs and prompts are answered by callbacks, so that no test waits for a person.
 * Start-up work such as the session restore runs from the event loop, so tests that depend on it
 * wait for it and clear the recorded calls before they count.
 */
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QTableView>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "client/details/torrent_controls.h"
#include "client/refresh_pass.h"
#include "client/session_keeper.h"
#include "client/user_choices.h"
#include "core/atomic_file.h"
#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/session_store.h"
#include "message_box_catcher.h"
#include "platform/platform.h"
#include "support/test_core.h"
#include "support/test_home.h"
#include "support/window_answers.h"
#include "support/window_driver.h"
#include "ui/adding/file_selection_dialog.h"
#include "ui/adding/torrent_adding.h"
#include "ui/details/details_panel.h"
#include "ui/main_window.h"
#include "ui/pages/search_page.h"
#include "ui/pages/vpn_page.h"
#include "ui/shell/left_menu.h"
#include "ui/shell/speed_panel.h"
#include "ui/table/active_table_view.h"
#include "ui/table/torrent_table.h"

using namespace talvoro;
using talvoro::testing::click_header;
using talvoro::testing::click_row;
using talvoro::testing::click_torrent;
using talvoro::testing::hash_for;
using talvoro::testing::make_status;
using talvoro::testing::press_key;
using talvoro::testing::TestCore;
using talvoro::testing::torrent_table;
using talvoro::testing::window_click;

namespace fs = std::filesystem;

namespace {

// A window over a scripted engine whose passes are driven by hand on a clock of our own.
using talvoro::testing::AnsweringOutlets;
using talvoro::testing::Answers;

// Owns the config, the answers and the window, and keeps a way into the engine after the window
// has taken it. Its lambdas capture this and messages refers into answers, so an instance has to
// stay where it was built.
struct Harness {
    Config config;
    // Borrowed: the engine is owned by the window from the end of the constructor on. Null when
    // the harness was made without a core, so those tests must not touch it.
    TestCore* core = nullptr;
    Answers answers;
    QStringList& messages = answers.messages;
    std::unique_ptr<MainWindow> window;
    // The client's time in seconds. Only pass() or a test moves it, which makes intervals such as
    // 15 or 30 seconds exact and instant.
    double now = 0.0;
    // Counts restore_finished signals. Tests wait for 1 and also use it to show that the restore
    // is not run twice.
    int restores = 0;

    // The overrides are merged over the defaults. Without a core the window gets a null engine.
    // The slice length bounds the work of one restore step, and with timers off passes come only
    // from pass(), so the recorded calls stay predictable.
    explicit Harness(Json overrides = Json::object(), bool with_core = true,
                     double restore_slice_seconds = 0.03, bool timers = false) {
        Json tree = default_config();
        tree["ui"]["language"] = "en";
        tree["save_path"] =
            (fs::path(talvoro::testing::test_home().toStdString()) / "Downloads").string();
        // Merged last so that a test's values win, and key by key: {"queue": {"max_active": 3}}
        // changes that one limit and keeps the other defaults.
        _deep_merge(tree, overrides);
        config.replace(tree);
        std::unique_ptr<CoreInterface> engine;
        if (with_core) {
            auto test_core = std::make_unique<TestCore>();
            // The pointer is taken before the move: afterwards test_core is empty, and engine
            // knows the object only through its interface.
            core = test_core.get();
            engine = std::move(test_core);
        }
        MainWindowOptions options;
        options.timers = timers;
        options.restore_slice_seconds = restore_slice_seconds;
        options.outlets = std::make_unique<AnsweringOutlets>(answers);
        window = std::make_unique<MainWindow>(config, std::move(engine), std::string(),
                                              std::move(options));
        MainWindow& w = *window;
        // Reads the client's own time first and only then puts the test clock in its place, so
        // time does not jump back for anything noted while the window was being built.
        now = w.client().now();
        w.client().set_clock([this] { return now; });
        QObject::connect(&w, &MainWindow::restore_finished, [this] { ++restores; });
    }

    // One refresh, by default one second after the last. The clock moves first, so the refresh
    // already sees the new time; pass(16) stands for sixteen quiet seconds followed by a single
    // pass.
    void pass(double step = 1.0) {
        now += step;
        window->refresh();
    }
    TorrentTableModel& model() { return table().table_model(); }
    ActiveTableView& table() { return *window->findChild<ActiveTableView*>("active_table"); }
    LeftMenu& left_menu() { return *window->findChild<LeftMenu*>(); }
    // The text a user would read in a cell. Rows move when the order changes, so look the row up
    // with row_of just before reading instead of keeping an old number.
    QString cell(int row, int column) {
        return model().data(model().index(row, column), Qt::DisplayRole).toString();
    }
    int row_of(const std::string& name) { return model().row_of(hash_for(name)); }
    QString state_of(const std::string& name) {
        return cell(row_of(name), TorrentTableModel::State);
    }
};

// The centre of the row's first cell in viewport coordinates, which is what mouse events sent to
// the viewport expect.
QPoint centre_of_row(QTableView* table, int row) {
    return table->visualRect(table->model()->index(row, 0)).center();
}

// Sends the context menu event itself instead of a right button press. sendEvent returns after the
// event has been handled, so by then the menu has been answered and its action has run.
void right_click_row(MainWindow& w, int row) {
    QWidget* viewport = torrent_table(w).viewport();
    const QPoint pos = centre_of_row(&torrent_table(w), row);
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, viewport->mapToGlobal(pos));
    QApplication::sendEvent(viewport, &event);
}

// A link with nothing but the hash: no name and no tracker. A name shown for such a torrent has to
// come from elsewhere.
std::string magnet_for(const std::string& hash) {
    return "magnet:?xt=urn:btih:" + hash;
}

// Three downloads with session entries, shown and passed once: "a" paused by the user,
// "c" stopped by the user, "b" running.
struct ActionsFixture : Harness {
    std::string a = hash_for("a"), b = hash_for("b"), c = hash_for("c");
    // The steps depend on each other: the entries must exist before the choices are written into
    // them, and the pass must see the choices to show the states. The window is shown last, and
    // the restore is awaited because it would otherwise act in the middle of a test.
    ActionsFixture() {
        MainWindow& w = *window;
        for (const char* name : {"a", "b", "c"}) {
            core->statuses.push_back(make_status(name));
            w.client().session()._remember_torrent(hash_for(name), {}, magnet_for(hash_for(name)));
        }
        // Setting a choice changes only the memory of the running client; the
        // _update_session_state calls below carry the flags into the session entries.
        w.client().choices().pause(a);
        w.client().choices().stop(c);
        w.client().session()._update_session_state(a);
        w.client().session()._update_session_state(c);
        pass();
        w.show();
        if (!QTest::qWaitForWindowExposed(&w))
            qWarning("window not exposed");
        // The start-up restore re-applies the same entries; what follows starts after it.
        if (!QTest::qWaitFor([this] { return restores == 1; }))
            qWarning("restore did not finish");
        // Whatever the set-up and the restore asked of the engine is forgotten, so a test can
        // compare its calls from zero.
        core->clear_calls();
    }
    // Null when the session has no entry for the hash, which is how the tests recognise a removed
    // torrent.
    const Json* entry(const std::string& hash) { return window->client().session().entry(hash); }
    QColor state_color(const std::string& hash) {
        return model()
            .data(model().index(model().row_of(hash), TorrentTableModel::State), Qt::ForegroundRole)
            .value<QColor>();
    }
    QString state(const std::string& hash) {
        return cell(model().row_of(hash), TorrentTableModel::State);
    }
    // Sorted, so that a comparison does not depend on the order in which the rows were clicked.
    std::vector<int> selected_rows() {
        std::vector<int> rows;
        for (const QModelIndex& i : table().selectionModel()->selectedRows())
            rows.push_back(i.row());
        std::sort(rows.begin(), rows.end());
        return rows;
    }
};

// A null point means the centre of the target. QPoint(0, 0) is null too, so the top left corner
// cannot be asked for with this helper.
void left_press(QWidget* target, QPoint pos = {}) {
    if (pos.isNull())
        pos = target->rect().center();
    QTest::mousePress(target, Qt::LeftButton, {}, pos);
    QTest::mouseRelease(target, Qt::LeftButton, {}, pos);
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    // The engine lists the torrents from e to a, yet a, b and c keep the three places and d and e
    // are paused, in that order. Places therefore do not follow the engine's order.
    void queue_makes_torrents_beyond_the_limit_wait() {
        Harness h(Json::parse(R"({"queue": {"max_active": 3}})"));
        for (const char* name : {"e", "d", "c", "b", "a"}) {
            auto s = make_status(name);
            s.download_rate = 2048;
            s.num_peers = 1;
            h.core->statuses.push_back(s);
        }
        h.pass();
        QCOMPARE(h.core->hashes_of("pause_torrent"),
                 (std::vector<std::string>{hash_for("d"), hash_for("e")}));
        for (const char* name : {"a", "b", "c"})
            QCOMPARE(h.state_of(name), QString("Downloading"));
        for (const char* name : {"d", "e"}) {
            QCOMPARE(h.state_of(name), QString("Waiting"));
            // The scripted status still reports 2048 bytes a second; a waiting row shows zero all
            // the same.
            QCOMPARE(h.cell(h.row_of(name), TorrentTableModel::Down), QString("0 KB/s"));
        }
        // With nothing changed, another pass must not repeat the pauses or wake a waiting torrent.
        h.core->clear_calls();
        h.pass();
        QCOMPARE(h.core->count("pause_torrent") + h.core->count("resume_torrent"), 0);

        // A finished torrent gives its place back: a, c and the resumed d are now the three active
        // ones, b seeds beside them and e goes on waiting.
        h.core->status(hash_for("b")).progress = 1.0;
        h.pass();
        QCOMPARE(h.core->hashes_of("resume_torrent"), (std::vector<std::string>{hash_for("d")}));
        QCOMPARE(h.state_of("b"), QString("Seeding"));
        QCOMPARE(h.state_of("d"), QString("Downloading"));
        QCOMPARE(h.state_of("e"), QString("Waiting"));
    }

    // Passes come soon after one in which torrents joined the table, until all have; an idle
    // window then runs one a second.
    void passes_follow_quickly_only_while_torrents_join() {
        // The last argument turns the real timers on, so here the window runs its own passes and
        // the test only watches how often the engine is asked.
        Harness h(Json::object(), true, 0.03, true);
        QTRY_COMPARE(h.restores, 1);
        for (int i = 0; i < 4500; ++i)
            h.core->statuses.push_back(make_status("t" + std::to_string(i)));
        h.core->clear_calls();
        // All the rows have to arrive within 2.5 seconds and, as the next check shows, over at
        // least three polls. They join in shares, and the passes between shares must come faster
        // than the idle rhythm.
        QTRY_COMPARE_WITH_TIMEOUT(h.model().rowCount(), 4500, 2500);
        QVERIFY(h.core->count("get_status_changes") >= 3);
        QTest::qWait(300);  // the pass after the last share
        h.core->clear_calls();
        QTest::qWait(2500);
        // At one pass a second, 2.5 seconds hold two or three polls. A window still in its quick
        // rhythm would make many more.
        QVERIFY(h.core->count("get_status_changes") <= 3);
    }

    // "ready" is complete when first seen and so is not news. "film" goes from 0.5 to 1.0 between
    // two passes and is announced by the first pass that sees it; the pass after that stays
    // silent.
    void completion_reported_once_after_downloading() {
        Harness h;
        QSignalSpy spy(h.window.get(), &MainWindow::notified);
        h.core->statuses = {make_status("ready", 1.0), make_status("film", 0.5)};
        h.pass();
        h.pass();
        QCOMPARE(spy.count(), 0);
        h.core->status(hash_for("film")).progress = 1.0;
        h.pass();
        h.pass();
        QCOMPARE(spy.count(), 1);
        // The second argument of the signal carries the torrent's name.
        QCOMPARE(spy.at(0).at(1).toString(), QString("film"));
    }

    // Two conditions have to hold together: five idle passes in a row, and 30 seconds since the
    // last announcement. Each part below satisfies one of them while the other is still missing.
    void watchdog_announces_after_five_idle_passes_at_most_every_30s() {
        Harness h;
        h.core->statuses = {make_status("idle1"), make_status("idle2")};
        for (int i = 0; i < 4; ++i)
            h.pass();
        QCOMPARE(h.core->count("force_announce_all"), 0);
        // An empty snapshot neither counts nor resets.
        auto saved = h.core->statuses;
        h.core->statuses.clear();
        h.pass();
        h.core->statuses = saved;
        QCOMPARE(h.core->count("force_announce_all"), 0);
        // The fifth pass that counts. The four before the empty snapshot are still remembered, so
        // this one announces.
        h.pass();
        QCOMPARE(h.core->count("force_announce_all"), 1);
        // These passes are idle too, but they reach only 29 seconds after the announcement. The
        // step of 1.5 that follows makes it 30.5, and the second one goes out.
        for (int i = 0; i < 29; ++i)
            h.pass();
        QCOMPARE(h.core->count("force_announce_all"), 1);
        h.pass(1.5);
        QCOMPARE(h.core->count("force_announce_all"), 2);
        // One pass with a peer starts the count again.
        h.core->status(hash_for("idle1")).num_peers = 1;
        h.pass(40);
        h.core->status(hash_for("idle1")).num_peers = 0;
        // Forty seconds with the peer and forty more here are far beyond the 30 second gap, so it
        // is only the count, four instead of five, that holds the announcement back.
        for (int i = 0; i < 4; ++i)
            h.pass(10);
        QCOMPARE(h.core->count("force_announce_all"), 2);
        h.pass();
        QCOMPARE(h.core->count("force_announce_all"), 3);
    }

    // The scripted engine goes on reporting "p" and "s" as not paused until the test sets the flag
    // by hand, so every pass until then finds them out of step with the user's choice and sends
    // the command again.
    void user_pauses_and_stops_are_reasserted_every_pass() {
        Harness h;
        h.core->statuses = {make_status("p"), make_status("s"), make_status("run")};
        h.window->client().choices().pause(hash_for("p"));
        h.window->client().choices().stop(hash_for("s"));
        h.pass();
        h.pass();
        QCOMPARE(h.core->hashes_of("pause_torrent"),
                 (std::vector<std::string>{hash_for("p"), hash_for("p")}));
        QCOMPARE(h.core->hashes_of("stop_torrent"),
                 (std::vector<std::string>{hash_for("s"), hash_for("s")}));
        QCOMPARE(h.state_of("p"), QString("Paused"));
        QCOMPARE(h.state_of("s"), QString("Stopped"));

        // A failing stop falls back to a pause; when that fails too the pass ends there and
        // the next one runs normally.
        h.core->clear_calls();
        // Makes the named engine operation fail. "p" is paused as before, and "s" appears among
        // the pauses because its stop did not work.
        h.core->failing = {"stop_torrent"};
        h.pass();
        QCOMPARE(h.core->hashes_of("pause_torrent"),
                 (std::vector<std::string>{hash_for("p"), hash_for("s")}));
        h.core->failing = {"stop_torrent", "pause_torrent"};
        h.core->status(hash_for("run")).download_rate = 4096;
        h.pass();
        // The failure ended the pass before the rows were written, so the new rate of 4096 is not
        // shown yet. Once the calls work again the same rate appears as 4.0 KB/s, since 4096 /
        // 1024 = 4.
        QCOMPARE(h.cell(h.row_of("run"), TorrentTableModel::Down), QString("0 KB/s"));
        h.core->failing.clear();
        h.pass();
        QCOMPARE(h.cell(h.row_of("run"), TorrentTableModel::Down), QString("4.0 KB/s"));

        // Once the engine holds them as the user wants, the passes leave them alone.
        h.core->clear_calls();
        h.core->status(hash_for("p")).paused = true;
        h.core->status(hash_for("s")).paused = true;
        h.pass();
        QCOMPARE(h.core->count("pause_torrent") + h.core->count("stop_torrent"), 0);
    }

    // The disk is looked at only at intervals, so both the mark and its disappearance may lag
    // behind the files. The steps of 5, 11 and 16 seconds fall on either side of that limit.
    void missing_files_mark_appears_and_clears_within_15s() {
        Harness h;
        const fs::path save = h.config.get_string({"save_path"}, "");
        fs::create_directories(save / "album");
        const fs::path file = save / "album" / "track.flac";
        std::ofstream(file) << "music";
        auto s = make_status("album", 1.0);
        s.upload_rate = 1000;
        h.core->statuses = {s};
        // Index, path below the save folder, and size; "music" is five bytes, so the file on disk
        // agrees with the engine's list.
        h.core->files[s.info_hash] = {{0, "album/track.flac", 5}};
        h.pass();
        QCOMPARE(h.state_of("album"), QString("Seeding"));

        fs::remove(file);
        // Five seconds after the first look is too soon for another, so the row still says Seeding
        // although the file is gone.
        h.pass(5);
        QCOMPARE(h.state_of("album"), QString("Seeding"));
        // Now 16 seconds have passed since the first look, more than the 15 allowed, and the
        // absence is noticed.
        h.pass(11);
        QCOMPARE(h.state_of("album"), QString("Removed"));
        const QModelIndex name = h.model().index(0, TorrentTableModel::Name);
        QCOMPARE(h.model().data(name, Qt::BackgroundRole).value<QColor>(), QColor("#3A1414"));
        // The engine still reports an upload rate of 1000, but a torrent without its files is
        // shown as sending nothing.
        QCOMPARE(h.cell(0, TorrentTableModel::Up), QString("0 KB/s"));
        QCOMPARE(h.model().data(h.model().index(0, 0), TorrentTableModel::BarStateRole).toString(),
                 QString("missing"));

        std::ofstream(file) << "music";
        h.pass(16);
        QCOMPARE(h.state_of("album"), QString("Seeding"));
    }

    // Only the rows a pass rewrote are reported changed; under a column sort a change that
    // breaks the shown order moves the row and keeps the user's selection on its torrent.
    void a_pass_repaints_only_changed_rows_and_resorts_when_their_order_broke() {
        Harness h;
        h.core->statuses = {make_status("a"), make_status("b"), make_status("c")};
        h.pass();
        QSignalSpy changed(&h.model(), &QAbstractItemModel::dataChanged);
        QSignalSpy moved(&h.model(), &QAbstractItemModel::layoutChanged);
        // The engine's data is the same as in the pass before, so no row may be reported as
        // changed. A needless dataChanged would make the view repaint for nothing.
        h.pass();
        QCOMPARE(changed.count(), 0);

        h.core->status(hash_for("b")).num_peers = 3;
        h.pass();
        QCOMPARE(changed.count(), 1);
        // The first and the last row of the reported range are both b's, so the range covers that
        // single row.
        QCOMPARE(changed.at(0).at(0).toModelIndex().row(), h.row_of("b"));
        QCOMPARE(changed.at(0).at(1).toModelIndex().row(), h.row_of("b"));

        // Sorts by download rate with the highest first. The rates are all equal at this point, so
        // a is still at the top when it is selected.
        h.model().set_sort({static_cast<int>(TorrentTableModel::Down), true});
        h.table().selectRow(h.row_of("a"));
        // Drops the layout signals caused by setting the sort itself; only those of the following
        // passes are of interest.
        moved.clear();
        h.core->status(hash_for("a")).download_rate = 1000;  // first already: nothing moves
        h.pass();
        QCOMPARE(moved.count(), 0);
        // 5000 beats the 1000 of a, so c goes to row 0 and a moves down. The selection has to
        // follow a and not stay on the row number it had.
        h.core->status(hash_for("c")).download_rate = 5000;
        h.pass();
        QCOMPARE(moved.count(), 1);
        QCOMPARE(h.row_of("c"), 0);
        const QModelIndexList chosen = h.table().selectionModel()->selectedRows();
        QCOMPARE(chosen.size(), 1);
        QCOMPARE(chosen.at(0).row(), h.row_of("a"));
    }

    void selection_rules() {
        Harness h;
        h.core->statuses = {make_status("one"), make_status("two")};
        h.pass();
        MainWindow& w = *h.window;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTableView* table = &torrent_table(w);
        // Uses a real click because the table tells rows the user chose apart from rows that are
        // merely highlighted, and user_selected() has to become true.
        auto select_first = [&] {
            QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, centre_of_row(table, 0));
            QVERIFY(torrent_table(w).user_selected());
            QCOMPARE(table->selectionModel()->selectedRows().size(), 1);
        };
        select_first();

        // A left-menu button keeps the selection, so its command acts on it.
        int selected_when_run = -1;
        // Replaces the button's command with one that notes how many rows are selected at the
        // moment it runs. A press that cleared the selection first would give 0.
        h.left_menu().set_action("menu_pause", [&] {
            selected_when_run = static_cast<int>(table->selectionModel()->selectedRows().size());
        });
        QToolButton* menu_button = h.left_menu().button("menu_pause");
        QVERIFY(menu_button);
        QTest::mouseClick(menu_button, Qt::LeftButton);
        QCOMPARE(selected_when_run, 1);
        // A right click elsewhere keeps it too.
        QTest::mousePress(w.findChild<SpeedPanel*>(), Qt::RightButton);
        QCOMPARE(table->selectionModel()->selectedRows().size(), 1);
        // Left clicks on the header sort the rows and keep it; the third returns to the
        // default order.
        for (int click = 0; click < 3; ++click) {
            // The press goes to the header's viewport, a child widget of the table, so it must not
            // count as a press outside the table.
            left_press(table->horizontalHeader()->viewport());
            QCOMPARE(table->selectionModel()->selectedRows().size(), 1);
            QVERIFY(torrent_table(w).user_selected());
        }
        QVERIFY(!h.model().sort().active());

        // A left press on a part of the window that is neither the table nor the menu ends the
        // selection, unlike the right press on the same panel above.
        left_press(w.findChild<SpeedPanel*>());
        QCOMPARE(table->selectionModel()->selectedRows().size(), 0);

        // A pass that changes the order rebuilds the rows and drops the selection.
        select_first();
        h.pass();
        QCOMPARE(table->selectionModel()->selectedRows().size(), 1);
        // Pausing "one" changes the default order and moves it from row 0 to row 1. In this order
        // the rows are rebuilt and the selection is lost, whereas a re-sort under a column sort
        // keeps it on its torrent.
        w.client().choices().pause(hash_for("one"));
        h.pass();
        QCOMPARE(table->selectionModel()->selectedRows().size(), 0);
        QVERIFY(!torrent_table(w).user_selected());
        QCOMPARE(h.row_of("one"), 1);
    }

    void selected_rows_paint_with_the_selected_bar() {
        Harness h;
        h.core->statuses = {make_status("paint", 0.42)};
        h.window->client().choices().pause(hash_for("paint"));
        h.pass();
        MainWindow& w = *h.window;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        torrent_table(w).selectRow(0);
        // Grabbing the viewport forces it to paint. The delegate fills its progress bar while
        // doing so, which is why the bar can be inspected right after this.
        QImage image = torrent_table(w).viewport()->grab().toImage();
        QVERIFY(!image.isNull());
        auto* delegate = qobject_cast<TorrentTableDelegate*>(torrent_table(w).itemDelegate());
        QVERIFY(delegate);
        // The bar for this pair of state and selection, as the painting left it: its 42 is the
        // torrent's progress of 0.42 as a percentage.
        QProgressBar* bar = delegate->bar_for("paused", true);
        QCOMPARE(bar->property("state").toString(), QString("paused"));
        QCOMPARE(bar->property("selected").toBool(), true);
        QCOMPARE(bar->value(), 42);
        QCOMPARE(torrent_table(w).verticalHeader()->defaultSectionSize(), 62);
        // The bar's column gives way to the window's width but keeps room for the bar.
        QVERIFY(torrent_table(w).horizontalHeader()->sectionSize(TorrentTableModel::Progress) >=
                72);
        // The state cell keeps its own colours for the selection styling to restore.
        const QModelIndex state = h.model().index(0, TorrentTableModel::State);
        QCOMPARE(h.model().data(state, Qt::ForegroundRole).value<QColor>(), QColor("#FBE4A4"));
        QCOMPARE(h.model().data(state, Qt::BackgroundRole).value<QColor>(), QColor("#3A2B10"));
        // The model puts three spaces in front of the name. Code that compares a name with this
        // cell has to trim it first.
        QCOMPARE(h.cell(0, TorrentTableModel::Name), QString("   paint"));
        QCOMPARE(h.cell(0, TorrentTableModel::Peers), QString("↑0 ↓0"));
    }

    // Each row names the button, the engine call it must cause and what is left behind. An empty
    // state means that the test does not check the cell directly after the press.
    void left_menu_actions_act_on_the_rows_the_user_chose_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("op");
        QTest::addColumn<bool>("last_row_first");
        QTest::addColumn<QString>("set");  // where a and c end up: paused, stopped or none
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("color");
        QTest::newRow("start") << "menu_resume"
                               << "resume_torrent" << false << "none"
                               << ""
                               << "";
        QTest::newRow("pause") << "menu_pause"
                               << "pause_torrent" << false << "paused"
                               << ""
                               << "";
        QTest::newRow("stop") << "menu_stop"
                              << "stop_torrent" << true << "stopped"
                              << "Stopped"
                              << "#9AA0B6";
        QTest::newRow("remove") << "menu_remove"
                                << "remove_torrent" << true << "none"
                                << "Removed"
                                << "#FF5C5C";
    }
    // Chooses a and c with real clicks, presses one menu button, and then compares the order of
    // the engine calls, the user's choices, the session entries, the cells and the stored file,
    // with b as the untouched witness.
    void left_menu_actions_act_on_the_rows_the_user_chose() {
        QFETCH(QString, key);
        QFETCH(QString, op);
        QFETCH(bool, last_row_first);
        QFETCH(QString, set);
        QFETCH(QString, state);
        QFETCH(QString, color);
        ActionsFixture h;
        MainWindow& w = *h.window;
        const int row_a = h.model().row_of(h.a), row_c = h.model().row_of(h.c);
        const QString state_b = h.state(h.b);
        click_row(w, row_a);
        click_row(w, row_c, Qt::ControlModifier);
        QVERIFY(torrent_table(w).user_selected());

        window_click(h.left_menu().button(key));

        std::vector<std::string> expected = {h.a, h.c};
        // Start and pause go from the top row down, stop and remove from the bottom row up. With a
        // above c and last_row_first set, both sides are true and the expected order becomes c, a;
        // with c above a and the flag unset both are false, and it is c, a again, now from the
        // top.
        if ((row_a < row_c) == last_row_first)
            std::reverse(expected.begin(), expected.end());
        QCOMPARE(h.core->hashes_of(op.toStdString()), expected);
        for (const std::string& hash : {h.a, h.c}) {
            QCOMPARE(w.client().choices().paused(hash), set == "paused");
            QCOMPARE(w.client().choices().stopped(hash), set == "stopped");
            if (op == "remove_torrent") {
                QVERIFY(!h.entry(hash));
                // A removed torrent stays marked for four seconds of the client's clock. The clock
                // stands still between passes, so the end of that time can be compared exactly.
                QCOMPARE(*w.client().memory().removed.until(hash), h.now + 4.0);
            } else {
                QVERIFY(h.entry(hash));
                QCOMPARE(entry_flag(*h.entry(hash), "paused"), set == "paused");
                QCOMPARE(entry_flag(*h.entry(hash), "stopped"), set == "stopped");
            }
            if (!state.isEmpty()) {  // written at once, before any pass
                QCOMPARE(h.state(hash), state);
                QCOMPARE(h.state_color(hash), QColor(color));
            }
        }
        // The unselected row is left alone, and the session file says the same.
        QCOMPARE(h.state(h.b), state_b);
        QVERIFY(h.entry(h.b));
        // A store made afresh reads the file from disk, so equality shows that the press has
        // already been saved and did not wait for a periodic save.
        QCOMPARE(SessionStore().load(), w.client().session().entries_json());
        // The selection survives the press, so the next button acts on it too.
        QCOMPARE(h.selected_rows().size(), size_t(2));
    }

    // The rows highlighted when the buttons are pressed were selected by code and not by the user,
    // so the commands must find nothing to act on.
    void left_menu_ignores_rows_the_user_did_not_choose() {
        ActionsFixture h;
        MainWindow& w = *h.window;
        click_row(w, 0);
        // A change of order rebuilds the rows: the selection goes, and a highlight put back
        // without a click does not count.
        w.client().choices().pause(h.b);
        h.pass();
        QVERIFY(!torrent_table(w).user_selected());
        // Selects through the view's own function, without a mouse event: the row looks chosen,
        // but user_selected() stays false.
        torrent_table(w).selectRow(0);
        h.core->clear_calls();
        for (const char* key :
             {"menu_resume", "menu_pause", "menu_stop", "menu_remove", "menu_files", "menu_folder"})
            window_click(h.left_menu().button(key));
        QCOMPARE(h.core->calls.size(), size_t(0));
        QVERIFY(w._selected_hashes().empty());
    }

    // Takes the panel through its life: absent until a row is chosen, loaded with one request for
    // that torrent, resized, dismissed by a press elsewhere, and finally switched off by the user.
    void details_panel_follows_the_chosen_row() {
        ActionsFixture h;
        MainWindow& w = *h.window;
        auto* details = w.findChild<DetailsPanel*>();
        QVERIFY(!details->isVisible());
        click_row(w, h.model().row_of(h.b));
        QVERIFY(details->isVisible());
        QCOMPARE(details->selected(), h.b);
        QCOMPARE(h.core->hashes_of("get_torrent_details"), std::vector<std::string>{h.b});
        // A picture of the window with the panel open is left in the temporary folder for a person
        // to look at; the test itself only checks that it could be written.
        const QString dir = QDir::temp().filePath("talvoro-details-shots");
        QDir().mkpath(dir);
        QVERIFY(w.grab().save(dir + "/window.png"));
        // The height the user drags it to is kept.
        auto* splitter = qobject_cast<QSplitter*>(details->parentWidget());
        QVERIFY(splitter);
        splitter->setSizes({300, 180});
        // Setting the sizes from code does not send splitterMoved, which Qt keeps for a handle
        // that is dragged. The signal is sent by hand so that the window stores the height as it
        // would after a drag.
        emit splitter->splitterMoved(300, 1);
        // Compared with the size the splitter really has, since it may fit the requested 300 and
        // 180 to the space available.
        QCOMPARE(h.config.get_int({"ui", "details_height"}, 0),
                 static_cast<long long>(splitter->sizes()[1]));

        // A press outside the table clears the choice and the panel goes.
        left_press(&h.left_menu());
        QVERIFY(!details->isVisible());

        // Switched off from the right-click menu, it stays away for a chosen row.
        h.answers.menu = [](QMenu& menu) -> QAction* {
            // Entries are found by the key stored in their data, not by their text, so the choice
            // works in whatever language the menu is shown.
            for (QAction* action : menu.actions())
                if (action->data().toString() == "ctx_details")
                    return action;
            return nullptr;
        };
        right_click_row(w, h.model().row_of(h.b));
        QVERIFY(!details->isVisible());
        // The switch is kept in the settings and not only in the panel, and so outlasts the
        // current selection.
        QVERIFY(!h.config.get_bool({"ui", "show_details"}, true));

        // A torrent whose data is on its way says so in its row.
        w.client().controls().move_data(h.b, "/tmp/elsewhere");
        h.pass();
        QVERIFY(h.cell(h.model().row_of(h.b), TorrentTableModel::Name).contains("Moving data"));
        QVERIFY(!h.cell(h.model().row_of(h.a), TorrentTableModel::Name).contains("Moving data"));
    }

    // ops lists the engine calls in order, apart from the reads the test filters out. The state is
    // the one directly after the choice: only the removals write the cell at once, the others
    // leave it to a pass.
    void context_menu_acts_on_the_row_under_the_cursor_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("ops");
        QTest::addColumn<QString>("state");  // right after the choice
        QTest::newRow("stop") << "ctx_stop" << QStringList{"stop_torrent"} << "Downloading";
        QTest::newRow("pause") << "ctx_pause" << QStringList{"pause_torrent"} << "Downloading";
        QTest::newRow("resume") << "ctx_resume" << QStringList{"resume_torrent"} << "Downloading";
        QTest::newRow("remove") << "ctx_remove" << QStringList{"remove_torrent"} << "Removed";
        // The file list is read before the engine is told to drop the torrent, because the
        // deletion needs to know which files to take.
        QTest::newRow("remove files")
            << "ctx_remove_files" << QStringList{"get_files", "remove_torrent"} << "Removed";
        QTest::newRow("open file") << "ctx_open_file" << QStringList{"get_files"} << "Downloading";
        QTest::newRow("open folder")
            << "ctx_open_folder" << QStringList{"get_files"} << "Downloading";
    }
    void context_menu_acts_on_the_row_under_the_cursor() {
        QFETCH(QString, key);
        QFETCH(QStringList, ops);
        QFETCH(QString, state);
        ActionsFixture h;
        MainWindow& w = *h.window;
        const fs::path save = h.config.get_string({"save_path"}, "");
        fs::create_directories(save / "b" / "inner");
        std::ofstream(save / "b" / "inner" / "big.bin") << "0123456789";
        std::ofstream(save / "b" / "inner" / "small.txt") << "1";
        std::ofstream(save / "keep.txt") << "keep";
        // The bigger file is second in the list, so "Open File" has to choose by size: taking the
        // first entry would open small.txt.
        h.core->files[h.b] = {{0, "b/inner/small.txt", 1}, {1, "b/inner/big.bin", 10}};
        std::vector<std::pair<DesktopAction, std::string>> opened;
        // Takes the place of the desktop for as long as this object lives, so that nothing is
        // really opened and the target can be compared.
        ScopedDesktopOpener opener([&](DesktopAction action, const std::string& target) {
            opened.emplace_back(action, target);
            return true;
        });

        const int row_b = h.model().row_of(h.b);
        // Chooses another row beforehand, to show that the right click moves the selection to b
        // instead of adding to it or ignoring it.
        click_row(w, h.model().row_of(h.a));
        QStringList entries, keys;
        // Called in place of showing the menu. It records each entry and shortcut and returns the
        // wanted action only if it is enabled; null means that the menu was closed without a
        // choice.
        h.answers.menu = [&](QMenu& menu) -> QAction* {
            QAction* chosen = nullptr;
            for (QAction* action : menu.actions()) {
                entries << (action->isSeparator() ? "-" : action->text());
                keys << (action->isSeparator() ? "-" : action->shortcut().toString());
                if (action->data().toString() == key && action->isEnabled())
                    chosen = action;
            }
            return chosen;
        };
        // Resume is offered only for a held torrent.
        if (key == "ctx_resume")
            w.client().choices().pause(h.b);
        // Choosing a has already made the details panel ask the engine about a. Those calls must
        // go, because the loop below expects each remaining call to be about b.
        h.core->clear_calls();
        testing::MessageBoxCatcher question;
        question.set_answer_button("removeFilesConfirm");
        right_click_row(w, row_b);

        // Only the removal that deletes files asks first.
        QCOMPARE(question.seen().size(), size_t(key == "ctx_remove_files" ? 1 : 0));
        QCOMPARE(entries, (QStringList{"Stop", "Pause", "Resume", "Remove", "Remove + Files", "-",
                                       "Open File", "Open Folder", "-", "Speed limit…",
                                       "Sequential Download", "Force Recheck", "Move Data…",
                                       "Copy Magnet Link", "-", "Show Details Panel"}));
        // Pause and Resume share the Space key. Which of the two it does depends on the chosen
        // rows, as the key test further down shows.
        QCOMPARE(keys, (QStringList{"", "Space", "Space", "Del", "Shift+Del", "-", "", "Enter", "-",
                                    "", "", "Ctrl+R", "", "", "-", ""}));
        // The row under the cursor replaced the selection and counts as chosen.
        QCOMPARE(h.selected_rows(), std::vector<int>{row_b});
        QVERIFY(torrent_table(w).user_selected());
        QStringList seen;
        // Boils the recorded calls down to the ones the menu entry caused: reads for the details
        // are skipped, and a file list read several times counts once.
        for (const auto& call : h.core->calls) {
            QCOMPARE(call.info_hash, h.b);
            // The details panel and the menu's sequential entry read the torrent's details.
            if (call.op == "get_torrent_details" || call.op == "make_magnet")
                continue;
            if (call.op != "get_files" || !seen.contains("get_files"))
                seen << QString::fromStdString(call.op);
        }
        QCOMPARE(seen, ops);
        QCOMPARE(h.state(h.b), state);
        if (state == "Removed") {
            QCOMPARE(h.state_color(h.b), QColor("#FF5C5C"));
            QVERIFY(!h.entry(h.b));
            QVERIFY(w.client().memory().removed.marked(h.b));
        }
        if (key == "ctx_remove_files") {  // only the torrent's own files, and their folders
            // Once both files are gone the folders inner and b are empty and disappear as well,
            // while keep.txt beside them and the save folder remain.
            QVERIFY(!fs::exists(save / "b"));
            QVERIFY(fs::exists(save / "keep.txt"));
        } else {
            QVERIFY(fs::exists(save / "b" / "inner" / "big.bin"));
        }
        if (key == "ctx_open_file")
            QCOMPARE(opened, (decltype(opened){{DesktopAction::open_path,
                                                (save / "b" / "inner" / "big.bin").string()}}));
        else if (key == "ctx_open_folder")
            QCOMPARE(
                opened,
                (decltype(opened){{DesktopAction::open_path, (save / "b" / "inner").string()}}));
        else
            QVERIFY(opened.empty());
        // Stop from this menu leaves the cell to the next pass.
        h.pass();
        if (key == "ctx_stop")
            QCOMPARE(h.state(h.b), QString("Stopped"));
    }

    // A stopped torrent can only be resumed, a paused one can also be stopped, and a running one
    // can be paused or stopped.
    void menu_entries_match_the_hold_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("enabled");  // of Stop, Pause and Resume
        QTest::newRow("running") << "b" << QStringList{"Stop", "Pause"};
        QTest::newRow("paused") << "a" << QStringList{"Stop", "Resume"};
        QTest::newRow("stopped") << "c" << QStringList{"Resume"};
    }
    void menu_entries_match_the_hold() {
        QFETCH(QString, name);
        QFETCH(QStringList, enabled);
        ActionsFixture h;
        MainWindow& w = *h.window;
        QStringList seen;
        int others_disabled = 0;
        // Only looks at the menu: it sorts the entries into the three that depend on the state and
        // the rest, and returns null, so no command runs.
        h.answers.menu = [&](QMenu& menu) -> QAction* {
            for (QAction* action : menu.actions()) {
                const QString key = action->data().toString();
                const bool state_entry =
                    key == "ctx_stop" || key == "ctx_pause" || key == "ctx_resume";
                if (state_entry && action->isEnabled())
                    seen << action->text();
                else if (!state_entry && !action->isSeparator() && !action->isEnabled())
                    ++others_disabled;
            }
            return nullptr;
        };
        right_click_row(w, h.row_of(name.toStdString()));
        QCOMPARE(seen, enabled);
        QCOMPARE(others_disabled, 0);
    }

    // Keys and modifiers travel as plain ints and are cast back when pressed. chosen names the
    // rows to click and acted_on the torrents the engine has to hear about.
    void keys_act_on_the_chosen_rows_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QStringList>("chosen");
        QTest::addColumn<QString>("op");
        QTest::addColumn<QStringList>("acted_on");
        QTest::newRow("delete removes") << int(Qt::Key_Delete) << 0 << QStringList{"a", "c"}
                                        << "remove_torrent" << QStringList{"a", "c"};
        QTest::newRow("shift delete removes with files")
            << int(Qt::Key_Delete) << int(Qt::ShiftModifier) << QStringList{"b"} << "remove_torrent"
            << QStringList{"b"};
        // One running torrent is enough to make Space mean pause, and the command then goes to the
        // whole selection, including a, which is paused already.
        QTest::newRow("space pauses when one runs")
            << int(Qt::Key_Space) << 0 << QStringList{"a", "b"} << "pause_torrent"
            << QStringList{"a", "b"};
        QTest::newRow("space resumes when all are held")
            << int(Qt::Key_Space) << 0 << QStringList{"a", "c"} << "resume_torrent"
            << QStringList{"a", "c"};
        QTest::newRow("enter opens the folder")
            << int(Qt::Key_Return) << 0 << QStringList{"b"} << "get_files" << QStringList{"b"};
        QTest::newRow("ctrl r rechecks")
            << int(Qt::Key_R) << int(Qt::ControlModifier) << QStringList{"a", "b"}
            << "force_recheck" << QStringList{"a", "b"};
    }
    void keys_act_on_the_chosen_rows() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QStringList, chosen);
        QFETCH(QString, op);
        QFETCH(QStringList, acted_on);
        ActionsFixture h;
        MainWindow& w = *h.window;
        // Key presses go through the window's focus and shortcuts, so the window has to be active
        // and not merely visible.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        ScopedDesktopOpener opener([](DesktopAction, const std::string&) { return true; });
        testing::MessageBoxCatcher question;
        question.set_answer_button("removeFilesConfirm");
        auto press = [&] {
            QTest::keyClick(w.windowHandle(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        };
        // Nothing chosen: the key does nothing.
        press();
        // Nothing is chosen yet and the fixture has cleared its own calls, so a single call here
        // would mean that the key acted without a row.
        QCOMPARE(h.core->calls.size(), size_t(0));

        click_row(w, h.row_of(chosen[0].toStdString()));
        for (int i = 1; i < chosen.size(); ++i)
            click_row(w, h.row_of(chosen[i].toStdString()), Qt::ControlModifier);
        // The clicks made the details panel read from the engine; only what the key causes is to
        // be counted.
        h.core->clear_calls();
        press();
        std::vector<std::string> expected;
        for (const QString& name : acted_on)
            expected.push_back(hash_for(name.toStdString()));
        std::vector<std::string> got = h.core->hashes_of(op.toStdString());
        // unique removes neighbours that are equal: a file list read several times for b becomes
        // one b. The sorting after it leaves the order out of the comparison, which only asks
        // which torrents were reached.
        got.erase(std::unique(got.begin(), got.end()), got.end());
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        QCOMPARE(got, expected);
        // Only the removal with files asks, once per torrent.
        const long asked =
            std::count_if(question.seen().begin(), question.seen().end(),
                          [](const auto& box) { return box.name == "removeFilesQuestion"; });
        // The Shift row of the table chooses one torrent, hence one question. A new row with Shift
        // and more torrents would need a different number here.
        QCOMPARE(asked, long(modifiers == Qt::ShiftModifier ? 1 : 0));
    }

    // Follows one window through several pages without clicking a row, so the selection made by
    // Ctrl+A has to last until the final Ctrl+R.
    void keys_for_the_whole_window() {
        ActionsFixture h;
        MainWindow& w = *h.window;
        QVERIFY(QTest::qWaitForWindowActive(&w));
        auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier) {
            QTest::keyClick(w.windowHandle(), key, modifiers);
        };
        // Ctrl+A chooses every row as the user would.
        press(Qt::Key_A);
        QCOMPARE(h.selected_rows(), (std::vector<int>{0, 1, 2}));
        QCOMPARE(w._selected_hashes().size(), size_t(3));

        QStringList asked;
        // An empty path, like the false from the dialog below, means that the user cancelled: the
        // shortcut is seen to arrive and nothing is added.
        w.adding().prompts.open_file = [&](const QString& title, const QString&) {
            asked << title;
            return QString();
        };
        w.adding().prompts.run_dialog = [&](QDialog& dialog) {
            asked << dialog.windowTitle();
            return false;
        };
        press(Qt::Key_O);
        press(Qt::Key_U);
        QCOMPARE(asked, (QStringList{"Open .torrent", "Add Magnet"}));

        // On another page the table's keys leave the rows alone.
        window_click(h.left_menu().button("tab_notifications"));
        press(Qt::Key_Delete, {});
        press(Qt::Key_Space, {});
        QCOMPARE(h.core->count("remove_torrent") + h.core->count("pause_torrent"), 0);
        // Back on the torrents, the keys act on the rows still chosen without another click.
        window_click(h.left_menu().button("menu_search"));
        // The first press leaves the notifications for the search page, and the second, on the
        // page's own button, goes back to the torrents.
        window_click(h.left_menu().button("menu_search"));
        press(Qt::Key_R);
        // One call for each of the three rows chosen at the start, which shows that the change of
        // pages did not drop the selection.
        QCOMPARE(h.core->count("force_recheck"), 3);
    }

    // The table's keys act where its rows are; in a text field they edit the text.
    void keys_in_the_search_field_edit_it_and_the_table_keeps_its_own() {
        ActionsFixture h;
        MainWindow& w = *h.window;
        QVERIFY(QTest::qWaitForWindowActive(&w));
        const fs::path save = h.config.get_string({"save_path"}, "");
        fs::create_directories(save / "b");
        std::ofstream(save / "b" / "big.bin") << "0123456789";
        h.core->files[h.b] = {{0, "b/big.bin", 10}};
        QStringList opened;
        ScopedDesktopOpener opener([&](DesktopAction, const std::string& path) {
            opened << QString::fromStdString(path);
            return true;
        });
        // b is chosen before the search page opens. If a key slipped through to the table, it
        // would have a torrent to act on and the checks below would notice.
        click_torrent(w, h.b);

        window_click(h.left_menu().button("menu_search"));
        auto* page = w.findChild<SearchPage*>();
        QLineEdit* field = page->query_edit();
        window_click(field);
        QVERIFY(field->hasFocus());
        QTest::keyClicks(field, "dune 2");
        QCOMPARE(field->text(), QString("dune 2"));
        press_key(w, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(field->selectedText(), QString("dune 2"));
        // In a text field Shift+Delete cuts the selected text; in the table the same keys would
        // remove b with its files.
        press_key(w, Qt::Key_Delete, Qt::ShiftModifier);
        QCOMPARE(field->text(), QString());
        QTest::keyClicks(field, "xdune");
        press_key(w, Qt::Key_Home);
        // Home puts the cursor before the x, so Delete takes that one letter and leaves "dune".
        press_key(w, Qt::Key_Delete);
        QCOMPARE(field->text(), QString("dune"));
        // Ctrl+R means nothing to the field. It must neither recheck the chosen torrent nor start
        // a search, so the progress label is still empty.
        press_key(w, Qt::Key_R, Qt::ControlModifier);
        QVERIFY(page->progress_label()->text().isEmpty());
        press_key(w, Qt::Key_Return);
        QVERIFY2(!page->progress_label()->text().isEmpty(), "Return did not search");
        QCOMPARE(opened, QStringList());
        for (const char* op :
             {"pause_torrent", "resume_torrent", "remove_torrent", "force_recheck"})
            QVERIFY2(h.core->count(op) == 0, op);

        // Back on the torrents, Return on the chosen row opens its folder.
        window_click(h.left_menu().button("menu_search"));
        // The click gives the table the focus again and chooses b, so Return now belongs to the
        // table and opens the folder.
        click_torrent(w, h.b);
        press_key(w, Qt::Key_Return);
        QCOMPARE(opened.size(), 1);
        QVERIFY2(opened[0].contains("b"), qPrintable(opened[0]));
    }

    // The rows are reached by keys alone, and the selection, the details panel and the Delete key
    // must all agree on the torrent shown there.
    void arrow_keys_choose_the_row_they_reach_in_the_sorted_table() {
        ActionsFixture h;
        MainWindow& w = *h.window;
        QVERIFY(QTest::qWaitForWindowActive(&w));
        click_header(w, TorrentTableModel::Name);
        // The second click on the same header turns the order round: c, b, a. From there one step
        // down from the top leads to b.
        click_header(w, TorrentTableModel::Name);
        QCOMPARE(testing::shown_row(w, h.c), 0);
        // The table has the focus from the start; no click is needed.
        press_key(w, Qt::Key_PageUp);
        QCOMPARE(w._selected_hashes(), std::vector<std::string>{h.c});
        press_key(w, Qt::Key_Down);
        QCOMPARE(w._selected_hashes(), std::vector<std::string>{h.b});
        QCOMPARE(w.findChild<DetailsPanel*>()->selected(), h.b);
        h.core->clear_calls();
        press_key(w, Qt::Key_Delete);
        // Delete has to reach b, the torrent on the second shown row, whichever row it has in the
        // stored order.
        QCOMPARE(h.core->hashes_of("remove_torrent"), std::vector<std::string>{h.b});
    }

    // Under a column sort the shown rows are not in the stored order: the question names,
    // and the removal deletes, the torrent the user chose on screen.
    void remove_with_files_in_a_sorted_table_names_the_chosen_torrent() {
        // Three torrents with real folders on disk, so that a mix-up of shown and stored rows
        // would show as a wrong name in the question or as a wrong folder deleted.
        Harness h;
        MainWindow& w = *h.window;
        const fs::path save = h.config.get_string({"save_path"}, "");
        const std::pair<const char*, const char*> torrents[] = {
            {"s10", "Stalled torrent number 10"},
            {"s2", "Stalled torrent number 2"},
            {"pod", "podcast episodes 1-50"},
        };
        for (auto [id, name] : torrents) {
            // Only the podcast is complete. The default order puts it after the downloads, while
            // the order by name brings it to the top.
            TorrentStatus s = make_status(id, std::string(id) == "pod" ? 1.0 : 0.1);
            s.name = name;
            h.core->statuses.push_back(s);
            w.client().session()._remember_torrent(s.info_hash, {}, magnet_for(s.info_hash));
            fs::create_directories(save / name);
            std::ofstream(save / name / "part.bin") << "0123456789";
            h.core->files[s.info_hash] = {{0, std::string(name) + "/part.bin", 10}};
        }
        h.pass();
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        // The restore applies the remembered entries again. Waiting for it keeps it from changing
        // rows or engine calls while the test clicks.
        QVERIFY(QTest::qWaitFor([&] { return h.restores == 1; }));
        click_header(w, TorrentTableModel::Name);
        const std::string pod = hash_for("pod");
        // The finished podcast is stored after the downloads but shown first.
        QCOMPARE(testing::shown_row(w, pod), 0);
        QVERIFY(h.model().rows().front().info_hash != pod);

        testing::MessageBoxCatcher question;
        question.set_answer_button("removeFilesConfirm");
        click_torrent(w, pod);
        press_key(w, Qt::Key_Delete, Qt::ShiftModifier);
        QCOMPARE(question.seen().size(), size_t(1));
        const QString asked = question.seen()[0].text;
        QVERIFY2(asked.contains("podcast episodes 1-50") && !asked.contains("Stalled"),
                 qPrintable(asked));
        // Exactly one call and for the podcast's hash; the folders checked next confirm the same
        // on disk.
        QCOMPARE(h.core->hashes_of("remove_torrent"), std::vector<std::string>{pod});
        QVERIFY(!fs::exists(save / "podcast episodes 1-50"));
        QVERIFY(fs::exists(save / "Stalled torrent number 10" / "part.bin"));
        QVERIFY(fs::exists(save / "Stalled torrent number 2" / "part.bin"));

        // A torrent added again is named as the list shows it.
        h.messages.clear();
        // This link has only a hash, so the name in the message can come only from the torrent
        // already in the list.
        w.open_torrent_path(magnet_for(hash_for("s10")));
        QCOMPARE(h.messages.size(), 1);
        QVERIFY2(h.messages[0].contains("\"Stalled torrent number 10\""),
                 qPrintable(h.messages[0]));
    }

    // A download folder below a file (as on a drive that is not mounted) is said once at
    // start, with the system's reason, and kept as the user set it.
    void unavailable_download_folder_is_said_and_kept() {
        // An ordinary file stands where a parent folder would be needed, so notes.txt/Torrents
        // cannot be created and the system answers "Not a directory".
        const fs::path file = fs::path(talvoro::testing::test_home().toStdString()) / "notes.txt";
        std::ofstream(file) << "x";
        const std::string chosen = (file / "Torrents").string();
        Harness h(Json{{"save_path", chosen}});
        // The setting still holds the unusable path: the window reports it but does not replace it
        // with another folder.
        QCOMPARE(h.config.get_string({"save_path"}, ""), chosen);
        // Other messages may have been collected during the start as well, so only those with this
        // title are counted.
        const QStringList said = h.messages.filter("Download folder not available");
        QCOMPARE(said.size(), 1);
        QVERIFY2(said[0].contains(QString::fromStdString(chosen) + ": Not a directory"),
                 qPrintable(said[0]));
    }

    void adding_a_torrent_already_listed_keeps_it_data() {
        QTest::addColumn<bool>("magnet");
        QTest::newRow("torrent file") << false;
        QTest::newRow("magnet") << true;
    }
    // Both ways of adding have to end the same: no dialog, no engine call, an entry unchanged to
    // the last field, one message, and the existing row chosen for the user.
    void adding_a_torrent_already_listed_keeps_it() {
        QFETCH(bool, magnet);
        ActionsFixture h;
        MainWindow& w = *h.window;
        // b has uploaded data of its own, recorded in its entry.
        h.core->status(h.b).total_uploaded = 5000;
        // Writes the engine's 5000 bytes into the entry of b. A second adding that built the entry
        // anew would lose that number, and the comparison with before would fail.
        w._persist_current_session();
        const Json before = *h.entry(h.b);
        QCOMPARE(entry_int(before, "uploaded_total"), 5000LL);
        // What the scripted engine answers when it is asked to read a torrent file. The hash at
        // the end makes the file count as b, whatever the few bytes on disk say.
        h.core->summary = TorrentSummary{"b", 10, 1, {{0, "b.bin", 10}}, h.b};
        const fs::path torrent =
            fs::path(talvoro::testing::test_home().toStdString()) / "b.torrent";
        std::ofstream(torrent) << "d4:infod4:name1:bee";
        h.messages.clear();
        h.core->clear_calls();
        int dialogs = 0;
        // Counts the dialog and accepts it, so an adding that asked by mistake would go through
        // and be seen in the engine calls too.
        w.adding().prompts.run_dialog = [&](QDialog&) { return ++dialogs, true; };

        w.open_torrent_path(magnet ? magnet_for(h.b) : torrent.string());

        QCOMPARE(dialogs, 0);
        QCOMPARE(h.core->count("add_torrent_file") + h.core->count("add_magnet") +
                     h.core->count("resume_torrent"),
                 0);
        QCOMPARE(*h.entry(h.b), before);
        QCOMPARE(
            h.messages,
            QStringList{"Already in the list: \"b\" is already in the list: nothing was added."});
        QCOMPARE(h.selected_rows(), std::vector<int>{h.row_of("b")});
        QCOMPARE(w._selected_hashes(), std::vector<std::string>{h.b});

        // A torrent not in the list is still added.
        h.core->summary->info_hash = hash_for("new");
        w.open_torrent_path(magnet ? magnet_for(hash_for("new")) : torrent.string());
        QCOMPARE(h.core->count("add_torrent_file") + h.core->count("add_magnet"), 1);
    }

    void remove_with_files_asks_first_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("confirm");
        QTest::newRow("en") << "en"
                            << "Remove with files"
                            << "Delete files";
        QTest::newRow("ru") << "ru"
                            << "Удаление с файлами"
                            << "Удалить файлы";
    }
    // Asks twice about the same torrent: the first answer leaves the default, the second presses
    // the confirming button by its object name, which does not depend on the language.
    void remove_with_files_asks_first() {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QString, confirm);
        ActionsFixture h;
        MainWindow& w = *h.window;
        // Only the setting is changed, without relabelling the window, and the question must still
        // come in the new language.
        h.config.set({"ui", "language"}, language.toStdString());
        const fs::path save = h.config.get_string({"save_path"}, "");
        // Clears what an earlier test or data row may have left under the same folder name, so the
        // checks on disk see only this run.
        fs::remove_all(save / "b");
        fs::create_directories(save / "b");
        std::ofstream(save / "b" / "big.bin") << "0123456789";
        h.core->files[h.b] = {{0, "b/big.bin", 10}};
        h.answers.menu = [](QMenu& menu) -> QAction* {
            for (QAction* action : menu.actions())
                if (action->data().toString() == "ctx_remove_files")
                    return action;
            return nullptr;
        };

        // Cancel, the default: nothing happens.
        testing::MessageBoxCatcher question;
        // No answer has been set on the catcher, so the box closes by its default, which must be
        // the harmless one.
        right_click_row(w, h.model().row_of(h.b));
        QCOMPARE(question.seen().size(), size_t(1));
        const auto& asked = question.seen()[0];
        QCOMPARE(asked.name, QString("removeFilesQuestion"));
        QCOMPARE(asked.title, title);
        // The cell's text is trimmed because of the spaces the table puts before a name; the
        // question uses the bare name.
        QVERIFY2(
            asked.text.contains(h.cell(h.model().row_of(h.b), TorrentTableModel::Name).trimmed()),
            qPrintable(asked.text));
        QVERIFY2(asked.text.contains(QString::fromStdString(save.string())),
                 qPrintable(asked.text));
        QCOMPARE(asked.buttons.size(), 2);
        QVERIFY(asked.buttons.contains(confirm));
        QCOMPARE(h.core->count("remove_torrent"), 0);
        QVERIFY(fs::exists(save / "b" / "big.bin"));
        QVERIFY(h.entry(h.b));

        // Confirmed: removed with its files, and asked only once.
        question.clear();
        question.set_answer_button("removeFilesConfirm");
        right_click_row(w, h.model().row_of(h.b));
        QCOMPARE(question.seen().size(), size_t(1));
        QCOMPARE(h.core->hashes_of("remove_torrent"), std::vector<std::string>{h.b});
        QVERIFY(!fs::exists(save / "b"));
        QVERIFY(!h.entry(h.b));
    }

    // No menu answer is set here, so the real menu pops up and is clicked with the mouse. Pressing
    // on the menu is a press outside the table, and must not end the selection as other such
    // presses do.
    void a_press_on_the_open_context_menu_keeps_the_selection() {
        ActionsFixture h;
        MainWindow& w = *h.window;
        const int row_b = h.model().row_of(h.b);
        bool clicked = false;
        QTimer poll;
        // The call that opens the menu returns only after the menu has closed. The timer fires
        // while it is open, finds the popup and clicks "Pause"; the flag prevents a second click
        // if the menu is still there at the next tick.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu || clicked)
                return;
            for (QAction* action : menu->actions())
                if (action->text() == "Pause") {
                    clicked = true;
                    // The click goes to the menu's own window, the way the platform would deliver
                    // it, at the centre of the entry in the menu's coordinates.
                    QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, {},
                                      menu->actionGeometry(action).center());
                }
        });
        poll.start(20);
        right_click_row(w, row_b);
        QVERIFY(clicked);
        QCOMPARE(h.core->hashes_of("pause_torrent"), std::vector<std::string>{h.b});
        QVERIFY(torrent_table(w).user_selected());
        QCOMPARE(h.selected_rows(), std::vector<int>{row_b});
        // The menu's dialogs and boxes take the window's translator.
        QCOMPARE(&static_cast<HasTranslator&>(w).translator(), &w.translator());
    }

    // With two rows chosen, the commands that make sense for one torrent only take the upper row
    // and leave the other alone.
    void files_and_folder_buttons_use_the_first_selected_row() {
        ActionsFixture h;
        MainWindow& w = *h.window;
        const fs::path save = h.config.get_string({"save_path"}, "");
        fs::create_directories(save / "moved");
        std::ofstream(save / "moved" / "big.bin") << "0123456789";
        h.core->files[h.a] = {
            {0, "moved/one.txt", 1}, {1, "moved/big.bin", 10}, {2, "moved/three.txt", 1}};
        std::vector<std::string> opened;
        ScopedDesktopOpener opener([&](DesktopAction, const std::string& target) {
            opened.push_back(target);
            return true;
        });
        std::vector<int> ticked;
        QString title, ok_text;
        h.answers.dialog = [&](QDialog& dialog) {
            // The cast is to a reference, so a dialog of another type ends the test with an
            // exception instead of being read wrongly.
            auto& files = dynamic_cast<FileSelectionDialog&>(dialog);
            ticked = files.priorities();
            title = dialog.windowTitle();
            ok_text = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->text();
            return true;
        };
        const int row_a = h.model().row_of(h.a), row_b = h.model().row_of(h.b);
        // Clicks the upper row first and adds the lower one with Ctrl, whichever of a and b is on
        // top in the present order.
        click_row(w, std::min(row_a, row_b));
        click_row(w, std::max(row_a, row_b), Qt::ControlModifier);
        const std::string first = row_a < row_b ? h.a : h.b;
        // Both torrents now have the same files, so dialog and folder look alike for either; only
        // the hash in the engine call tells which row was used.
        h.core->files[h.b] = h.core->files[h.a];

        window_click(h.left_menu().button("menu_files"));
        // One priority for each of the three files, and all of them wanted.
        QCOMPARE(ticked, (std::vector<int>{1, 1, 1}));
        QCOMPARE(title, QString("Select Files"));
        QCOMPARE(ok_text, QString::fromStdString(w.translator()("dialog_ok")));
        QCOMPARE(h.core->hashes_of("set_file_priorities"), std::vector<std::string>{first});

        window_click(h.left_menu().button("menu_folder"));
        QCOMPARE(opened, std::vector<std::string>{(save / "moved").string()});

        // No metadata yet: the information box, and no dialog.
        testing::MessageBoxCatcher boxes;
        // An engine without a file list stands for a magnet whose metadata has not arrived yet.
        h.core->files.clear();
        ticked.clear();
        window_click(h.left_menu().button("menu_files"));
        QVERIFY(ticked.empty());
        QCOMPARE(boxes.seen().size(), size_t(1));
        QCOMPARE(boxes.seen()[0].text, QString("Metadata not available yet."));
    }

    // Stores 300 entries before the window exists and then watches from a timer whether the event
    // loop still gets its turn while they are being restored.
    void restore_runs_in_slices_while_the_loop_keeps_turning() {
        const int count = 300;
        {
            // Half of the entries, those with an even number, are paused, so the restore meets
            // both kinds.
            Json entries = Json::object();
            for (int i = 0; i < count; ++i) {
                const std::string hash = hash_for("r" + std::to_string(i));
                entries[hash] = {{"type", "magnet"},
                                 {"path", magnet_for(hash)},
                                 {"save_path", ""},
                                 {"paused", i % 2 == 0}};
            }
            SessionStore().save(entries);
        }
        // A slice of no length is used up after its first entry, which gives the loop a chance
        // between any two entries.
        Harness h(Json::object(), true, 0.0);  // one entry per slice
        MainWindow& w = *h.window;
        QSignalSpy finished(&w, &MainWindow::restore_finished);
        int turns = 0, turns_during_restore = 0;
        QTimer probe;
        QObject::connect(&probe, &QTimer::timeout, [&] {
            ++turns;
            const int added = h.core->count("add_magnet");
            // Counts only the turns in which the restore has begun and not ended, for example at
            // 120 of 300. A restore done in one go would leave this at zero.
            if (added > 0 && added < count)
                ++turns_during_restore;
        });
        // A timer with interval zero fires whenever the loop has nothing else waiting, which makes
        // it a measure of how free the loop is.
        probe.start(0);
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
        QCOMPARE(h.core->count("add_magnet"), count);
        QVERIFY2(turns_during_restore > 10, qPrintable(QString::number(turns_during_restore)));
        // One more round of events, in case a leftover slice would send the finished signal a
        // second time.
        QCoreApplication::processEvents();
        QCOMPARE(finished.count(), 1);
    }

    // close() returns false when the window refuses the close event: it hides and the engine runs
    // on. Only after the quit from the tray does the same call return true.
    void closing_hides_to_tray_and_only_quit_shuts_down() {
        Harness h;
        MainWindow& w = *h.window;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(!w.close());
        QVERIFY(!w.isVisible());
        QCOMPARE(h.core->shutdown_calls, 0);
        w.show_app();
        QVERIFY(w.isVisible());

        w._quit_from_tray();
        QCOMPARE(h.core->shutdown_calls, 1);
        QVERIFY(w.client().shut_down());
        // The application's about-to-quit and the close event shut down nothing more.
        w.client().shutdown();
        // Shutting down has to be repeatable, since several paths lead to it at the end of the
        // program; the engine hears of it once.
        QCOMPARE(h.core->shutdown_calls, 1);
        QVERIFY(w.close());
    }

    // Without a tray there would be no way back to a hidden window, so here closing really ends
    // the program and must save first.
    void without_a_notification_area_closing_quits_with_the_save() {
        Harness h;
        MainWindow& w = *h.window;
        h.answers.tray = false;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The restore is waited for, so that it does not run into the entry added next.
        QTRY_COMPARE(h.restores, 1);
        const std::string hash = hash_for("kept");
        w.client().session()._remember_torrent(hash, {}, magnet_for(hash));
        h.core->statuses = {make_status("kept")};
        w.client().save_session();  // a periodic save just before: the quit still saves
        // Set after the periodic save, so the 777 can reach the file only through the save made on
        // quitting.
        w.client().memory().session_uploaded_runtime[hash] = 777;
        QVERIFY(w.close());
        QCOMPARE(h.core->shutdown_calls, 1);
        QCOMPARE(entry_int(SessionStore().load()[hash], "uploaded_total"), 777LL);
    }

    // A missing engine must not stop the window from working: the reason is shown, no restore is
    // reported, and a pass leaves an empty table and no traffic.
    void without_engine_the_label_gives_the_reason_and_nothing_restores() {
        Harness h(Json::object(), false);
        QCoreApplication::processEvents();
        QCOMPARE(h.restores, 0);
        QVERIFY(!h.window->findChild<QLabel*>("core_status")->isHidden());
        QCOMPARE(h.window->findChild<QLabel*>("core_status")->text(),
                 QString("Core error: Torrent core disabled by --no-core"));
        h.pass();
        QCOMPARE(h.model().rowCount(), 0);
        QCOMPARE(h.window->findChild<SpeedPanel*>()->session_down_bytes(), 0.0);
    }

    void with_engine_the_session_restores_once_and_the_label_hides() {
        Harness h;
        QTRY_COMPARE(h.restores, 1);
        QVERIFY(h.window->findChild<QLabel*>("core_status")->isHidden());
    }

    // The state is logged three times but only two lines are expected: the second call finds
    // nothing changed, and the third differs by one pixel of width.
    void debug_geometry_log_writes_only_changes() {
        set_logging(true);
        Harness h;
        MainWindow& w = *h.window;
        w.resize(900, 600);
        w._log_state();
        w._log_state();
        w.resize(901, 600);
        w._log_state();
        set_logging(false);
        std::string log;
        QVERIFY(read_file(log_path(), log));
        QStringList lines;
        // Keeps the part from "Window state: " on, so that whatever the log writes in front of a
        // message does not matter.
        for (const QString& line : QString::fromStdString(log).split('\n'))
            if (line.contains("Window state: "))
                lines << line.mid(line.indexOf("Window state: "));
        QCOMPARE(lines.size(), 2);
        QVERIFY2(
            lines[0].startsWith("Window state: visible=False minimized=False size=900x600 pos=("),
            qPrintable(lines[0]));
        QVERIFY(lines[1].contains("size=901x600"));
    }

    // The window is not shown by the test. The first turns of the loop have to show it, restore
    // the session, ask about the file association and check for updates, each once.
    void first_turns_of_the_loop_run_each_single_shot_once() {
        Harness h;
        MainWindow& w = *h.window;
        int& prompts = h.answers.association_prompts;
        std::vector<bool>& checks = h.answers.update_checks;
        QVERIFY(!w.isVisible());
        QTRY_COMPARE(h.restores, 1);
        QTRY_COMPARE(prompts, 1);
        QTRY_COMPARE(checks, std::vector<bool>{true});
        QVERIFY(w.isVisible());
        QTest::qWait(50);
        // One restore, one prompt and one update check make 3. The short wait before it gives a
        // repeated one the time to show up in the sum.
        QCOMPARE(h.restores + prompts + int(checks.size()), 3);
    }

    // A first start with a .torrent: the add dialog is asked first and stays in front; the
    // association question waits until it is answered.
    void one_question_at_a_time_and_the_dialog_in_front() {
        Harness h;
        MainWindow& w = *h.window;
        // The engine's reading of the file: one file, film.mkv, which is enough for the add dialog
        // to be offered.
        h.core->summary = TorrentSummary{"film", 10, 1, {{0, "film.mkv", 10}}};
        const fs::path torrent =
            fs::path(talvoro::testing::test_home().toStdString()) / "f.torrent";
        std::ofstream(torrent) << "d4:infod4:name4:filmee";
        // Starts at a value no count can have, so the comparison with 0 also fails if the dialog
        // was not asked for at all.
        int prompts_while_open = -1;
        bool dialog_in_front = false;
        // Opens the dialog without blocking and lets the loop run for 700 ms, so the window's
        // delayed start-up work comes due while the question is still open. What matters is noted
        // before the dialog is rejected.
        w.adding().prompts.run_dialog = [&](QDialog& dialog) {
            dialog.open();
            QTest::qWait(700);  // the window's first turns run meanwhile
            prompts_while_open = h.answers.association_prompts;
            dialog_in_front = QApplication::activeModalWidget() == &dialog;
            dialog.reject();
            return false;
        };
        w.show();
        w.open_torrent_path(torrent.string());
        QCOMPARE(prompts_while_open, 0);
        QVERIFY(dialog_in_front);
        // The association question was only put off: once the dialog has been answered it comes,
        // and comes once.
        QTRY_COMPARE(h.answers.association_prompts, 1);
    }

    // Compares the page's whole HTML before and after each change, so the test notices that the
    // page was rendered anew without depending on particular colours or words.
    void theme_button_and_language_reach_the_vpn_page() {
        Harness h(Json::parse(R"({"ui": {"language": "ru", "theme": "dark"}})"));
        MainWindow& w = *h.window;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QString dark_page = w.findChild<VpnPage*>()->vpn_browser->toHtml();
        QTest::mouseClick(h.left_menu().button("menu_theme"), Qt::LeftButton);
        // The button both stores the new theme and applies it; a setting alone would leave the
        // page as it was.
        QCOMPARE(h.config.get_string({"ui", "theme"}, ""), std::string("light"));
        QCOMPARE(w.theme(), std::string("light"));
        QVERIFY(w.findChild<VpnPage*>()->vpn_browser->toHtml() != dark_page);

        const QString russian_back = w.findChild<VpnPage*>()->_vpn_back_btn->text();
        const QString russian_page = w.findChild<VpnPage*>()->vpn_browser->toHtml();
        h.config.set({"ui", "language"}, "en");
        // Changing the setting does not relabel what is already built. This call passes the
        // language on to the pages, so it has to follow the change.
        w._apply_language();
        QVERIFY(w.findChild<VpnPage*>()->_vpn_back_btn->text() != russian_back);
        QVERIFY(w.findChild<VpnPage*>()->vpn_browser->toHtml() != russian_page);
    }

    // The keys are easily confused: "menu_search" opens the search page and "tab_search" the VPN
    // page.
    void search_and_vpn_entries_each_open_their_own_page() {
        Harness h(Json::parse(R"({"ui": {"language": "ru"}})"));
        MainWindow& w = *h.window;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* pages = w.findChild<QTabWidget*>("pages");
        auto* search_page = w.findChild<SearchPage*>();
        QWidget* torrents = pages->currentWidget();
        QTest::mouseClick(h.left_menu().button("menu_search"), Qt::LeftButton);
        QCOMPARE(pages->currentWidget(), static_cast<QWidget*>(search_page));
        QTest::mouseClick(h.left_menu().button("tab_search"), Qt::LeftButton);
        QCOMPARE(pages->currentWidget(), static_cast<QWidget*>(w.findChild<VpnPage*>()));
        // From the VPN page the first press opens the search; pressing again while it is open goes
        // back to the torrents, so the button works as a switch.
        QTest::mouseClick(h.left_menu().button("menu_search"), Qt::LeftButton);
        QTest::mouseClick(h.left_menu().button("menu_search"), Qt::LeftButton);
        QCOMPARE(pages->currentWidget(), torrents);
        QCOMPARE(search_page->search_button()->text(), QString("Искать"));
        h.config.set({"ui", "language"}, "en");
        w._apply_language();
        QCOMPARE(search_page->search_button()->text(), QString("Search"));
    }

    // Starts in Russian and changes to English, so that English labels cannot simply be left over
    // from the construction.
    void language_switch_relabels_the_window() {
        Harness h(Json::parse(R"({"ui": {"language": "ru"}})"));
        h.config.set({"ui", "language"}, "en");
        // An empty version keeps the window title to the bare program name, and the title check
        // need not follow the releases.
        h.config.set({"app_version"}, "");
        h.window->_apply_language();
        QCOMPARE(h.window->windowTitle(), QString("Talvoro"));
        auto header = [&](int c) {
            return h.model().headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        };
        QCOMPARE(header(TorrentTableModel::Name), QString("Name"));
        QCOMPARE(header(TorrentTableModel::Peers), QString("Peers ↓↑"));
        // Pages are found by position here: the notifications are the fourth tab, so a page
        // inserted before them changes this number.
        QCOMPARE(h.window->findChild<QTabWidget*>("pages")->tabText(3), QString("Notifications"));
    }
};

TALVORO_TEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
