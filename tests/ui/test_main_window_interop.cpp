// The real window on the real engine, with a real tracker and aria2c seeding on loopback.

#include <QContextMenuEvent>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <csignal>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "client/client.h"
#include "client/session_keeper.h"
#include "client/user_choices.h"
#include "core/config.h"
#include "core/session_store.h"
#include "engine/core_proxy.h"
#include "engine/engine_test_config.h"
#include "engine/torrent_core.h"
#include "message_box_catcher.h"
#include "support/interop.h"
#include "support/test_home.h"
#include "support/window_answers.h"
#include "ui/adding/torrent_adding.h"
#include "ui/main_window.h"
#include "ui/shell/left_menu.h"
#include "ui/table/active_table_view.h"
#include "ui/table/torrent_table.h"

using namespace talvoro;
using talvoro::testing::wait_until;
namespace fs = std::filesystem;

namespace {

// Runs whole user journeys: a case makes a payload and its .torrent in a temporary directory,
// points a Config's save folder there, opens a window on an engine and polls until the expected
// state shows. The helpers look at one torrent from two sides: status_of reads the engine's
// snapshot, state_cell the text in the table, and the two may lag behind each other. Where a
// download is involved, the tracker must already count the aria2c seeder before the window is
// built. What survives a window goes through SessionStore, which is why init() empties it before
// each case.
std::optional<TorrentStatus> status_of(MainWindow& w, const std::string& hash) {
    for (const TorrentStatus& s : w.client().core().get_status_snapshot())
        if (s.info_hash == hash)
            return s;
    // An empty result means the engine does not list the hash, which the removal case below waits
    // for.
    return std::nullopt;
}

// Looks the table up by object name on every call, so it follows whichever window is passed in.
// The window must already have built its table, because the result is dereferenced.
ActiveTableView& table_of(MainWindow& w) {
    return *w.findChild<ActiveTableView*>("active_table");
}

// Asks the model for the row by hash each time, since a row number does not identify a torrent.
// Before the row exists this gives an empty string, so a wait for "Seeding" simply keeps polling.
QString state_cell(MainWindow& w, const std::string& hash) {
    TorrentTableModel& model = table_of(w).table_model();
    const int row = model.row_of(hash);
    if (row < 0)
        return {};
    return model.data(model.index(row, TorrentTableModel::State), Qt::DisplayRole).toString();
}

// A window that is neither shown nor given add-dialog answers; it suits a case that adds its
// torrent straight through the core. The outlets write into the caller's answers, so that object
// has to outlive the window.
std::unique_ptr<MainWindow> window_answered_by(Config& config, testing::Answers& answers) {
    MainWindowOptions options;
    options.outlets = std::make_unique<testing::AnsweringOutlets>(answers);
    return std::make_unique<MainWindow>(config, std::make_unique<TorrentCore>(config),
                                        std::string(), std::move(options));
}

// A window as start-up builds it, with the prompts that have no place offscreen answered.
std::unique_ptr<MainWindow> make_window(Config& config, testing::Answers& answers,
                                        QStringList& errors,
                                        std::unique_ptr<CoreInterface> engine = {}) {
    // No engine given means one inside this process. The worker case passes a CoreProxy instead,
    // because it needs a child process to kill.
    if (!engine)
        engine = std::make_unique<TorrentCore>(config);
    MainWindowOptions options;
    options.outlets = std::make_unique<testing::AnsweringOutlets>(answers);
    auto w =
        std::make_unique<MainWindow>(config, std::move(engine), std::string(), std::move(options));
    w->adding().prompts.run_dialog = [](QDialog&) { return true; };  // OK in the add dialog
    // Errors are collected rather than shown, so a case can check that there were none. The list
    // is captured by reference and must outlive the window.
    w->adding().prompts.error = [&errors](const QString& text) { errors << text; };
    w->show();
    return w;
}

// Shuts the client down while the window still exists, and only then destroys the window. The
// pointer is left null, so the same variable can take a second window.
void close_window(std::unique_ptr<MainWindow>& w) {
    w->client().shutdown();
    w.reset();
}

}  // namespace

// Qt Test runs the private slots as cases, with init() before each one. The cases share no
// members; what one could pass to the next lies in the session store.
class MainWindowInteropTest : public QObject {
    Q_OBJECT
private slots:
    // Each case starts from an empty session, whatever the one before left behind.
    void init() { SessionStore().save(Json::object()); }

    // Kills the worker twice: after the first death the torrent must return in a new process,
    // after the second the window must give up and say why. The second kill has to follow closely,
    // while the first still counts against the worker.
    void worker_death_restores_the_session_then_stops_the_engine() {
        QTemporaryDir tmp;
        auto path = [&](const QString& name) { return tmp.filePath(name); };
        // The payload is written where the torrent will be saved, and the torrent is made without
        // a tracker. It can therefore reach "Seeding" with no peer at all.
        QVERIFY(testing::write_payload(path("downloads/Local/a.bin"), 700000, 31));
        const QString torrent = path("local.torrent");
        QCOMPARE(testing::run_program("transmission-create",
                                      {"-o", torrent, path("downloads/Local")}, 60000),
                 0);
        const std::string hash = testing::info_hash_of(torrent).toStdString();
        Json tree = testing::loopback_config(path("downloads"));
        tree["ui"]["language"] = "en";
        Config config(tree);
        QStringList errors;
        testing::Answers answers;
        auto owned =
            std::make_unique<CoreProxy>(config, qEnvironmentVariable("TALVORO_EXE").toStdString());
        // Ownership moves into the window on the next line, so this reference is kept to read the
        // child's pid. It is valid only as long as the window lives.
        CoreProxy& proxy = *owned;
        auto w = make_window(config, answers, errors, std::move(owned));
        QLabel* core_status = w->findChild<QLabel*>("core_status");
        w->open_torrent_path(torrent.toStdString());
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
        QVERIFY(wait_until([&] { return state_cell(*w, hash) == "Seeding"; }, 60000));

        // SIGKILL cannot be caught, so the worker gets no chance to save anything on its way out.
        // What comes back must have been kept before the kill.
        const long long first = proxy.child_pid();
        ::kill(static_cast<pid_t>(first), SIGKILL);
        // Both conditions are needed: the cell may still read "Seeding" from the dead worker, and
        // a new pid alone does not show that the torrent was restored.
        QVERIFY(wait_until(
            [&] { return proxy.child_pid() != first && state_cell(*w, hash) == "Seeding"; },
            60000));
        QVERIFY(answers.messages.filter("Torrent core restarted").size() == 1);
        QVERIFY(!core_status->isVisible());

        ::kill(static_cast<pid_t>(proxy.child_pid()), SIGKILL);
        QVERIFY(wait_until([&] { return core_status->isVisible(); }, 10000));
        // Signal 9 is the SIGKILL sent above; the text carries the real cause of death to the
        // user.
        QCOMPARE(core_status->text(), QString("Core error: Core process ended by signal 9."));
        QVERIFY(wait_until([&] { return table_of(*w).table_model().rowCount() == 0; }, 5000));
        // The table is empty, but the saved session must still hold the torrent. If giving up also
        // cleared the store, the next start would have nothing to restore.
        QVERIFY(SessionStore().load().contains(hash));
        close_window(w);
    }

    // The worker engine dies under the window: the session comes back in the new worker by
    // itself; the second death within the minute leaves an empty table and the reason.
    void row_goes_from_downloading_to_seeding() {
        // The save folder starts out empty here, so the payload can only come from the aria2c
        // seeder, found through the tracker.
        QTemporaryDir tmp;
        auto path = [&](const QString& name) { return tmp.filePath(name); };
        testing::Tracker tracker;
        QVERIFY2(tracker.launch(), qPrintable(tracker.output()));
        // The odd 17 bytes keep the file from being a whole number of pieces, so a short last
        // piece is covered as well.
        QVERIFY(testing::write_payload(path("seed/Payload/movie.bin"), 3 * 1024 * 1024 + 17, 7));
        QVERIFY(testing::write_payload(path("seed/Payload/notes.txt"), 4321, 8));
        const QString torrent = path("payload.torrent");
        QString out;
        QCOMPARE(
            testing::run_program(
                "transmission-create",
                {"-o", torrent, "-t", tracker.announce_url(), path("seed/Payload")}, 60000, &out),
            0);
        const QString hash = testing::info_hash_of(torrent);
        // The hash is allowed before the seeder starts, so that its first announce is already
        // accepted.
        QVERIFY(tracker.allow(hash));
        testing::Aria2Peer seeder;
        QVERIFY(seeder.seed(torrent, path("seed")));
        // Waits until the tracker counts the seeder. If the window announced earlier, it could get
        // an empty peer list and would have to wait for a later announce.
        QVERIFY2(wait_until([&] { return tracker.seeds(hash) >= 1; }, 60000),
                 qPrintable(seeder.output()));

        Json tree = default_config();
        const int port = testing::free_port();
        tree["listen_interfaces"] = "127.0.0.1:" + std::to_string(port);
        // With DHT, local discovery and port mapping off, the tracker is the one source of peers
        // and the test leaves the local network alone.
        for (const char* key : {"dht", "lsd", "upnp", "natpmp"})
            tree[key] = false;
        tree["save_path"] = path("downloads").toStdString();
        // The payload is 3145745 + 4321 = 3150066 bytes, so at 1024 KB a second it takes about
        // three seconds. Without the limit, loopback could finish between two polls and
        // "Downloading" would go unseen.
        tree["global_download_limit_kb"] = 1024;  // a few seconds of downloading to watch
        tree["ui"]["language"] = "en";
        QDir().mkpath(path("downloads"));
        Config config(tree);

        testing::Answers answers;
        std::unique_ptr<MainWindow> owner = window_answered_by(config, answers);
        MainWindow& window = *owner;
        const QStringList& messages = answers.messages;
        // The engine must return the same info hash that was read from the .torrent, since the
        // lookups below go by that hash.
        QCOMPARE(window.client().core().add_torrent_file(torrent.toStdString(),
                                                         path("downloads").toStdString()),
                 hash.toStdString());

        // "Downloading" is a passing state and cannot be checked afterwards, so the poll gathers
        // each text it sees. Empty text means there is no row yet and is left out.
        std::set<QString> seen;
        auto state_text = [&]() -> QString { return state_cell(window, hash.toStdString()); };
        const bool seeded = wait_until(
            [&] {
                const QString text = state_text();
                if (!text.isEmpty())
                    seen.insert(text);
                return text == "Seeding";
            },
            180000, 100);
        QVERIFY2(seeded, qPrintable(seeder.output()));
        QVERIFY(seen.count("Downloading"));
        QVERIFY(testing::same_file(path("seed/Payload/movie.bin"),
                                   path("downloads/Payload/movie.bin")));
        // The message may come a little after the cell turns to "Seeding", so it is waited for
        // separately.
        QVERIFY(wait_until([&] { return !messages.isEmpty(); }, 5000));
        QTest::qWait(2500);  // two more passes: still one message
        QCOMPARE(messages, QStringList{"Download Complete: Payload"});

        // This case leaves through the tray's quit path instead of close_window; the window object
        // itself goes when owner leaves scope.
        window._quit_from_tray();
    }

    // Follows two torrents through two windows. "Local" is found on disk, paused, and must stay
    // paused after the restart; "Payload" is downloaded, restored without a recheck, and finally
    // removed with its files.
    void add_seed_pause_restart_and_remove_with_files() {
        QTemporaryDir tmp;
        auto path = [&](const QString& name) { return tmp.filePath(name); };
        auto exists = [&](const QString& name) { return fs::exists(path(name).toStdString()); };
        testing::Tracker tracker;
        QVERIFY2(tracker.launch(), qPrintable(tracker.output()));

        // "Local" already lies in the save folder and nobody else has it; "Payload" only the
        // seeder has.
        QVERIFY(testing::write_payload(path("downloads/Local/a.bin"), 700000, 3));
        QVERIFY(testing::write_payload(path("downloads/Local/b.bin"), 5000, 4));
        QVERIFY(testing::write_payload(path("downloads/unrelated.txt"), 10, 5));
        QVERIFY(testing::write_payload(path("seed/Payload/movie.bin"), 2 * 1024 * 1024 + 17, 7));
        QVERIFY(testing::write_payload(path("seed/Payload/notes.txt"), 4321, 8));
        const QString local_torrent = path("local.torrent");
        const QString remote_torrent = path("payload.torrent");
        for (auto [source, out] : {std::pair{path("downloads/Local"), local_torrent},
                                   std::pair{path("seed/Payload"), remote_torrent}})
            QCOMPARE(testing::run_program("transmission-create",
                                          {"-o", out, "-t", tracker.announce_url(), source}, 60000),
                     0);
        const std::string local = testing::info_hash_of(local_torrent).toStdString();
        const std::string remote = testing::info_hash_of(remote_torrent).toStdString();
        // Only the remote hash is allowed on the tracker. "Local" carries the same announce
        // address but has to become a seed without it.
        QVERIFY(tracker.allow(QString::fromStdString(remote)));
        testing::Aria2Peer seeder;
        QVERIFY(seeder.seed(remote_torrent, path("seed")));
        QVERIFY2(
            wait_until([&] { return tracker.seeds(QString::fromStdString(remote)) >= 1; }, 60000),
            qPrintable(seeder.output()));

        Json tree = default_config();
        tree["listen_interfaces"] = "127.0.0.1:" + std::to_string(testing::free_port());
        for (const char* key : {"dht", "lsd", "upnp", "natpmp"})
            tree[key] = false;
        tree["save_path"] = path("downloads").toStdString();
        tree["ui"]["language"] = "en";
        Config config(tree);
        QStringList errors;

        testing::Answers answers;
        auto w = make_window(config, answers, errors);
        w->open_torrent_path(local_torrent.toStdString());
        w->open_torrent_path(remote_torrent.toStdString());
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
        // Latches to true if any poll sees "Local" downloading. A seed state alone would not show
        // whether the data was found on disk or fetched.
        bool local_moved = false;
        QVERIFY(wait_until(
            [&] {
                auto s = status_of(*w, local);
                local_moved = local_moved || (s && s->download_rate > 0);
                return s && s->is_seed && state_cell(*w, local) == "Seeding";
            },
            60000, 50));
        QVERIFY(!local_moved);
        QVERIFY2(wait_until([&] { return state_cell(*w, remote) == "Seeding"; }, 180000),
                 qPrintable(seeder.output()));
        QVERIFY(testing::same_file(path("seed/Payload/movie.bin"),
                                   path("downloads/Payload/movie.bin")));

        // Pause "Local" from the left menu, on the row the user clicked.
        QTableView* table = &table_of(*w);
        TorrentTableModel& model = table_of(*w).table_model();
        // The click goes to the middle of the row's first cell in viewport coordinates. It selects
        // the row that the menu button then acts on.
        const QRect row_rect = table->visualRect(model.index(model.row_of(local), 0));
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, row_rect.center());
        QTest::mouseClick(w->findChild<LeftMenu*>()->button("menu_pause"), Qt::LeftButton);
        // The pause is checked in three places: the user's choice changes at once, the engine
        // follows later and is waited for, and the store must hold the flag for the next window.
        QVERIFY(w->client().choices().paused(local));
        QVERIFY(wait_until([&] { return status_of(*w, local)->paused; }, 10000));
        QVERIFY(entry_flag(SessionStore().load()[local], "paused"));

        // Nobody downloads from this window, so an upload of 4242 is planted and marked as risen.
        // Setting the last save time to 0 makes the next persist count as due instead of too soon
        // after the previous one.
        w->client().memory().session_uploaded_runtime[remote] = 4242;
        w->client().memory().uploaded_risen.insert(remote);
        w->client().session()._session_last_save = 0;
        w->_persist_current_session();
        const long long saved_upload = entry_int(SessionStore().load()[remote], "uploaded_total");
        // At least 4242, not exactly: real uploading may add to the planted amount.
        QVERIFY(saved_upload >= 4242);
        close_window(w);

        // A new window on the same data directory brings both back by itself.
        tree["listen_interfaces"] = "127.0.0.1:" + std::to_string(testing::free_port());
        // The second window gets a fresh port, so it does not depend on the first one's port being
        // free again. The same Config object is kept and only its contents are replaced.
        config.replace(tree);
        w = make_window(config, answers, errors);
        // The spy is attached after the window is built, so the restore has to finish later, from
        // the event loop, for the count to reach 1.
        QSignalSpy restored(w.get(), &MainWindow::restore_finished);
        // Latches like local_moved: a single poll that sees checking fails the case. Together with
        // the report's zero it shows that the saved state was accepted without reading the files
        // again.
        bool checked = false;
        QVERIFY(wait_until(
            [&] {
                auto s = status_of(*w, remote);
                checked = checked || (s && (s->checking || s->state == "checking_files"));
                return restored.count() == 1 && s && s->is_seed;
            },
            60000, 20));
        QVERIFY(!checked);
        QCOMPARE(w->client().session().restore_report().rechecked, 0);
        QVERIFY(w->client().choices().paused(local));
        QVERIFY(wait_until(
            [&] {
                return state_cell(*w, local) == "Paused" && state_cell(*w, remote) == "Seeding";
            },
            30000));
        QVERIFY(status_of(*w, local)->paused);
        w->client().session()._session_last_save = 0;
        w->_persist_current_session();
        // Kept across the restart: only more uploading may raise it.
        QVERIFY(entry_int(SessionStore().load()[remote], "uploaded_total") >= saved_upload);

        // Remove + Files from the right-click menu: only that torrent's files go.
        answers.menu = [](QMenu& menu) -> QAction* {
            for (QAction* action : menu.actions())
                if (action->data().toString() == "ctx_remove_files")
                    return action;
            return nullptr;
        };
        // The earlier table was destroyed with the first window, so both table and model are
        // looked up again.
        table = &table_of(*w);
        TorrentTableModel& restored_model = table_of(*w).table_model();
        const QPoint pos =
            table->visualRect(restored_model.index(restored_model.row_of(remote), 0)).center();
        QContextMenuEvent menu_event(QContextMenuEvent::Mouse, pos,
                                     table->viewport()->mapToGlobal(pos));
        testing::MessageBoxCatcher question;
        // The answer must be set before the event is sent: the menu and its question are handled
        // inside sendEvent, as the check right after it relies on.
        question.set_answer_button("removeFilesConfirm");
        QApplication::sendEvent(table->viewport(), &menu_event);
        QCOMPARE(question.seen().size(), size_t(1));
        // The cell says "Removed" at once, while the files and the engine's entry go later and are
        // waited for separately.
        QCOMPARE(state_cell(*w, remote), QString("Removed"));
        QVERIFY(wait_until([&] { return !exists("downloads/Payload/movie.bin"); }, 30000));
        QVERIFY(!exists("downloads/Payload"));
        // The other torrent's files, a stray file in the same save folder and the seeder's own
        // copy must all be left alone.
        QVERIFY(exists("downloads/Local/a.bin") && exists("downloads/Local/b.bin"));
        QVERIFY(exists("downloads/unrelated.txt"));
        QVERIFY(exists("seed/Payload/movie.bin"));
        QVERIFY(wait_until([&] { return !status_of(*w, remote); }, 10000));
        const Json entries = SessionStore().load();
        // A leftover entry would bring the removed torrent back at the next start.
        QVERIFY(!entries.contains(remote));
        QVERIFY(entries.contains(local));
        close_window(w);
    }
};

TALVORO_TEST_MAIN(MainWindowInteropTest)
#include "test_main_window_interop.moc"
