#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "support/test_core.h"
#include "support/test_home.h"
#include "ui/left_menu.h"
#include "ui/main_window.h"
#include "ui/speed_panel.h"
#include "ui/torrent_table.h"

using namespace talvoro;
using talvoro::testing::hash_for;
using talvoro::testing::make_status;
using talvoro::testing::TestCore;

namespace fs = std::filesystem;

namespace {

// A window over a scripted engine whose passes are driven by hand on a clock of our own.
struct Harness {
    Config config;
    TestCore* core = nullptr;
    std::unique_ptr<MainWindow> window;
    double now = 0.0;
    QStringList messages;
    int restores = 0;

    explicit Harness(Json overrides = Json::object(), bool with_core = true) {
        Json tree = default_config();
        tree["ui"]["language"] = "en";
        tree["save_path"] =
            (fs::path(talvoro::testing::test_home().toStdString()) / "Downloads").string();
        _deep_merge(tree, overrides);
        config.replace(tree);
        std::unique_ptr<CoreInterface> engine;
        if (with_core) {
            auto test_core = std::make_unique<TestCore>();
            core = test_core.get();
            engine = std::move(test_core);
        }
        window = std::make_unique<MainWindow>(config, with_core, false, std::string(),
                                              std::move(engine));
        MainWindow& w = *window;
        now = w.clock();
        w.clock = [this] { return now; };
        w.timer->stop();
        w._session_timer->stop();
        w.hooks.prompt_file_association = nullptr;
        w.hooks.check_updates = nullptr;
        w.hooks.notify = [this](const std::string& title, const std::string& message) {
            messages << QString::fromStdString(title + ": " + message);
        };
        w.hooks.restore_session = [this] { ++restores; };
    }
    ~Harness() {
        window->_allow_close = true;
        window.reset();
    }

    void pass(double step = 1.0) {
        now += step;
        window->refresh();
    }
    TorrentTableModel& model() { return *window->active_model; }
    QString cell(int row, int column) {
        return model().data(model().index(row, column), Qt::DisplayRole).toString();
    }
    int row_of(const std::string& name) { return model().row_of(hash_for(name)); }
    QString state_of(const std::string& name) {
        return cell(row_of(name), TorrentTableModel::State);
    }
};

QPoint centre_of_row(QTableView* table, int row) {
    return table->visualRect(table->model()->index(row, 0)).center();
}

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
            QCOMPARE(h.cell(h.row_of(name), TorrentTableModel::Down), QString("0 KB/s"));
        }
        h.core->clear_calls();
        h.pass();
        QCOMPARE(h.core->count("pause_torrent") + h.core->count("resume_torrent"), 0);

        h.core->status(hash_for("b")).progress = 1.0;
        h.pass();
        QCOMPARE(h.core->hashes_of("resume_torrent"), (std::vector<std::string>{hash_for("d")}));
        QCOMPARE(h.state_of("b"), QString("Seeding"));
        QCOMPARE(h.state_of("d"), QString("Downloading"));
        QCOMPARE(h.state_of("e"), QString("Waiting"));
    }

    void completion_messages_are_held_back_until_a_pass_completes() {
        Harness h;
        h.core->statuses = {make_status("ready", 1.0), make_status("film", 0.5)};
        int library_calls = 0;
        h.window->hooks.update_library = [&](const std::vector<TorrentStatus>&) {
            if (++library_calls == 1)
                throw std::runtime_error("library not ready");
        };
        h.pass();  // abandoned after the table: messages stay held back
        QVERIFY(h.window->_suppress_complete_notifications);
        h.core->status(hash_for("film")).progress = 1.0;
        h.pass();
        QCOMPARE(h.messages, QStringList{"Download Complete: film"});
        QVERIFY(!h.window->_suppress_complete_notifications);
        h.pass();
        QCOMPARE(h.messages.size(), 1);
    }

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
        QCOMPARE(spy.at(0).at(1).toString(), QString("film"));
    }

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
        h.pass();
        QCOMPARE(h.core->count("force_announce_all"), 1);
        for (int i = 0; i < 29; ++i)
            h.pass();
        QCOMPARE(h.core->count("force_announce_all"), 1);
        h.pass(1.5);
        QCOMPARE(h.core->count("force_announce_all"), 2);
        // One pass with a peer starts the count again.
        h.core->status(hash_for("idle1")).num_peers = 1;
        h.pass(40);
        h.core->status(hash_for("idle1")).num_peers = 0;
        for (int i = 0; i < 4; ++i)
            h.pass(10);
        QCOMPARE(h.core->count("force_announce_all"), 2);
        h.pass();
        QCOMPARE(h.core->count("force_announce_all"), 3);
    }

    void user_pauses_and_stops_are_reasserted_every_pass() {
        Harness h;
        h.core->statuses = {make_status("p"), make_status("s"), make_status("run")};
        h.window->_paused_user.insert(hash_for("p"));
        h.window->_stopped_user.insert(hash_for("s"));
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
        h.core->failing = {"stop_torrent"};
        h.pass();
        QCOMPARE(h.core->hashes_of("pause_torrent"),
                 (std::vector<std::string>{hash_for("p"), hash_for("s")}));
        h.core->failing = {"stop_torrent", "pause_torrent"};
        h.core->status(hash_for("run")).download_rate = 4096;
        h.pass();
        QCOMPARE(h.cell(h.row_of("run"), TorrentTableModel::Down), QString("0 KB/s"));
        h.core->failing.clear();
        h.pass();
        QCOMPARE(h.cell(h.row_of("run"), TorrentTableModel::Down), QString("4.0 KB/s"));
    }

    void missing_files_mark_appears_and_clears_within_15s() {
        Harness h;
        const fs::path save = h.config.get_string({"save_path"}, "");
        fs::create_directories(save / "album");
        const fs::path file = save / "album" / "track.flac";
        std::ofstream(file) << "music";
        auto s = make_status("album", 1.0);
        s.upload_rate = 1000;
        h.core->statuses = {s};
        h.core->files[s.info_hash] = {{0, "album/track.flac", 5}};
        h.pass();
        QCOMPARE(h.state_of("album"), QString("Seeding"));

        fs::remove(file);
        h.pass(5);
        QCOMPARE(h.state_of("album"), QString("Seeding"));
        h.pass(11);
        QCOMPARE(h.state_of("album"), QString("Removed"));
        const QModelIndex name = h.model().index(0, TorrentTableModel::Name);
        QCOMPARE(h.model().data(name, Qt::BackgroundRole).value<QColor>(), QColor("#3A1414"));
        QCOMPARE(h.cell(0, TorrentTableModel::Up), QString("0 KB/s"));
        QCOMPARE(h.model().data(h.model().index(0, 0), TorrentTableModel::BarStateRole).toString(),
                 QString("missing"));

        std::ofstream(file) << "music";
        h.pass(16);
        QCOMPARE(h.state_of("album"), QString("Seeding"));
    }

    void selection_rules() {
        Harness h;
        h.core->statuses = {make_status("one"), make_status("two")};
        h.pass();
        MainWindow& w = *h.window;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTableView* table = w.active_table;
        auto select_first = [&] {
            QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, centre_of_row(table, 0));
            QVERIFY(w._user_selected);
            QCOMPARE(table->selectionModel()->selectedRows().size(), 1);
        };
        select_first();

        // A left-menu button keeps the selection, so its command acts on it.
        int selected_when_run = -1;
        w.left_menu->set_action("menu_pause", [&] {
            selected_when_run = static_cast<int>(table->selectionModel()->selectedRows().size());
        });
        QToolButton* menu_button = w.left_menu->button("menu_pause");
        QVERIFY(menu_button);
        QTest::mouseClick(menu_button, Qt::LeftButton);
        QCOMPARE(selected_when_run, 1);
        // A right click elsewhere keeps it too.
        QTest::mousePress(w.speed_panel, Qt::RightButton);
        QCOMPARE(table->selectionModel()->selectedRows().size(), 1);
        // A left click on the header is outside the rows area and clears it.
        left_press(table->horizontalHeader());
        QCOMPARE(table->selectionModel()->selectedRows().size(), 0);
        QVERIFY(!w._user_selected);

        select_first();
        left_press(w.speed_panel);
        QCOMPARE(table->selectionModel()->selectedRows().size(), 0);

        // A pass that changes the order rebuilds the rows and drops the selection.
        select_first();
        h.pass();
        QCOMPARE(table->selectionModel()->selectedRows().size(), 1);
        w._paused_user.insert(hash_for("one"));
        h.pass();
        QCOMPARE(table->selectionModel()->selectedRows().size(), 0);
        QVERIFY(!w._user_selected);
        QCOMPARE(h.row_of("one"), 1);
    }

    void selected_rows_paint_with_the_selected_bar() {
        Harness h;
        h.core->statuses = {make_status("paint", 0.42)};
        h.window->_paused_user.insert(hash_for("paint"));
        h.pass();
        MainWindow& w = *h.window;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.active_table->selectRow(0);
        QImage image = w.active_table->viewport()->grab().toImage();
        QVERIFY(!image.isNull());
        auto* delegate = qobject_cast<TorrentTableDelegate*>(w.active_table->itemDelegate());
        QVERIFY(delegate);
        QProgressBar* bar = delegate->bar_for("paused", true);
        QCOMPARE(bar->property("state").toString(), QString("paused"));
        QCOMPARE(bar->property("selected").toBool(), true);
        QCOMPARE(bar->value(), 42);
        QCOMPARE(w.active_table->verticalHeader()->defaultSectionSize(), 62);
        QCOMPARE(w.active_table->horizontalHeader()->sectionSize(TorrentTableModel::Progress), 320);
        // The state cell keeps its own colours for the selection styling to restore.
        const QModelIndex state = h.model().index(0, TorrentTableModel::State);
        QCOMPARE(h.model().data(state, Qt::ForegroundRole).value<QColor>(), QColor("#FBE4A4"));
        QCOMPARE(h.model().data(state, Qt::BackgroundRole).value<QColor>(), QColor("#3A2B10"));
        QCOMPARE(h.cell(0, TorrentTableModel::Name), QString("   paint"));
        QCOMPARE(h.cell(0, TorrentTableModel::Peers), QString("↑0 ↓0"));
    }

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
        QVERIFY(!w.timer->isActive());
        // The application's about-to-quit hands the engine a second shutdown.
        w.core->shutdown();
        QCOMPARE(h.core->shutdown_calls, 2);
        QVERIFY(w.close());
    }

    void without_engine_the_label_gives_the_reason_and_nothing_restores() {
        Harness h(Json::object(), false);
        QCoreApplication::processEvents();
        QCOMPARE(h.restores, 0);
        QVERIFY(!h.window->core_status_label->isHidden());
        QCOMPARE(h.window->core_status_label->text(),
                 QString("Core error: Torrent core disabled by --no-core"));
        h.pass();
        QCOMPARE(h.model().rowCount(), 0);
        QCOMPARE(h.window->speed_panel->session_down_bytes(), 0.0);
    }

    void with_engine_the_session_restores_once_and_the_label_hides() {
        Harness h;
        QTRY_COMPARE(h.restores, 1);
        QVERIFY(h.window->core_status_label->isHidden());
    }

    void debug_geometry_log_writes_only_changes() {
        qputenv("TALVORO_LOG", "1");
        Harness h;
        MainWindow& w = *h.window;
        w.resize(900, 600);
        w._log_state();
        w._log_state();
        w.resize(901, 600);
        w._log_state();
        qunsetenv("TALVORO_LOG");
        std::string log;
        QVERIFY(read_file(log_path(), log));
        QStringList lines;
        for (const QString& line : QString::fromStdString(log).split('\n'))
            if (line.contains("Window state: "))
                lines << line.mid(line.indexOf("Window state: "));
        QCOMPARE(lines.size(), 2);
        QVERIFY2(
            lines[0].startsWith("Window state: visible=False minimized=False size=900x600 pos=("),
            qPrintable(lines[0]));
        QVERIFY(lines[1].contains("size=901x600"));
    }

    void language_switch_relabels_the_window() {
        Harness h(Json::parse(R"({"ui": {"language": "ru"}})"));
        h.config.set({"ui", "language"}, "en");
        h.config.set({"app_version"}, "");
        h.window->_apply_language();
        QCOMPARE(h.window->windowTitle(), QString("Talvoro"));
        auto header = [&](int c) {
            return h.model().headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        };
        QCOMPARE(header(TorrentTableModel::Name), QString("Name"));
        QCOMPARE(header(TorrentTableModel::Peers), QString("Peers ↓↑"));
        QCOMPARE(h.window->tabs->tabText(3), QString("Notifications"));
    }
};

TALVORO_TEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
