/*
 * Exercises the ways a torrent can enter the client (drops, paths, magnet text, the add dialog,
 * addresses) and the making of a new one, against an engine double that records what it is asked
 * to add. init() rebuilds the object chain over an emptied scratch folder and swaps the blocking
 * prompts for lambdas, so that nothing waits for a person. A typical test then sets the engine's
 * summary, the config or `answer`, calls an entry point of `adding`, and compares the recorded
 * adds with the keeper's entries, the errors and the toasts. The last tests cover file names, HTTP
 * downloads and the smaller dialogs.
 */
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/existing_data.h"
#include "client/safe_file_name.h"
#include "client/save_paths.h"
#include "client/session_keeper.h"
#include "client/user_choices.h"
#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/session_store.h"
#include "core/storage.h"
#include "i18n/i18n.h"
#include "net/local_server.h"
#include "support/test_core.h"
#include "support/test_home.h"
#include "support/torrent_file.h"
#include "ui/adding/add_torrent_dialog.h"
#include "ui/adding/file_selection_dialog.h"
#include "ui/adding/magnet_dialog.h"
#include "ui/adding/torrent_adding.h"

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

std::string home() {
    return testing::test_home().toStdString();
}

// Parent folders are made first because std::ofstream doesn't create them. The content is a run of
// one letter: the tests depend on the size and the path, and "x.torrent" written this way is no
// real torrent, which works because the engine double answers inspection from `summary`.
void write_bytes(const fs::path& path, size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'z');
}

// Records the arguments of the adds on top of the base double. Where an override calls the base,
// it does so first, so an add that the base makes fail with an exception leaves no record in
// `adds`.
struct AddingCore : testing::TestCore {
    struct Add {
        std::string what, save_path;
        bool seed_if_exists;
        // Set to true by add_torrent_file_paused() alone; the three-value initialisers of the
        // other adds leave it false. That is how a test tells an add that was held from the start
        // from one paused afterwards by pause_torrent.
        bool paused = false;
    };
    std::vector<Add> adds;
    // What inspection returns. init() fills it; a test that resets it plays a file the engine
    // can't describe.
    std::optional<TorrentSummary> summary;
    std::vector<int> priorities;
    // Returned by all the adds, so two adds in one test share a single hash and a single entry in
    // the keeper. Tests that add twice must tell the adds apart by their place in `adds`.
    std::string hash = testing::hash_for("added");

    std::string add_torrent_file(const std::string& path, const std::string& save_path,
                                 bool seed) override {
        TestCore::add_torrent_file(path, save_path, seed);
        adds.push_back({path, save_path, seed});
        return hash;
    }
    // There is no seed argument on this path, so seed_if_exists is recorded as false. The base is
    // not called here, so look in `adds` for the call, not in count().
    std::string add_torrent_file_paused(const std::string& path,
                                        const std::string& save_path) override {
        adds.push_back({path, save_path, false, true});
        return hash;
    }
    std::string add_magnet(const std::string& uri, const std::string& save_path) override {
        TestCore::add_magnet(uri, save_path);
        adds.push_back({uri, save_path, false});
        return hash;
    }
    std::optional<TorrentSummary> inspect_torrent_file(const std::string& path) override {
        TestCore::inspect_torrent_file(path);
        return summary;
    }
    // Hashes `pieces` pieces of 40 ms each, on whatever thread calls it.
    int pieces = 20;
    // Stays at -1 unless the progress callback returned false; then it holds the piece count at
    // which hashing gave up.
    int stopped_at = -1;
    std::thread::id hashed_on;
    // With 20 pieces the callback runs 21 times, for 0 to 20, and the sleeps add up to about 840
    // ms, long enough for a 10 ms timer to fire many times. Cancelling throws before
    // create_torrent() is reached, so its call count stays 0 in that case.
    std::string create_torrent_with_progress(const std::string& source, const std::string& output,
                                             const std::vector<std::string>& trackers,
                                             const HashProgress& progress) override {
        hashed_on = std::this_thread::get_id();
        for (int done = 0; done <= pieces; ++done) {
            if (!progress(done, pieces)) {
                stopped_at = done;
                throw EngineError(kCreateCancelled);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        return create_torrent(source, output, trackers);
    }
    void set_file_priorities(const std::string& h, const std::vector<int>& list) override {
        TestCore::set_file_priorities(h, list);
        priorities = list;
    }
};

// The caller owns the returned object; the tests put it straight into a unique_ptr.
QMimeData* urls_of(const QStringList& urls) {
    auto* data = new QMimeData;
    QList<QUrl> list;
    for (const QString& u : urls)
        list << QUrl(u);
    data->setUrls(list);
    return data;
}

}  // namespace

// Qt Test runs the private slots as tests, except that init() runs before every test and every
// data row, and a slot ending in _data supplies the rows for the slot of the same name.
class TorrentAddingTest : public QObject {
    Q_OBJECT

    Config config{Json::object()};
    // This and `paths` are initialised from config, and members are initialised in the order of
    // declaration, so config has to stay above both.
    Translator translator{config};
    SavePaths paths{config};
    // init() fills these pointers in the order listed: the keeper takes the core, the store and
    // the storage, `existing` takes the keeper, and `adding` takes both `existing` and the keeper.
    std::unique_ptr<AddingCore> core;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<SessionStore> store;
    std::unique_ptr<SessionKeeper> keeper;
    std::unique_ptr<ExistingData> existing;
    std::unique_ptr<TorrentAdding> adding;
    UserChoices choices;
    fs::path root;
    QStringList errors;
    QStringList toasts;
    int dialogs_run = 0;
    std::function<bool(QDialog&)> answer;  // how the next dialogs are answered

private slots:
    void init() {
        root = fs::path(home()) / "adding";
        fs::remove_all(root);
        fs::create_directories(root / "dl");
        // Replacing the whole document drops settings left by the previous test, such as
        // show_add_dialog being off, before the two that all tests rely on are set.
        config.replace(Json::object());
        config.set({"save_path"}, utf8_of(root / "dl"));
        config.set({"ui", "language"}, "en");
        core = std::make_unique<AddingCore>();
        storage = std::make_unique<Storage>(root / "app.db");
        store = std::make_unique<SessionStore>(root / "session.json", root / "torrents");
        choices = UserChoices();
        keeper = std::make_unique<SessionKeeper>(*core, *store, *storage, paths, choices);
        existing = std::make_unique<ExistingData>(paths, *core, *storage, *keeper);
        adding = std::make_unique<TorrentAdding>(nullptr, *core, config, translator, paths,
                                                 *existing, *keeper, choices);
        errors.clear();
        toasts.clear();
        dialogs_run = 0;
        // Dialogs are accepted unless a test says otherwise. The hook below looks `answer` up when
        // a dialog runs, so a test can assign a new one after init() without touching the hook.
        answer = [](QDialog&) { return true; };
        adding->prompts.run_dialog = [this](QDialog& d) {
            ++dialogs_run;
            return answer(d);
        };
        adding->prompts.error = [this](const QString& text) { errors << text; };
        adding->notify_added = [this](const std::string& name) {
            toasts << QString::fromStdString(name);
        };
        // The figures agree with each other: three files of 10 bytes make 30, which the dialog
        // test later reads as "3 files | Size: 30.0 B". Tests that need an info_hash set it
        // themselves.
        core->summary = TorrentSummary{
            "Pack", 30, 3, {{0, "Pack/a", 10}, {1, "Pack/b", 10}, {2, "Pack/c", 10}}};
        write_bytes(root / "in" / "x.torrent", 50);
    }

    // `files` is the number of torrent files taken from the drop and `magnet` the text taken from
    // it. In the first row x.torrent and Y.TORRENT count and z.txt does not, giving 2. The test
    // never creates these files, so the decision rests on their names.
    void drops_data() {
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("files");
        QTest::addColumn<QString>("magnet");
        QTest::newRow("local torrent files in any case")
            << QStringList{"file:///a/x.torrent", "file:///b/Y.TORRENT", "file:///c/z.txt"} << ""
            << 2 << "";
        QTest::newRow("magnet dropped as a link adds nothing")
            << QStringList{"magnet:?xt=urn:btih:abc"} << "" << 0 << "";
        QTest::newRow("magnet text, trimmed") << QStringList{} << "  magnet:?xt=urn:btih:abc\n"
                                              << 0 << "magnet:?xt=urn:btih:abc";
        QTest::newRow("capital prefix is not taken from a drop")
            << QStringList{} << "MAGNET:?xt=urn:btih:abc" << 0 << "";
        QTest::newRow("other text") << QStringList{} << "hello" << 0 << "";
    }
    void drops() {
        QFETCH(QStringList, urls);
        QFETCH(QString, text);
        QFETCH(int, files);
        QFETCH(QString, magnet);
        std::unique_ptr<QMimeData> data(urls.isEmpty() ? new QMimeData : urls_of(urls));
        if (!text.isEmpty())
            data->setText(text);
        // Holds for every row, even for "hello", from which decide_drop() then takes nothing.
        // Accepting the drag is therefore wider than what the drop finally yields.
        QVERIFY(accepts_drag(data.get()));
        DropDecision d = decide_drop(data.get());
        QCOMPARE(int(d.torrent_files.size()), files);
        QCOMPARE(QString::fromStdString(d.magnet), magnet);
    }

    void dropped_files_always_open_the_dialog() {
        // With the dialog switched off a path opened directly is added at once, so three dialogs
        // for three dropped files show that drops don't follow this setting. Rejecting them all
        // leaves `adds` empty.
        config.set({"ui", "show_add_dialog"}, false);
        answer = [](QDialog&) { return false; };
        std::unique_ptr<QMimeData> data(
            urls_of({"file:///1.torrent", "file:///2.torrent", "file:///3.torrent"}));
        adding->handle_drop(data.get());
        QCOMPARE(dialogs_run, 3);
        QVERIFY(core->adds.empty());

        // Dropped magnet text goes to the engine without a folder and is not recorded.
        std::unique_ptr<QMimeData> text(new QMimeData);
        text->setText(" magnet:?xt=urn:btih:dropped");
        adding->handle_drop(text.get());
        QCOMPARE(core->adds.back().what, std::string("magnet:?xt=urn:btih:dropped"));
        QCOMPARE(core->adds.back().save_path, std::string());
        QVERIFY(!keeper->has_entry(core->hash));
    }

    // Every road in sees a torrent already listed before the engine does: none of them
    // adds it again, resets its entry or says it was added.
    void known_torrents_are_not_added_again() {
        const std::string known = core->hash;
        keeper->_remember_torrent(known, {}, "magnet:?xt=urn:btih:" + known);
        // A copy, so that the comparison at the end notices a change made to the stored entry.
        const Json before = *keeper->entry(known);
        std::vector<std::string> heard;
        adding->already_listed = [&](const std::string& hash, const std::string& name) {
            heard.push_back(hash + " " + name);
        };
        // Gives inspection the hash of the listed torrent, which is what lets the file be
        // recognised before an add is tried.
        core->summary->info_hash = known;
        const std::string file = utf8_of(root / "in" / "x.torrent");
        // The same file is opened with the dialog off and then on, to cover both the immediate
        // path and the one that would have asked.
        config.set({"ui", "show_add_dialog"}, false);
        adding->open_torrent_path(file);
        config.set({"ui", "show_add_dialog"}, true);
        adding->open_torrent_path(file);
        std::unique_ptr<QMimeData> dropped(
            urls_of({QUrl::fromLocalFile(QString::fromStdString(file)).toString()}));
        adding->handle_drop(dropped.get());
        std::unique_ptr<QMimeData> text(new QMimeData);
        // An upper-case hash must match the lower-case one in the list. The dn name is not used
        // either: the expected report carries the hash in place of a name, not "again".
        text->setText("magnet:?xt=urn:btih:" + QString::fromStdString(known).toUpper() +
                      "&dn=again");
        adding->handle_drop(text.get());
        adding->open_torrent_path("magnet:?xt=urn:btih:" + known);

        QVERIFY(core->adds.empty());
        QCOMPARE(dialogs_run, 0);
        QVERIFY(toasts.isEmpty());
        QCOMPARE(*keeper->entry(known), before);
        // Five attempts in order: the path with the dialog off, the path with it on and the
        // dropped file report the summary's name, then the dropped magnet and the opened magnet
        // report the hash twice.
        QCOMPARE(heard, (std::vector<std::string>{known + " Pack", known + " Pack", known + " Pack",
                                                  known + " " + known, known + " " + known}));
    }

    void open_path_choices() {
        // A capital prefix is accepted for an opened path, although the drop rows above refuse it.
        // The magnet goes to the configured folder and is recorded in the keeper, also unlike a
        // dropped one.
        adding->open_torrent_path("MAGNET:?xt=urn:btih:caps");
        QCOMPARE(core->adds.size(), size_t(1));
        QCOMPARE(core->adds[0].save_path, utf8_of(root / "dl"));
        QCOMPARE(entry_text(*keeper->entry(core->hash), "type"), std::string("magnet"));
        // A file manager's file:// address opens the file (the dialog is on by default).
        adding->open_torrent_path(
            QUrl::fromLocalFile(QString::fromStdString(utf8_of(root / "in" / "x.torrent")))
                .toString()
                .toStdString());
        QCOMPARE(dialogs_run, 1);
        QCOMPARE(core->adds.size(), size_t(2));
        QCOMPARE(core->adds.back().what, utf8_of(root / "in" / "x.torrent"));

        // What cannot be opened is said, not dropped.
        const std::vector<std::string> refused{utf8_of(root), utf8_of(root / "missing.torrent"),
                                               "https://example.invalid/x.torrent",
                                               utf8_of(root / "in" / "x.torrent.txt")};
        for (const std::string& path : refused)
            adding->open_torrent_path(path);
        QCOMPARE(core->adds.size(), size_t(2));
        QCOMPARE(errors.size(), qsizetype(refused.size()));
        for (size_t i = 0; i < refused.size(); ++i)
            QVERIFY2(errors[i].contains(QString::fromStdString(refused[i])), qPrintable(errors[i]));
    }

    void add_dialog_decisions_data() {
        // A placeholder is needed because Qt Test calls this slot before init(), so `root` can't
        // be relied on while the rows are being built.
        QTest::addColumn<QString>("folder_text");  // "<root>" replaced
        QTest::addColumn<bool>("start");
        QTest::addColumn<int>("cleared");  // files cleared, from the first
        QTest::addColumn<QString>("expected_folder");
        QTest::addColumn<bool>("expected_seed");
        QTest::addColumn<bool>("expected_paused");
        QTest::newRow("start box cleared, folder made: still runs")
            << "<root>/new/place" << false << 0 << "<root>/new/place" << true << false;
        // x.torrent is a regular file, so no folder can be made beneath it. Without a folder there
        // is no data to check, so seed is false, and with the start box cleared the torrent is
        // held. The row above clears the same box but can make its folder, and runs.
        QTest::newRow("folder cannot be made: held paused")
            << "<root>/in/x.torrent/sub" << false << 0 << "<root>/in/x.torrent/sub" << false
            << true;
        QTest::newRow("a file's name means its folder")
            << "<root>/in/x.torrent" << true << 0 << "<root>/in" << true << false;
        // An empty folder text falls back to the configured folder. Clearing all three files still
        // adds the torrent unpaused, with priorities {0, 0, 0}.
        QTest::newRow("every file cleared") << "" << true << 3 << "<root>/dl" << true << false;
    }
    void add_dialog_decisions() {
        QFETCH(QString, folder_text);
        QFETCH(bool, start);
        QFETCH(int, cleared);
        QFETCH(QString, expected_folder);
        QFETCH(bool, expected_seed);
        QFETCH(bool, expected_paused);
        QString r = QString::fromStdString(utf8_of(root));
        folder_text.replace("<root>", r);
        expected_folder.replace("<root>", r);
        // Plays the user: checks what the dialog shows first, then edits it before the default
        // `answer` accepts it. A QCOMPARE that fails in here returns from the lambda only, so the
        // checks after the prompt still run.
        adding->on_add_dialog = [&](AddTorrentDialog& d) {
            QCOMPARE(d.folder_edit()->text(), QString::fromStdString(utf8_of(root / "dl")));
            QCOMPARE(d.info_label()->text(), QString("3 files | Size: 30.0 B"));
            QCOMPARE(d.file_list()->item(0)->text(), QString("Pack/a (10.0 B)"));
            d.folder_edit()->setText(folder_text);
            d.start_box()->setChecked(start);
            for (int i = 0; i < cleared; ++i)
                d.file_list()->item(i)->setCheckState(Qt::Unchecked);
        };
        adding->_prompt_add_torrent(utf8_of(root / "in" / "x.torrent"));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(";")));
        QCOMPARE(core->adds.size(), size_t(1));
        QCOMPARE(QString::fromStdString(core->adds[0].save_path), expected_folder);
        QCOMPARE(core->adds[0].seed_if_exists, expected_seed);
        // 1 means wanted and 0 cleared. The list is expected even when nothing was cleared, so
        // this path hands {1, 1, 1} to the engine, whereas the add without a dialog sends no
        // priorities.
        std::vector<int> priorities(3, 1);
        for (int i = 0; i < cleared; ++i)
            priorities[i] = 0;
        QCOMPARE(core->priorities, priorities);
        QCOMPARE(choices.paused(core->hash), expected_paused);
        // The hold is a pause_torrent call made exactly once, and it must agree with the user's
        // recorded choice checked above.
        QCOMPARE(core->count("pause_torrent"), expected_paused ? 1 : 0);
        // The entry already tells the truth, without waiting for the periodic save.
        QCOMPARE(entry_flag(store->load()[core->hash], "paused"), expected_paused);
    }

    void add_dialog_uses_data_found_elsewhere() {
        // Same names and sizes as the summary's files, placed beside the .torrent and outside the
        // configured folder, which the dialog offers by default.
        write_bytes(root / "else" / "Pack" / "a", 10);
        write_bytes(root / "else" / "Pack" / "b", 10);
        write_bytes(root / "else" / "Pack" / "c", 10);
        // A real .torrent of that data: data outside the chosen folder must prove itself.
        QVERIFY(testing::write_test_torrent(
            QString::fromStdString(utf8_of(root / "else" / "x.torrent")),
            QString::fromStdString(utf8_of(root / "else")), {"Pack/a", "Pack/b", "Pack/c"}));
        // Nothing else in the dialog is touched, so the changed save path comes from the data that
        // was found. The torrent is also resumed once in spite of the cleared start box, since
        // there is data to check.
        adding->on_add_dialog = [](AddTorrentDialog& d) { d.start_box()->setChecked(false); };
        adding->_prompt_add_torrent(utf8_of(root / "else" / "x.torrent"));
        QCOMPARE(core->adds[0].save_path, utf8_of(root / "else"));
        QVERIFY(core->adds[0].seed_if_exists);
        QCOMPARE(core->count("resume_torrent"), 1);
    }

    void cancel_adds_nothing_and_no_summary_adds_at_once() {
        answer = [](QDialog&) { return false; };
        adding->_prompt_add_torrent(utf8_of(root / "in" / "x.torrent"));
        QVERIFY(core->adds.empty());
        // Without a summary there is nothing to show, so the file is added directly: the dialog
        // count stays at the 1 from the cancelled attempt, and neither resume nor pause is called.
        core->summary.reset();
        adding->_prompt_add_torrent(utf8_of(root / "in" / "x.torrent"));
        QCOMPARE(dialogs_run, 1);
        QCOMPARE(core->adds.size(), size_t(1));
        QVERIFY(core->adds[0].seed_if_exists);
        QCOMPARE(core->count("resume_torrent") + core->count("pause_torrent"), 0);
        // The engine's failure text reaches the user.
        core->failing.insert("add_torrent_file");
        adding->_prompt_add_torrent(utf8_of(root / "in" / "x.torrent"));
        QCOMPARE(errors, QStringList{"add_torrent_file failed"});
    }

    // While the configured folder is gone (a drive not mounted), an add without the dialog
    // is refused with the folder and the reason: neither this nor the engine makes it.
    void add_into_the_configured_folder_that_is_gone_is_refused() {
        // Removed after init(), so the config still names a folder that is no longer there.
        fs::remove_all(root / "dl");
        adding->_auto_add_torrent(utf8_of(root / "in" / "x.torrent"));
        // Forty hex digits, the length of a SHA-1 info hash, so the magnet is well formed and the
        // refusal can only be about the folder.
        adding->_add_magnet_text("magnet:?xt=urn:btih:" + std::string(40, 'c'));
        QVERIFY(core->adds.empty());
        QVERIFY(!fs::exists(root / "dl"));
        QCOMPARE(errors.size(), qsizetype(2));
        for (const QString& error : errors)
            QVERIFY2(error.contains(QString::fromStdString(utf8_of(root / "dl")) +
                                    ": No such file or directory"),
                     qPrintable(error));
    }

    void auto_add_starts_and_toasts() {
        // With no name in the summary the toast falls back to the file's own name, hence
        // "x.torrent" below.
        core->summary->name.clear();
        adding->_auto_add_torrent(utf8_of(root / "in" / "x.torrent"));
        QCOMPARE(toasts, QStringList{"x.torrent"});
        QCOMPARE(core->count("resume_torrent"), 1);
        QCOMPARE(core->count("set_file_priorities"), 0);
        QCOMPARE(core->adds[0].save_path, utf8_of(root / "dl"));
        QVERIFY(keeper->has_entry(core->hash));
        // A folder that does not exist is not created here, and then there is no recheck.
        core->adds.clear();
        // A missing folder passed explicitly is treated differently from a missing configured one:
        // the torrent is still added, with seed off because there is nothing on disk to check.
        adding->_auto_add_torrent(utf8_of(root / "in" / "x.torrent"), utf8_of(root / "nope"));
        QVERIFY(!core->adds[0].seed_if_exists);
        QVERIFY(!fs::exists(root / "nope"));
    }

    // A download the queue holds is added paused and not started; data on disk to check
    // never asks the queue.
    void auto_add_waits_when_the_queue_holds_it() {
        // Differs on purpose from core->hash, which the add returns: the queue is asked with the
        // hash from the summary, while the entry is kept under the one the engine gave back.
        core->summary->info_hash = testing::hash_for("x");
        std::vector<std::string> asked;
        // Says "hold" whenever it is asked, so an add that is not paused can only mean the queue
        // was not consulted.
        adding->queue_holds = [&](const std::string& hash) {
            asked.push_back(hash);
            return true;
        };
        adding->_auto_add_torrent(utf8_of(root / "in" / "x.torrent"), utf8_of(root / "nope"));
        QCOMPARE(asked, std::vector<std::string>{core->summary->info_hash});
        QVERIFY(core->adds.at(0).paused);
        QCOMPARE(core->count("resume_torrent"), 0);
        QVERIFY(keeper->has_entry(core->hash));

        // A folder that exists but holds none of its data is no reason to start it first.
        adding->_auto_add_torrent(utf8_of(root / "in" / "x.torrent"), utf8_of(root / "dl"));
        QCOMPARE(asked.size(), size_t(2));
        QVERIFY(core->adds.at(1).paused);

        // Its data on disk is checked at once, whatever the queue says.
        for (const char* name : {"a", "b", "c"})
            write_bytes(root / "dl" / "Pack" / name, 10);
        adding->_auto_add_torrent(utf8_of(root / "in" / "x.torrent"), utf8_of(root / "dl"));
        // Still 2, the first two adds having asked once each: with Pack/a, Pack/b and Pack/c in
        // place the third goes straight to a check.
        QCOMPARE(asked.size(), size_t(2));
        QVERIFY(core->adds.at(2).seed_if_exists && !core->adds.at(2).paused);
    }

    void trackers_from_text() {
        // Commas and line breaks both separate, spaces around an address are trimmed and empty
        // pieces vanish, so the blank line in the middle adds no entry. Text made of separators
        // alone gives an empty list.
        QCOMPARE(split_trackers("udp://a:1/announce, udp://b:2/announce\n\n udp://c:3/announce "),
                 (std::vector<std::string>{"udp://a:1/announce", "udp://b:2/announce",
                                           "udp://c:3/announce"}));
        QVERIFY(split_trackers(" ,\n ").empty());
        QCOMPARE(default_trackers().size(), size_t(2));
        QVERIFY(QString::fromStdString(default_trackers()[0]).contains(":80/announce"));
        QVERIFY(QString::fromStdString(default_trackers()[1]).contains(":1337/announce"));

        // The create flow hands the prompt's lines to the engine in order.
        adding->prompts.open_file = [](const QString&, const QString&) { return QString("/src"); };
        adding->prompts.save_file = [](const QString&, const QString&) { return QString("/o.t"); };
        QString shown;
        adding->prompts.info = [&](const QString&, const QString& text) { shown = text; };
        // Returning false rejects the prompt, so if the edit is missing or isn't prefilled with
        // the default trackers, the count of create_torrent below stays 0 and the test fails
        // there.
        answer = [](QDialog& d) {
            auto* edit = d.findChild<QPlainTextEdit*>("multilineEdit");
            if (!edit || !edit->toPlainText().contains(":1337/announce"))
                return false;
            edit->setPlainText("x, y\n\nz");
            return true;
        };
        adding->create_torrent();
        QCOMPARE(core->count("create_torrent"), 1);
        QCOMPARE(shown, QString("Torrent created."));
    }

    // While the engine hashes, the window goes on serving events behind a progress dialog;
    // Cancel stops the hashing and shows no box.
    void create_shows_progress_and_can_be_cancelled_data() {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("to the end") << false;
        QTest::newRow("cancelled") << true;
    }
    void create_shows_progress_and_can_be_cancelled() {
        QFETCH(bool, cancel);
        adding->prompts.open_file = [](const QString&, const QString&) { return QString("/src"); };
        adding->prompts.save_file = [](const QString&, const QString&) { return QString("/o.t"); };
        QString shown;
        adding->prompts.info = [&](const QString&, const QString& text) { shown = text; };
        int ticks = 0, most = 0, range = 0;
        QString label;
        QTimer ticking;
        // The timer lives on the test's own thread, so it can fire during create_torrent() only if
        // that call keeps serving events. The dialog is searched for by object name because the
        // call doesn't return until the work is over.
        QObject::connect(&ticking, &QTimer::timeout, [&] {
            ++ticks;
            for (QWidget* top : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<QProgressDialog*>(top);
                if (!dialog || dialog->objectName() != "createProgress" || !dialog->isVisible())
                    continue;
                most = std::max(most, dialog->value());
                range = dialog->maximum();
                label = dialog->labelText();
                // The click is noticed at a later progress call, so the exact stopping point
                // varies. The check below therefore accepts any piece from 5 up to, but not
                // including, 20.
                if (cancel && dialog->value() >= 5)
                    dialog->findChild<QPushButton*>()->click();
            }
        });
        ticking.start(10);
        adding->create_torrent();
        QVERIFY(core->hashed_on != std::this_thread::get_id());
        QVERIFY2(ticks > 10, QByteArray::number(ticks));
        QCOMPARE(range, 20);
        // The exception thrown on cancelling must not surface as an error; in the cancelled row
        // the info text stays empty too.
        QVERIFY(errors.isEmpty());
        if (cancel) {
            QVERIFY(core->stopped_at >= 5 && core->stopped_at < 20);
            QVERIFY(shown.isEmpty());
            QCOMPARE(core->count("create_torrent"), 0);
        } else {
            QVERIFY(most >= 10);
            // `label` is from the last tick that saw the dialog and `most` is the highest value
            // seen, so they match only if text and bar advance together.
            QCOMPARE(label, QString("Hashing pieces: %1 of 20").arg(most));
            QCOMPARE(shown, QString("Torrent created."));
        }
    }

    // The name is the last part of the address if that is an ordinary .torrent file name;
    // otherwise "download.torrent" replaces it as a whole, and no attempt is made to repair it.
    void safe_names_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << "https://h/files/My.Show.torrent"
                               << "My.Show.torrent";
        QTest::newRow("backslash split") << "https://h/a\\b.torrent"
                                         << "b.torrent";
        // The query is not cut off: the last part reads "x.torrent?id=1", which doesn't end in
        // .torrent, so the fallback is used.
        QTest::newRow("query") << "https://h/x.torrent?id=1"
                               << "download.torrent";
        QTest::newRow("upper-case extension") << "https://h/X.TORRENT"
                                              << "download.torrent";
        // CON and LPT1 are reserved device names on Windows, with or without an extension and in
        // any case.
        QTest::newRow("device name") << "https://h/con.torrent"
                                     << "download.torrent";
        QTest::newRow("numbered device") << "https://h/LPT1.torrent"
                                         << "download.torrent";
        QTest::newRow("reserved character") << "https://h/a:b.torrent"
                                            << "download.torrent";
        QTest::newRow("control character") << "https://h/a\tb.torrent"
                                           << "download.torrent";
        // Taking ".torrent" off "...torrent" leaves "..", a name made of dots alone; the row after
        // it leaves nothing at all.
        QTest::newRow("dots only") << "https://h/...torrent"
                                   << "download.torrent";
        QTest::newRow("only the extension") << "https://h/.torrent"
                                            << "download.torrent";
    }
    void safe_names() {
        QFETCH(QString, url);
        QFETCH(QString, name);
        QCOMPARE(QString::fromStdString(safe_torrent_file_name(url.toStdString())), name);
    }

    void download_by_url() {
        testing::LocalServer server;
        server.server.Get("/files/good.torrent",
                          [](const httplib::Request&, httplib::Response& res) {
                              res.set_content("d4:infoe", "application/x-bittorrent");
                          });
        server.server.Get("/gone.torrent", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
        });
        server.start();
        std::string base = "http://127.0.0.1:" + std::to_string(server.port());
        std::string path = adding->_download_torrent_url(base + "/files/good.torrent");
        QCOMPARE(path, utf8_of(temp_dir() / "good.torrent"));  // never the working directory
        QVERIFY(!fs::exists(fs::current_path() / "data"));
        std::string body;
        QVERIFY(read_file(path_from_utf8(path), body));
        QCOMPARE(body, std::string("d4:infoe"));
        // Returns the exception's text, or "no failure" when nothing was thrown, so that a missing
        // exception shows up as a readable mismatch.
        auto failure = [&](const std::string& url) {
            try {
                adding->_download_torrent_url(url);
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
            return std::string("no failure");
        };
        QCOMPARE(failure(base + "/gone.torrent"),
                 std::string("The server answered with error 404."));
        const std::string dead =
            "http://127.0.0.1:" + std::to_string(talvoro::testing::dead_port()) + "/a.torrent";
        // The detail after the prefix comes from the failed connection and can differ between
        // systems, so only the start is compared.
        QVERIFY(failure(dead).starts_with("Download failed: "));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, adding->_download_torrent_url(""));
        // The file from the first download is still on disk, and its path comes back unchanged
        // instead of being fetched as an address.
        QCOMPARE(adding->_download_torrent_url(path), path);  // a local file as it is
    }

    void dialogs_and_their_menus() {
        // Sizes use steps of 1024, so 2048 bytes read "2.0 KB". Clearing the first box turns the
        // priorities into {0, 1}, in the order of the files.
        FileSelectionDialog files({{0, "a", 1}, {1, "b", 2048}}, "Select Files");
        QCOMPARE(files.file_list()->item(1)->text(), QString("b (2.0 KB)"));
        files.file_list()->item(0)->setCheckState(Qt::Unchecked);
        QCOMPARE(files.priorities(), (std::vector<int>{0, 1}));
        QCOMPARE(files.size(), QSize(600, 400));

        MagnetDialog magnet(translator);
        magnet.edit()->setText("  magnet:?xt=1 ");
        QCOMPARE(magnet.magnet_text(), std::string("magnet:?xt=1"));
        // The caller owns the menu, hence the unique_ptr. Its entries are expected in Russian
        // although init() set the interface language to English.
        std::unique_ptr<QMenu> menu(magnet.build_edit_menu());
        QStringList texts;
        for (QAction* a : menu->actions())
            if (!a->isSeparator())
                texts << a->text();
        QVERIFY2(texts.contains(QString::fromUtf8("Отменить")), qPrintable(texts.join(",")));
        QVERIFY(texts.contains(QString::fromUtf8("Вставить")));
    }
};

// The class with Q_OBJECT is defined in this .cpp, so the meta-object code that moc generates has
// to be included after it, or the test slots would not link.
TALVORO_TEST_MAIN(TorrentAddingTest)
#include "test_torrent_adding.moc"
