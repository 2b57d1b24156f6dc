/*
 * Checks that torrents, their totals and the user's choices survive from one run of the program to
 * the next. A session keeper records each torrent in a JSON session file, saves its counters
 * periodically and at quit, and on the next start hands the entries back to the engine. One test
 * class checks these rules with a scripted engine and a clock set by hand; the other runs real
 * engine sessions one after another on the same files. A new keeper over the same store stands for
 * a restart, and an engine is shut down before the next one opens its data.
 */
#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "client/details/torrent_controls.h"
#include "client/path_text.h"
#include "client/queue_marks.h"
#include "client/removed_rows.h"
#include "client/save_paths.h"
#include "client/session_keeper.h"
#include "client/user_choices.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/session_store.h"
#include "core/storage.h"
#include "engine/core_proxy.h"
#include "engine/torrent_core.h"
#include "support/test_core.h"
#include "support/test_home.h"
#include "support/tmpfs_mount.h"
#include "support/torrent_file.h"

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

std::string home() {
    return testing::test_home().toStdString();
}

// Creates missing parent folders and writes a pattern of seven consecutive characters starting at
// `fill`: 'a' gives "abcdefgabc" and so on. Different fills make files with different contents.
void write_bytes(const fs::path& path, size_t size, char fill = 'x') {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for (size_t i = 0; i < size; ++i)
        out.put(static_cast<char>(fill + i % 7));
}

// A session on loopback only, on a port of the system's choosing, with discovery off.
Json loopback_tree(const std::string& save_path) {
    Json tree = default_config();
    tree["listen_interfaces"] = "127.0.0.1:0";
    tree["dht"] = false;
    tree["lsd"] = false;
    tree["upnp"] = false;
    tree["natpmp"] = false;
    tree["save_path"] = save_path;
    return tree;
}

// Polls about every 50 ms. The condition is tested before the time, so one that already holds
// succeeds at once and one that comes true late gets a last look.
bool wait_for(const std::function<bool()>& condition, int timeout_ms = 60000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        // Work posted to the event loop, such as a restore in slices, goes on only because events
        // are processed here.
        QCoreApplication::processEvents();
        QThread::msleep(50);
    }
    return true;
}

int seeds_of(CoreInterface& core) {
    int seeds = 0;
    for (const TorrentStatus& status : core.get_status_snapshot())
        seeds += status.is_seed ? 1 : 0;
    return seeds;
}

// The scripted engine, with adds that answer chosen hashes and record their arguments.
struct ScriptedCore : testing::TestCore {
    struct Add {
        // `path` holds the torrent file for a file add and the link for a magnet.
        std::string path, save_path;
        bool seed_if_exists;
    };
    std::vector<Add> adds;
    std::map<std::string, std::string> add_result;  // path or link -> hash
    std::map<std::string, TorrentSummary> summaries;
    std::map<std::string, std::string> magnets;
    std::vector<std::tuple<std::string, int, int>> limits;

    std::string add_torrent_file(const std::string& path, const std::string& save_path,
                                 bool seed) override {
        // The base class goes first because it keeps the call log behind count() and hashes_of().
        // Should it throw, the add is not recorded below.
        TestCore::add_torrent_file(path, save_path, seed);
        adds.push_back({path, save_path, seed});
        // For a path with no scripted answer, operator[] creates an entry and returns an empty
        // hash.
        return add_result[path];
    }
    std::string add_magnet(const std::string& uri, const std::string& save_path) override {
        TestCore::add_magnet(uri, save_path);
        adds.push_back({uri, save_path, false});
        return add_result[uri];
    }
    std::optional<TorrentSummary> inspect_torrent_file(const std::string& path) override {
        TestCore::inspect_torrent_file(path);
        auto it = summaries.find(path);
        // An unknown path is reported as unreadable and not as an empty summary, so that tests can
        // make the keeper fall back to another name.
        if (it == summaries.end())
            return std::nullopt;
        return it->second;
    }
    std::string make_magnet(const std::string& hash) override {
        TestCore::make_magnet(hash);
        // An empty result stands for a torrent the engine has no link for yet.
        return magnets[hash];
    }
    void set_torrent_limits(const std::string& hash, int dl, int ul) override {
        TestCore::set_torrent_limits(hash, dl, ul);
        limits.emplace_back(hash, dl, ul);
    }
};

}  // namespace

// The keeper's rules over a real session file and database, with a scripted engine.
class SessionKeeperTest : public QObject {
    Q_OBJECT

    Config config{Json::object()};
    // Built from `config`, so it has to stay declared after it.
    SavePaths paths{config};
    std::unique_ptr<ScriptedCore> core;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<SessionStore> store;
    // Shared by all keepers a test makes, as the choices live outside the keeper; init() clears
    // them.
    UserChoices choices;
    // The keeper's clock, in seconds. Tests move it forward by hand to get past the pause between
    // saves without waiting.
    double now = 1000.0;
    fs::path root;

    // Makes a fresh keeper on the current engine, store and choices, which is how the tests play a
    // restart. The clock reads `now` through `this`, so advancing it affects keepers already made.
    std::unique_ptr<SessionKeeper> make_keeper() {
        auto keeper = std::make_unique<SessionKeeper>(*core, *store, *storage, paths, choices);
        keeper->set_clock([this] { return now; });
        keeper->set_resume_dir(utf8_of(root / "resume"));
        return keeper;
    }
    // Reads the session file from disk, so checks on it cover what was written and not what the
    // keeper holds in memory.
    Json file() { return store->load(); }
    // A magnet entry in the download folder.
    Json magnet_entry(const std::string& hash, bool paused = false) const {
        return {{"save_path", utf8_of(root / "dl")},
                {"paused", paused},
                {"stopped", false},
                {"uploaded_total", 0},
                {"type", "magnet"},
                {"path", "magnet:?xt=" + hash}};
    }

private slots:
    void init() {
        root = fs::path(home()) / "keeper";
        fs::remove_all(root);
        fs::create_directories(root / "dl");
        config.replace(Json::object());
        config.set({"save_path"}, utf8_of(root / "dl"));
        core = std::make_unique<ScriptedCore>();
        storage = std::make_unique<Storage>(root / "app.db");
        store = std::make_unique<SessionStore>(root / "session.json", root / "torrents");
        // A choice left over from an earlier test would otherwise end up in the entries of the
        // next.
        choices = UserChoices();
    }

    void remember_copies_the_torrent_and_replaces_old_entries() {
        auto keeper = make_keeper();
        fs::path source = root / "in" / "x.torrent";
        write_bytes(source, 300);
        // Two days old, so that a copy which keeps the time can be told from one that was simply
        // written now.
        fs::last_write_time(source, fs::file_time_type::clock::now() - std::chrono::hours(48));
        const std::string h = testing::hash_for("x");
        // Paused before the torrent is remembered, since the new entry must take its flag from the
        // choices.
        choices.pause(h);
        keeper->_remember_torrent(h, utf8_of(source));
        Json e = file()[h];
        QCOMPARE(entry_text(e, "type"), std::string("torrent"));
        // The entry names the store's own copy, so the user may delete the original file.
        QCOMPARE(entry_text(e, "path"), utf8_of(store->torrent_path_for(h)));
        // No folder was passed, so the configured one is recorded.
        QCOMPARE(entry_text(e, "save_path"), utf8_of(root / "dl"));
        QVERIFY(entry_flag(e, "paused"));
        QCOMPARE(fs::last_write_time(store->torrent_path_for(h)), fs::last_write_time(source));

        // A later add of the same hash starts over: no upload total, no limits.
        Json grown = keeper->entries_json();
        grown[h]["uploaded_total"] = 999;
        grown[h]["limits"] = {{"dl", 1}, {"ul", 2}};
        store->save(grown);
        // The store was changed past the keeper, which works on its entries in memory and has to
        // read them again.
        keeper->load();
        keeper->_remember_torrent(h, {}, "magnet:?xt=urn:btih:" + h);
        e = file()[h];
        QCOMPARE(entry_int(e, "uploaded_total"), 0LL);
        QVERIFY(!e.contains("limits"));
        QCOMPARE(entry_text(e, "type"), std::string("magnet"));

        // Neither link nor readable file: nothing is recorded.
        keeper->_remember_torrent(testing::hash_for("y"), utf8_of(root / "missing.torrent"));
        QVERIFY(!keeper->has_entry(testing::hash_for("y")));
    }

    void periodic_save_writes_once_and_never_lowers_totals() {
        auto keeper = make_keeper();
        std::vector<std::string> hashes;
        for (int i = 0; i < 5; ++i) {
            std::string h = testing::hash_for("t" + std::to_string(i));
            hashes.push_back(h);
            keeper->_remember_torrent(h, {}, "magnet:?xt=urn:btih:" + h);
            // status() creates the engine's record for the hash and returns it by reference. The
            // five totals become 0, 100, 200, 300 and 400.
            auto& s = core->status(h);
            s.total_uploaded = 100 * i;
        }
        Json grown = keeper->entries_json();
        grown[hashes[4]]["uploaded_total"] = 5000;  // more than the engine reports
        store->save(grown);
        keeper->load();
        // A torrent the window never recorded (a dropped magnet) gets an entry.
        const std::string dropped = testing::hash_for("dropped");
        core->status(dropped).total_uploaded = 7;
        // With a link from the engine and a row in the database, the periodic save has what it
        // needs to build the missing entry.
        core->magnets[dropped] = "magnet:?xt=urn:btih:" + dropped;
        storage->record_torrent(dropped, "", utf8_of(root / "dl"));
        // A torrent without a link stays unrecorded.
        core->status(testing::hash_for("nolink"));

        choices.pause(hashes[1]);
        // The third torrent's 123456 exceeds the engine's 200. For the fourth, the table says 1
        // and the engine 300: the table's counter is the one used, and as the file held 0, nothing
        // is lowered.
        SessionKeeper::UploadedRuntime runtime = {{hashes[2], 123456}, {hashes[3], 1}};
        // Taking the changes also empties the set, so the check after the save sees just what the
        // save added.
        QCOMPARE(keeper->take_uploaded_changes().size(), hashes.size());  // all of the file
        // Remembering the torrents has already written the file, so the writes are counted from
        // here.
        int before = keeper->file_writes();
        QVERIFY(keeper->_persist_current_session(&runtime));
        QCOMPARE(keeper->file_writes() - before, 1);
        QCOMPARE(core->count("save_resume_data_all"), 1);
        // The table reads again only the counters that were set.
        QCOMPARE(keeper->take_uploaded_changes(),
                 SessionKeeper::HashSet({hashes[1], hashes[2], hashes[3], dropped}));

        Json e = file();
        QCOMPARE(entry_int(e[hashes[1]], "uploaded_total"), 100LL);
        QVERIFY(entry_flag(e[hashes[1]], "paused"));
        QCOMPARE(entry_int(e[hashes[2]], "uploaded_total"), 123456LL);
        QCOMPARE(entry_int(e[hashes[3]], "uploaded_total"), 1LL);  // the table's counter first
        QCOMPARE(entry_int(e[hashes[4]], "uploaded_total"), 5000LL);
        QCOMPARE(entry_text(e[dropped], "type"), std::string("magnet"));
        QCOMPARE(entry_int(e[dropped], "uploaded_total"), 7LL);
        QVERIFY(!e.contains(testing::hash_for("nolink")));

        // Within 8 seconds nothing runs; after them it runs again, and writes the file only
        // when an entry changed.
        now += 7.9;
        QVERIFY(!keeper->_persist_current_session(&runtime));
        // This makes 8.1 seconds since the save that ran. The refused call in between must not
        // restart the wait, or this one would be refused too.
        now += 0.2;
        QVERIFY(keeper->_persist_current_session(&runtime));
        now += 10;
        before = keeper->file_writes();
        // The result says that the save ran, not that it wrote: it is true here although the file
        // stays untouched.
        QVERIFY(keeper->_persist_current_session(&runtime));
        QCOMPARE(keeper->file_writes(), before);
        now += 10;
        runtime[hashes[2]] += 1;
        QVERIFY(keeper->_persist_current_session(&runtime));
        QCOMPARE(keeper->file_writes(), before + 1);
        QCOMPARE(entry_int(file()[hashes[2]], "uploaded_total"), 123457LL);
        // A failed status read writes nothing.
        now += 10;
        core->failing.insert("get_status_changes");
        before = keeper->file_writes();
        QVERIFY(keeper->_persist_current_session(&runtime));
        QCOMPARE(keeper->file_writes(), before);
    }

    // A write that fails throws, and every entry stays as it was in memory for the next one.
    void failed_write_keeps_every_entry() {
        auto keeper = make_keeper();
        const std::string a = testing::hash_for("a"), b = testing::hash_for("b");
        keeper->_remember_torrent(a, {}, "magnet:?xt=urn:btih:" + a);
        const Json before = keeper->entries_json();
        // A second store whose session file lies in a folder of its own, which can then be taken
        // away.
        store = std::make_unique<SessionStore>(root / "blocked" / "session.json", root / "t");
        auto blocked = make_keeper();
        fs::remove_all(root / "blocked");
        // No file can be created below a path that is itself a plain file, whatever rights the
        // user has, so each write fails reliably.
        write_bytes(root / "blocked", 1);  // a file where the session's folder was
        QVERIFY_THROWS_EXCEPTION(SessionStoreError,
                                 blocked->_remember_torrent(a, {}, "magnet:?xt=urn:btih:" + a));
        QVERIFY_THROWS_EXCEPTION(SessionStoreError,
                                 blocked->_remember_torrent(b, {}, "magnet:?xt=urn:btih:" + b));
        QCOMPARE(blocked->entries_json()[a], before[a]);
        // The new torrent stays in memory although its write failed, so the next successful write
        // can still record it.
        QCOMPARE(entry_text(blocked->entries_json()[b], "type"), std::string("magnet"));
    }

    // After its first run the periodic save looks only at what changed: records the engine
    // reports changed, the counters said to have risen, and torrents it could not record.
    void periodic_save_looks_only_at_what_changed() {
        auto keeper = make_keeper();
        const std::string a = testing::hash_for("a"), b = testing::hash_for("b"),
                          c = testing::hash_for("c"), late = testing::hash_for("late");
        for (const std::string& h : {a, b, c}) {
            keeper->_remember_torrent(h, {}, "magnet:?xt=urn:btih:" + h);
            core->status(h);
        }
        core->status(late);  // no link yet
        SessionKeeper::UploadedRuntime runtime;
        SessionKeeper::HashSet risen;
        auto save = [&] {
            // Ten seconds pass before each save, more than the eight it insists on, so none of
            // them is refused for coming too early.
            now += 10;
            return keeper->_persist_current_session(&runtime, SessionKeeper::SaveKind::periodic,
                                                    &risen);
        };
        QVERIFY(save());
        QVERIFY(!keeper->has_entry(late));
        // Even the first run must get along without a full snapshot of the engine.
        QCOMPARE(core->count("get_status_snapshot"), 0);

        core->status(a).total_uploaded = 50;  // a changed record
        runtime[b] = 70;                      // a counter said to have risen
        risen.insert(b);
        // The total stays in `runtime` alone until the save at quit, which is why the entry is
        // still 0 after the next save and 90 at the end.
        runtime[c] = 90;  // a counter nobody said rose: not looked at
        // The torrent that was passed over in the first run now has a link, so this save must try
        // it again and record it.
        core->magnets[late] = "magnet:?xt=urn:btih:" + late;
        QVERIFY(save());
        // The save empties the caller's set once it has taken the counters in, so the same ones
        // are not looked at again.
        QVERIFY(risen.empty());
        Json e = file();
        QCOMPARE(entry_int(e[a], "uploaded_total"), 50LL);
        QCOMPARE(entry_int(e[b], "uploaded_total"), 70LL);
        QCOMPARE(entry_int(e[c], "uploaded_total"), 0LL);
        QCOMPARE(entry_text(e[late], "type"), std::string("magnet"));

        // The save at quit looks at everything.
        QVERIFY(keeper->_persist_current_session(&runtime, SessionKeeper::SaveKind::at_quit));
        QCOMPARE(entry_int(file()[c], "uploaded_total"), 90LL);
    }

    void restore_rekeys_reapplies_and_keeps_what_it_cannot_add() {
        const std::string a = testing::hash_for("a"), b = testing::hash_for("b"),
                          c = testing::hash_for("c"), gone = testing::hash_for("gone"),
                          odd = testing::hash_for("odd"), fresh_hash = testing::hash_for("new");
        // Named after the stored hash, which is where the store keeps its copy of a torrent.
        fs::path copy_a = root / "torrents" / (a + ".torrent");
        write_bytes(root / "dl" / "A" / "f.bin", 64);
        fs::create_directories(copy_a.parent_path());
        // The saved copy describes that data, so the data is recognised wherever it lies.
        QVERIFY(testing::write_test_torrent(QString::fromStdString(utf8_of(copy_a)),
                                            QString::fromStdString(utf8_of(root / "dl")),
                                            {"A/f.bin"}));
        core->summaries[utf8_of(copy_a)] = {"A", 64, 1, {{0, "A/f.bin", 64}}};
        // The entry stored under `a` therefore has to move to the new hash together with its total
        // and limits.
        core->add_result[utf8_of(copy_a)] = fresh_hash;  // the engine reports another hash
        Json entries = Json::object();
        // This torrent's file doesn't exist, so the entry can't be added. It makes up the two
        // skipped ones with `odd`, whose type is neither torrent nor magnet.
        entries[gone] = {{"save_path", ""},   {"paused", false},
                         {"stopped", false},  {"uploaded_total", 1},
                         {"type", "torrent"}, {"path", utf8_of(root / "vanished.torrent")}};
        entries[a] = {{"save_path", utf8_of(root / "dl")},
                      {"paused", false},
                      {"stopped", false},
                      {"uploaded_total", 10},
                      {"type", "torrent"},
                      {"path", utf8_of(copy_a)},
                      {"limits", {{"dl", 0}, {"ul", 50}}}};
        // Marked both paused and stopped, to show which of the two wins; also the one entry with a
        // download order and file priorities.
        entries[b] = {{"save_path", utf8_of(root / "dl")},
                      {"paused", true},
                      {"stopped", true},
                      {"uploaded_total", 0},
                      {"type", "magnet"},
                      {"path", "magnet:?xt=b"},
                      {"sequential", true},
                      {"file_priorities", {0, 4}}};
        entries[c] = {{"save_path", ""},     {"paused", true},   {"stopped", false},
                      {"uploaded_total", 0}, {"type", "magnet"}, {"path", "magnet:?xt=c"}};
        entries[odd] = {{"type", "web"}, {"path", "x"}};
        store->save(entries);
        core->add_result["magnet:?xt=b"] = b;
        core->add_result["magnet:?xt=c"] = c;
        core->failing.insert("stop_torrent");  // stop falls back to pause

        auto keeper = make_keeper();
        SessionKeeper::RestoreReport report = keeper->_restore_session();
        QCOMPARE(report.added, 3);
        QCOMPARE(report.skipped, 2);

        // The data lay in the entry's own folder but there is no resume file: recheck.
        QCOMPARE(core->adds[0].save_path, utf8_of(root / "dl"));
        QVERIFY(core->adds[0].seed_if_exists);
        Json e = file();
        QVERIFY(!e.contains(a));
        // The entries were stored as gone, a, b, c, odd and must come back as gone, b, c, odd and
        // the new hash. An entry that can't be added keeps its place, so nothing is lost if its
        // file returns.
        QCOMPARE(e.items().begin().key(), gone);         // kept, first, unchanged
        QCOMPARE(std::prev(e.end()).key(), fresh_hash);  // re-keyed entries go to the end
        QCOMPARE(entry_int(e[fresh_hash], "uploaded_total"), 10LL);
        QVERIFY(e.contains(odd));
        QVERIFY(choices.stopped(b));  // stopped wins over paused
        // `b` is here because stopping it failed and pausing took its place, `c` because it was
        // paused to begin with.
        QVERIFY(core->hashes_of("pause_torrent") == std::vector<std::string>({b, c}));
        QVERIFY(choices.paused(c));
        QCOMPARE(core->hashes_of("resume_torrent"), std::vector<std::string>({fresh_hash}));
        QCOMPARE(core->limits.size(), size_t(1));
        // The limits are applied under the hash the engine reported, not under the one in the
        // file.
        QVERIFY(core->limits[0] == std::make_tuple(fresh_hash, 0, 50));
        QCOMPARE(entry_text(e[c], "save_path"), utf8_of(root / "dl"));  // configured folder
        // The optional choices are re-applied where stored, and missing ones are absent.
        QCOMPARE(core->hashes_of("set_sequential"), std::vector<std::string>({b}));
        QCOMPARE(core->hashes_of("set_file_priorities"), std::vector<std::string>({b}));

        // With a resume file for the entry and the data in its own folder, no recheck. Such
        // an entry goes to the engine's bulk restore, so its add comes after the magnets'.
        auto add_of_a = [&] {
            for (const ScriptedCore::Add& add : core->adds) {
                if (add.path == utf8_of(copy_a))
                    return add;
            }
            // If the add never came, the empty folder fails the comparison below before the false
            // flag could pass for a skipped recheck.
            return ScriptedCore::Add{};
        };
        // The first restore moved the entry to another hash, so the original entries are written
        // back.
        store->save(entries);
        // The resume file is looked up under the hash stored in the session, not under the one the
        // engine will report.
        write_bytes(root / "resume" / (a + ".fastresume"), 5);
        core->adds.clear();
        keeper = make_keeper();
        keeper->_restore_session();
        QCOMPARE(add_of_a().save_path, utf8_of(root / "dl"));
        QVERIFY(!add_of_a().seed_if_exists);

        // Data found elsewhere keeps the recheck, resume file or not.
        fs::rename(root / "dl" / "A", fs::path(home()) / "Downloads_A");
        fs::create_directories(fs::path(home()) / "Downloads");
        fs::rename(fs::path(home()) / "Downloads_A", fs::path(home()) / "Downloads" / "A");
        store->save(entries);
        core->adds.clear();
        keeper = make_keeper();
        keeper->_restore_session();
        // The new save folder is the one that holds "A", not "A" itself, because the torrent's
        // file paths begin with that name.
        QCOMPARE(add_of_a().save_path, home() + "/Downloads");
        QVERIFY(add_of_a().seed_if_exists);
        // The home folder is shared with the other tests, and init() clears only the keeper's own
        // folder in it.
        fs::remove_all(fs::path(home()) / "Downloads");
    }

    void sliced_restore_writes_once_at_the_end() {
        Json entries = Json::object();
        for (int i = 0; i < 4; ++i) {
            std::string h = testing::hash_for("s" + std::to_string(i));
            // The third entry is paused, to check that the choice survives a restore done in
            // slices.
            entries[h] = magnet_entry(h, i == 2);
        }
        store->save(entries);
        auto keeper = make_keeper();
        keeper->_begin_restore();
        // False means there is more to do. Even without any time left, a slice must finish one
        // entry, or the restore would never end.
        QVERIFY(!keeper->_restore_some(0.0));  // one entry per slice with no time to spare
        QCOMPARE(keeper->file_writes(), 0);
        QCOMPARE(core->count("add_magnet"), 1);
        QVERIFY(keeper->restore_pending());
        while (keeper->restore_pending())
            QVERIFY(!keeper->_restore_some(0.0));
        QCOMPARE(keeper->file_writes(), 0);  // the write at the end has a turn of its own
        // All entries were done after the loop; this further call makes the single write and
        // reports the end.
        QVERIFY(keeper->_restore_some(0.0));
        QCOMPARE(keeper->file_writes(), 1);

        keeper = make_keeper();
        bool done = false;
        SessionKeeper::RestoreReport report;
        QObject context;
        keeper->run_restore_in_slices(&context, 0.0, [&](const SessionKeeper::RestoreReport& r) {
            done = true;
            report = r;
        });
        QVERIFY(!done);  // nothing happens before the event loop turns
        // Runs the event loop until the callback has come, which the slices need in order to
        // proceed.
        QTRY_VERIFY(done);
        QCOMPARE(report.added, 4);
        // The count belongs to this new keeper, so the one write is that of the sliced restore:
        // four entries, one write.
        QCOMPARE(keeper->file_writes(), 1);
        QVERIFY(choices.paused(testing::hash_for("s2")));
    }

    void restore_leaves_torrents_added_before_it_alone() {
        // The file holds a and b; the command line adds b again and c before the restore.
        Json entries = Json::object();
        const std::string a = testing::hash_for("ra"), b = testing::hash_for("rb"),
                          c = testing::hash_for("rc");
        for (const std::string& h : {a, b})
            entries[h] = magnet_entry(h);
        store->save(entries);
        auto keeper = make_keeper();
        // Remembering before the restore marks `b` as already added in this run, so its entry in
        // the file must not be added a second time.
        keeper->_remember_torrent(b, {}, "magnet:?xt=" + b, utf8_of(root / "dl"));
        keeper->_remember_torrent(c, {}, "magnet:?xt=" + c, utf8_of(root / "dl"));
        QCOMPARE(keeper->_restore_session().added, 1);
        QCOMPARE(core->adds.size(), size_t(1));
        QCOMPARE(core->adds[0].path, "magnet:?xt=" + a);
        // The torrents from the command line are not resumed either, since the restore must leave
        // their state alone.
        QVERIFY(core->hashes_of("resume_torrent") == std::vector<std::string>({a}));
        QVERIFY(file().contains(b) && file().contains(c));
    }

    void restore_without_entries_writes_nothing() {
        auto keeper = make_keeper();
        keeper->_restore_session();
        // The file isn't even created: a first start without torrents leaves no empty session
        // behind.
        QVERIFY(!fs::exists(root / "session.json"));
    }

    void display_names_data() {
        QTest::addColumn<QString>("status_name");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("expected");
        QTest::newRow("engine name wins") << "Real"
                                          << "magnet:?dn=Other"
                                          << "Real";
        // %20 and + each become a space. %2520 first decodes to %20 and must then be decoded once
        // more, which gives the last space.
        QTest::newRow("dn with escaped spaces") << "(loading metadata)"
                                                << "magnet:?xt=urn:btih:x&dn=My%20Film+2%2520x"
                                                << "My Film 2 x";
        QTest::newRow("loading text in any case") << "(Loading Metadata)"
                                                  << "magnet:?dn=Ok"
                                                  << "Ok";
        QTest::newRow("no dn keeps the engine's text") << "(loading metadata)"
                                                       << "magnet:?xt=urn:btih:x"
                                                       << "(loading metadata)";
        // With no name from the engine and none in the link, the loading text is shown in place of
        // an empty cell.
        QTest::newRow("nothing at all") << ""
                                        << "magnet:?xt=1"
                                        << "(loading metadata)";
    }
    void display_names() {
        QFETCH(QString, status_name);
        QFETCH(QString, link);
        QFETCH(QString, expected);
        auto keeper = make_keeper();
        const std::string h = testing::hash_for("named");
        // The link reaches the name lookup through the recorded entry, which is found by the hash.
        keeper->_remember_torrent(h, {}, link.toStdString());
        QCOMPARE(
            QString::fromStdString(keeper->_resolve_display_name(status_name.toStdString(), h)),
            expected);
    }

    void display_name_of_a_torrent_entry_is_cached_until_removed() {
        auto keeper = make_keeper();
        const std::string h = testing::hash_for("cached");
        fs::path source = root / "My.Show.TORRENT";
        write_bytes(source, 10);
        keeper->_remember_torrent(h, utf8_of(source));
        // The summary is looked up by the path of the store's copy, since the entry points there
        // and not to the source.
        core->summaries[utf8_of(store->torrent_path_for(h))] = {"From summary", 1, 1, {}};
        QCOMPARE(keeper->_resolve_display_name("", h), std::string("From summary"));
        // The engine can no longer name the torrent, so the same answer again must come from the
        // cache.
        core->summaries.clear();
        QCOMPARE(keeper->_resolve_display_name("", h), std::string("From summary"));
        // Removing the entry must also drop the cached name, or a torrent added again later would
        // show the old one.
        keeper->_remove_session(h);
        QVERIFY(!keeper->display_names().is_cached(h));
        QVERIFY(!file().contains(h));
        QVERIFY(fs::exists(store->torrent_path_for(h)));  // the copy stays
        keeper->_remember_torrent(h, utf8_of(source));
        // There is no summary and no cached name now. The copy is called after the hash, so its
        // base name without the extension is the hash itself.
        QCOMPARE(keeper->_resolve_display_name("", h), h);  // the copy's base name
    }
};

// Save and restore across two real engine sessions on one data directory.
class SessionRestoreEngineTest : public QObject {
    Q_OBJECT

private slots:
    void restores_states_and_skips_the_recheck_of_seeded_data_on_disk() {
        fs::path root = fs::path(home()) / "engine";
        fs::remove_all(root);
        fs::path seed_dir = root / "seed";
        fs::path leech_dir = root / "leech";
        write_bytes(seed_dir / "Album" / "one.bin", 300000);
        write_bytes(seed_dir / "Album" / "two.bin", 70000, 'a');
        // Kept outside the download folder, so the torrent made from it finds no data there and
        // can't become a seed.
        write_bytes(root / "src" / "Other" / "x.bin", 50000, 'q');
        fs::create_directories(leech_dir);
        Config config(loopback_tree(utf8_of(leech_dir)));
        SavePaths paths(config);
        Storage storage(root / "app.db");
        SessionStore store(root / "session.json", root / "torrents");
        UserChoices choices;

        std::string seeded_hash, held_hash;
        long long uploaded_saved = 0;
        {
            TorrentCore core(config);
            core.create_torrent(utf8_of(seed_dir / "Album"), utf8_of(root / "album.torrent"));
            core.create_torrent(utf8_of(root / "src" / "Other"), utf8_of(root / "other.torrent"));
            SessionKeeper keeper(core, store, storage, paths, choices);
            // The last argument says that the data may already be there, so the engine checks the
            // folder and starts to seed.
            seeded_hash =
                core.add_torrent_file(utf8_of(root / "album.torrent"), utf8_of(seed_dir), true);
            keeper._remember_torrent(seeded_hash, utf8_of(root / "album.torrent"), {},
                                     utf8_of(seed_dir));
            held_hash = core.add_torrent_file(utf8_of(root / "other.torrent"), utf8_of(leech_dir));
            keeper._remember_torrent(held_hash, utf8_of(root / "other.torrent"));
            core.pause_torrent(held_hash);
            choices.pause(held_hash);
            // Writes the pause into the session file, from which the next start has to learn it.
            keeper._update_session_state(held_hash);
            QVERIFY(wait_for([&] {
                for (const TorrentStatus& s : core.get_status_snapshot())
                    if (s.info_hash == seeded_hash)
                        return s.is_seed;
                return false;
            }));
            Json grown = keeper.entries_json();
            // The limits are put into the file by hand and read back, so the restore has some to
            // apply to the engine.
            grown[seeded_hash]["limits"] = {{"dl", 0}, {"ul", 50}};
            store.save(grown);
            keeper.load();
            // Far more than this engine has uploaded, so the total can come from this counter
            // alone.
            SessionKeeper::UploadedRuntime runtime = {{seeded_hash, 777777}};
            QVERIFY(keeper._persist_current_session(&runtime));
            uploaded_saved = entry_int(store.load()[seeded_hash], "uploaded_total");
            QCOMPARE(uploaded_saved, 777777LL);
            core._settle_resume();  // the answers are written by the engine's own thread
            // No resume folder was set on this keeper, so the files go to the program's own data
            // folder, where the next start looks for them.
            QVERIFY(fs::exists(data_path({"resume"}) / (seeded_hash + ".fastresume")));
            core.shutdown();
        }

        // The next start.
        choices = UserChoices();
        TorrentCore core(config);
        SessionKeeper keeper(core, store, storage, paths, choices);
        SessionKeeper::RestoreReport report = keeper._restore_session();
        QCOMPARE(report.added, 2);
        QCOMPARE(report.rechecked, 1);  // only the one without data is checked
        QVERIFY(choices.paused(held_hash));
        bool seen_checking = false;
        QVERIFY(wait_for([&] {
            for (const TorrentStatus& s : core.get_status_snapshot()) {
                if (s.info_hash != seeded_hash)
                    continue;
                // The state is looked at on each poll until the torrent seeds. A recheck caught by
                // a poll would show that the resume data was not used.
                seen_checking = seen_checking || s.state == "checking_files";
                return s.is_seed;
            }
            return false;
        }));
        QVERIFY(!seen_checking);
        auto probe = core._probe(seeded_hash);
        QVERIFY(probe);
        // The session stores the limit in KiB per second and the engine takes bytes: 50 becomes
        // 51200.
        QCOMPARE(probe->upload_limit, 50 * 1024);
        QVERIFY(core._probe(held_hash)->paused);

        // The engine starts counting from zero; the stored total stays.
        keeper._session_last_save = 0;
        QVERIFY(keeper._persist_current_session());
        QCOMPARE(entry_int(store.load()[seeded_hash], "uploaded_total"), uploaded_saved);
        QVERIFY(entry_flag(store.load()[held_hash], "paused"));
        core.shutdown();
    }

    // A drive that is not mounted at start leaves its empty mount point: the torrent whose
    // data lay on it waits for it with the reason, instead of starting over into a folder made
    // on the system disk, and keeps what its resume data knows; once the data is back, a
    // recheck finds it there.
    void torrent_whose_folder_is_gone_waits_for_it_data() {
        QTest::addColumn<bool>("beside_home");
        QTest::newRow("inside the home folder") << false;
        // Where a moved profile's paths are repaired: the home folder itself is no stand-in.
        QTest::newRow("beside the home folder") << true;
    }
    void torrent_whose_folder_is_gone_waits_for_it() {
        QFETCH(bool, beside_home);
        const fs::path root = fs::path(home()) / "gone";
        fs::remove_all(root);
        // One row puts the folder next to the home folder, the other inside the test's own folder.
        const fs::path folder =
            beside_home ? fs::path(home()).parent_path() / "usb-drive" : root / "usb" / "Torrents";
        // In the row beside the home folder this path lies outside `root`, so clearing `root`
        // didn't reach it.
        fs::remove_all(folder);
        write_bytes(folder / "Album" / "one.bin", 300000);
        write_bytes(folder / "Album" / "two.bin", 70000, 'a');
        // The configured download folder is a different one, so a torrent that fell back to it
        // would be noticed.
        Config config(loopback_tree(utf8_of(root / "downloads")));
        SavePaths paths(config);
        Storage storage(root / "app.db");
        SessionStore store(root / "session.json", root / "torrents");
        UserChoices choices;
        std::string hash;
        {
            TorrentCore core(config);
            SessionKeeper keeper(core, store, storage, paths, choices);
            core.create_torrent(utf8_of(folder / "Album"), utf8_of(root / "album.torrent"));
            hash = core.add_torrent_file(utf8_of(root / "album.torrent"), utf8_of(folder), true);
            keeper._remember_torrent(hash, utf8_of(root / "album.torrent"), {}, utf8_of(folder));
            QVERIFY(wait_for([&] { return seeds_of(core) == 1; }));
            // The resume data has to be on disk before the folder disappears, since it alone tells
            // the next start that the data is complete.
            core.save_resume_data_all();
            core._settle_resume();
            core.shutdown();
        }
        // Plays the unplugged drive: the folder is gone but the data stays whole elsewhere. In the
        // row inside the home folder, the parent is left behind like an empty mount point.
        fs::rename(folder, root / "unplugged");
        const auto status = [&](CoreInterface& core) {
            for (const TorrentStatus& s : core.get_status_snapshot())
                if (s.info_hash == hash)
                    return s;
            // A torrent the engine doesn't list yet gives a blank status, on which the waits below
            // simply go on polling.
            return TorrentStatus();
        };
        // Waiting, with the folder named, and nothing made in its place even when asked to run.
        const auto waits = [&](TorrentCore& core) {
            SessionKeeper keeper(core, store, storage, paths, choices);
            // A waiting torrent counts as added: it is in the engine, just not running.
            QCOMPARE(keeper._restore_session().added, 1);
            QVERIFY(wait_for([&] { return !status(core).error.empty(); }, 10000));
            const TorrentStatus waiting = status(core);
            QVERIFY2(QString::fromStdString(waiting.error)
                         .contains("No such file or directory: " + QString::fromStdString(utf8_of(folder))),
                     waiting.error.c_str());
            // Full progress shows that the resume data was kept and the missing files weren't
            // taken for an empty download.
            QCOMPARE(waiting.progress, 1.0);
            QVERIFY(core._probe(hash)->paused);
            // Resuming must be refused with an error, because running would create the folder and
            // download everything again.
            QVERIFY_THROWS_EXCEPTION(EngineError, core.resume_torrent(hash));
            // Leaves the engine time to create the folder late or to start the torrent by itself,
            // which the next two checks would reveal.
            QTest::qWait(1000);
            QVERIFY(!fs::exists(folder));
            QVERIFY(core._probe(hash)->paused);
        };
        {
            TorrentCore core(config);
            waits(core);
            core.shutdown();
        }
        // A failed check inside the lambda returns from the lambda alone, so the test has to stop
        // here by itself.
        if (QTest::currentTestFailed())
            return;
        // The next start still knows the data is whole; then the drive comes back.
        TorrentCore core(config);
        // This start comes after a shutdown without the drive, so waiting must not have spoilt the
        // saved resume data.
        waits(core);
        if (QTest::currentTestFailed())
            return;
        fs::rename(root / "unplugged", folder);
        core.force_recheck(hash);
        // The recheck must also start the torrent again, so it has to be both seeding and
        // unpaused.
        QVERIFY(wait_for([&] { return status(core).is_seed && !status(core).paused; }));
        QVERIFY(status(core).error.empty());
        QCOMPARE(fs::file_size(folder / "Album" / "one.bin"), 300000u);
        QVERIFY(!fs::exists(fs::path(home()) / "Album"));
        core.shutdown();
        // The folder may lie outside the test's own folder, where no later cleanup would find it.
        fs::remove_all(folder);
    }

    void bulk_restore_searches_moved_data_and_keeps_broken_entries() {
        fs::path root = fs::path(home()) / "bulk";
        fs::remove_all(root);
        fs::path seed_dir = root / "seed";
        write_bytes(seed_dir / "Kept" / "k.bin", 90000);
        write_bytes(seed_dir / "Moved" / "m.bin", 80000, 'm');
        Config config(loopback_tree(utf8_of(seed_dir)));
        SavePaths paths(config);
        Storage storage(root / "app.db");
        SessionStore store(root / "session.json", root / "torrents");
        UserChoices choices;

        std::string kept, moved;
        {
            TorrentCore core(config);
            SessionKeeper keeper(core, store, storage, paths, choices);
            // The hash is handed over as a pointer, so each pass stores its result in `kept` or
            // `moved`.
            for (auto [name, hash] : {std::pair{"Kept", &kept}, std::pair{"Moved", &moved}}) {
                const std::string torrent = utf8_of(root / (std::string(name) + ".torrent"));
                core.create_torrent(utf8_of(seed_dir / name), torrent);
                *hash = core.add_torrent_file(torrent, utf8_of(seed_dir), true);
                keeper._remember_torrent(*hash, torrent, {}, utf8_of(seed_dir));
            }
            QVERIFY(wait_for([&] { return seeds_of(core) == 2; }));
            core.save_resume_data_all();
            core._settle_resume();
            core.shutdown();
        }
        // A broken copy with resume data goes to the engine too, which refuses it.
        const std::string broken = testing::hash_for("broken");
        // The file exists but its contents are no torrent, so it can't be passed over as missing
        // and the engine has to refuse it.
        write_bytes(root / "broken.torrent", 40);
        // The resume file, named after the entry's hash, is what sends this entry through the
        // engine's bulk restore.
        write_bytes(data_path({"resume"}) / (broken + ".fastresume"), 5);
        Json entries = store.load();
        entries[broken] = {{"save_path", utf8_of(seed_dir)},
                           {"paused", false},
                           {"stopped", false},
                           {"uploaded_total", 0},
                           {"type", "torrent"},
                           {"path", utf8_of(root / "broken.torrent")}};
        store.save(entries);
        const fs::path downloads = fs::path(home()) / "Downloads";
        fs::create_directories(downloads);
        // Moves the data of one torrent into the home folder's Downloads while its entry still
        // names the old folder. The restore has to find it there.
        fs::rename(seed_dir / "Moved", downloads / "Moved");

        TorrentCore core(config);
        SessionKeeper keeper(core, store, storage, paths, choices);
        QObject context;
        std::optional<SessionKeeper::RestoreReport> report;
        // Each slice gets 0.03 seconds, and the report arrives through the event loop that
        // wait_for keeps running.
        keeper.run_restore_in_slices(&context, 0.03,
                                     [&](const SessionKeeper::RestoreReport& r) { report = r; });
        QVERIFY(wait_for([&] { return report.has_value(); }));
        QCOMPARE(report->added, 2);
        // A refusal by the engine is counted as failed, and the entry must still stay in the file.
        QCOMPARE(report->failed, 1);
        QCOMPARE(report->rechecked, 1);  // the moved one, checked where it was found
        const Json file = store.load();
        QVERIFY(file.contains(broken));
        QCOMPARE(entry_text(file[moved], "save_path"), utf8_of(downloads));
        QCOMPARE(entry_text(file[kept], "save_path"), utf8_of(seed_dir));
        QVERIFY(wait_for([&] { return seeds_of(core) == 2; }));
        // Later tests share this home folder, and a restore there could find the leftover data.
        fs::remove_all(downloads);
        core.shutdown();
    }

    // A move into a folder that holds a file of the same name ends as failed with the
    // system's reason and the file, which is what the details panel shows, and the session
    // keeps the old folder.
    void failed_move_ends_with_the_reason() {
        const fs::path root = fs::path(home()) / "move-fails";
        fs::remove_all(root);
        const fs::path seed_dir = root / "seed";
        write_bytes(seed_dir / "Album" / "one.bin", 200000);
        // The file in the way has 10 bytes, so its size shows afterwards whether the move touched
        // it.
        write_bytes(root / "target" / "Album" / "one.bin", 10, 'm');
        Config config(loopback_tree(utf8_of(seed_dir)));
        SavePaths paths(config);
        Storage storage(root / "app.db");
        SessionStore store(root / "session.json", root / "torrents");
        UserChoices choices;
        TorrentCore core(config);
        SessionKeeper keeper(core, store, storage, paths, choices);
        TorrentControls controls(core, keeper);
        const std::string torrent = utf8_of(root / "album.torrent");
        core.create_torrent(utf8_of(seed_dir / "Album"), torrent);
        const std::string hash = core.add_torrent_file(torrent, utf8_of(seed_dir), true);
        keeper._remember_torrent(hash, torrent, {}, utf8_of(seed_dir));
        QVERIFY(wait_for([&] { return seeds_of(core) == 1; }));

        controls.move_data(hash, utf8_of(root / "target"));
        std::vector<TorrentControls::MoveEnd> ended;
        // The move runs in the engine, so its end has to be polled for. The list stays empty until
        // a move has ended, well or badly.
        QVERIFY(wait_for([&] {
            ended = controls.poll_moves();
            return !ended.empty();
        }));
        QVERIFY(!ended[0].ok);
        QCOMPARE(QString::fromStdString(ended[0].error),
                 "File exists: " + QString::fromStdString(utf8_of(root / "target" / "Album" / "one.bin")));
        // The entry must go on naming the folder where the data still is, or the next start would
        // look in the wrong place.
        QCOMPARE(keeper.entry_save_path(hash), utf8_of(seed_dir));
        QCOMPARE(fs::file_size(root / "target" / "Album" / "one.bin"), 10u);
        core.shutdown();
    }

    // "Move data" onto another disk and Quit while the copy runs: the session written at quit
    // names the new folder, and the next start seeds from there without a check.
    void quit_while_the_data_moves_records_the_new_folder() {
        const fs::path root = fs::path(home()) / "quit-move";
        fs::remove_all(root);
        const fs::path seed_dir = root / "seed";
        // 48 MiB, that is 50331648 bytes, which gives the copy some length and still fits the 64
        // MiB disk.
        write_bytes(seed_dir / "Big" / "big.bin", 48u << 20);
        // A file system of its own, so the move has to copy the data and can't just rename it.
        testing::TmpfsMount disk(QString::fromStdString(utf8_of(root / "usb")), "size=64m");
        TALVORO_REQUIRE_MOUNT(disk);
        const fs::path target = root / "usb" / "moved";
        const std::string torrent = utf8_of(root / "big.torrent");
        Config config(loopback_tree(utf8_of(seed_dir)));
        std::string hash;
        {
            Client client(config, std::make_unique<TorrentCore>(config), {}, false);
            client.core().create_torrent(utf8_of(seed_dir / "Big"), torrent);
            hash = client.core().add_torrent_file(torrent, utf8_of(seed_dir), true);
            client.session()._remember_torrent(hash, torrent, {}, utf8_of(seed_dir));
            QVERIFY(wait_for([&] { return seeds_of(client.core()) == 1; }));
            client.core().move_storage(hash, utf8_of(target));
            // Called straight after the move was asked for, with no wait for its end: the shutdown
            // has to see the copy through and record the new folder.
            client.shutdown();
        }
        // Opened at the default place, because the client above chose its own session file.
        SessionStore store;
        QCOMPARE(entry_text(store.load()[hash], "save_path"), utf8_of(target));
        QCOMPARE(fs::file_size(target / "Big" / "big.bin"), 48u << 20);

        TorrentCore core(config);
        SavePaths paths(config);
        Storage storage;
        UserChoices choices;
        SessionKeeper keeper(core, store, storage, paths, choices);
        // The resume data must already name the new folder, or the data there would have to be
        // checked again.
        QCOMPARE(keeper._restore_session().rechecked, 0);
        QVERIFY(wait_for([&] { return seeds_of(core) == 1; }));
        core.shutdown();
    }

    // "Move data" onto another disk, and the engine's process killed as soon as the move is
    // done: the session names the new folder and the next start seeds from it, fetching
    // nothing again.
    void moved_data_is_found_after_a_kill_right_after_the_move() {
        fs::path root = fs::path(home()) / "move";
        fs::remove_all(root);
        const fs::path seed_dir = root / "seed";
        write_bytes(seed_dir / "Album" / "one.bin", 3000000);
        write_bytes(seed_dir / "Album" / "two.bin", 70000, 'a');
        testing::TmpfsMount disk(QString::fromStdString(utf8_of(root / "usb")), "size=16m");
        TALVORO_REQUIRE_MOUNT(disk);
        const fs::path target = root / "usb" / "moved";
        Config config(loopback_tree(utf8_of(seed_dir)));
        SavePaths paths(config);
        Storage storage(root / "app.db");
        SessionStore store(root / "session.json", root / "torrents");
        UserChoices choices;
        std::string hash;
        {
            // Runs the engine as a process of its own, started from the program named in the
            // environment, so that it can be killed without ending the test.
            CoreProxy worker(config, qEnvironmentVariable("TALVORO_EXE").toStdString());
            SessionKeeper keeper(worker, store, storage, paths, choices);
            worker.create_torrent(utf8_of(seed_dir / "Album"), utf8_of(root / "album.torrent"));
            hash = worker.add_torrent_file(utf8_of(root / "album.torrent"), utf8_of(seed_dir), true);
            keeper._remember_torrent(hash, utf8_of(root / "album.torrent"), {}, utf8_of(seed_dir));
            QVERIFY(wait_for([&] { return seeds_of(worker) == 1; }));

            worker.move_storage(hash, utf8_of(target));
            // What the window's refresh pass does every second.
            QVERIFY(wait_for([&] {
                // Asks the engine for folders that changed and records them in the session. The
                // file is read from disk in each round, so the wait ends once the new folder is
                // really written.
                keeper.take_folder_changes();
                return entry_text(store.load()[hash], "save_path") == utf8_of(target);
            }));
            // SIGKILL can't be caught, so the engine gets no chance to save anything on its way
            // out. What the next start needs must be on disk by now.
            QCOMPARE(::kill(static_cast<pid_t>(worker.child_pid()), SIGKILL), 0);
        }
        QVERIFY(fs::exists(target / "Album" / "one.bin"));
        QVERIFY(!fs::exists(seed_dir / "Album" / "one.bin"));

        TorrentCore core(config);
        SessionKeeper keeper(core, store, storage, paths, choices);
        QCOMPARE(keeper._restore_session().added, 1);
        QVERIFY(wait_for([&] { return seeds_of(core) == 1; }));
        // The old folder must not come back, as it would if the torrent had been restored there
        // and downloaded again.
        QVERIFY(!fs::exists(seed_dir / "Album"));
        core.shutdown();
    }
};

int main(int argc, char** argv) {
    talvoro::testing::use_private_mounts();
    // The home folder has to be replaced before the application object and the tests exist, so
    // that nothing reads or writes the real user's files.
    talvoro::testing::isolate_home();
    QCoreApplication app(argc, argv);
    int status = 0;
    {
        // Each test object has its own block and is destroyed before the next is made, so the two
        // never hold files or engines at the same time.
        SessionRestoreEngineTest t;
        // The results are combined with a bitwise or, so a failure in either class makes the exit
        // code non-zero and the second class still runs.
        status |= QTest::qExec(&t, argc, argv);
    }
    {
        SessionKeeperTest t;
        status |= QTest::qExec(&t, argc, argv);
    }
    return status;
}

#include "test_session_keeper.moc"
