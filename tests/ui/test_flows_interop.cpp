// The torrent flows on the real engine with a real tracker and a real seeder on loopback:
// data already on disk is found and seeded, a torrent is downloaded from aria2c, one is
// paused; after a restart both come back in their states without hashing their data again,
// with their upload totals; removing one with its files leaves everything else alone.

#include <QDir>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/existing_data.h"
#include "client/path_text.h"
#include "client/queue_marks.h"
#include "client/removed_rows.h"
#include "client/save_paths.h"
#include "client/session_keeper.h"
#include "client/torrent_actions.h"
#include "client/user_choices.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/session_store.h"
#include "core/storage.h"
#include "engine/engine_test_config.h"
#include "engine/torrent_core.h"
#include "i18n/i18n.h"
#include "support/engine_status.h"
#include "support/interop.h"
#include "support/test_home.h"
#include "ui/adding/torrent_adding.h"

using namespace talvoro;
using talvoro::testing::status_of;
using talvoro::testing::wait_until;
namespace fs = std::filesystem;

namespace {

// Polls until the engine reports the torrent as a seed and gives false once timeout_ms has passed.
// An empty status counts as "not yet", so a test may call this straight after adding, before the
// engine lists the hash.
bool becomes_seed(CoreInterface& core, const std::string& hash, int timeout_ms) {
    return wait_until(
        [&] {
            auto s = status_of(core, hash);
            return s && s->is_seed;
        },
        timeout_ms);
}

// The client's settings and stores in `dir`: loopback only, downloading into
// dir/downloads.
struct ClientStores {
    // Members are initialised in the order they are declared below, whatever the order here, and
    // both the translator and the save paths take the finished config. tree_for also creates the
    // downloads folder, so it exists before an engine starts on this config.
    explicit ClientStores(const QTemporaryDir& dir)
        : config(tree_for(dir)),
          tr(config),
          paths(config),
          storage(fs::path(dir.filePath("app.db").toStdString())),
          store(dir.filePath("session.json").toStdString(),
                dir.filePath("torrents").toStdString()) {}

    // Starts from the program's defaults and overrides what would reach beyond the machine or
    // depend on it: the listening address, peer discovery, port mapping, the download folder and
    // the language. The port is a fresh free one for each set of stores.
    static Json tree_for(const QTemporaryDir& dir) {
        Json tree = default_config();
        tree["listen_interfaces"] = "127.0.0.1:" + std::to_string(testing::free_port());
        // With these off the engine neither looks for peers through DHT or on the local network
        // nor asks a router for a port mapping. The tests then depend on the tracker they launch
        // themselves.
        for (const char* key : {"dht", "lsd", "upnp", "natpmp"})
            tree[key] = false;
        tree["save_path"] = dir.filePath("downloads").toStdString();
        tree["ui"]["language"] = "en";
        fs::create_directories(dir.filePath("downloads").toStdString());
        return tree;
    }

    // The order of these six members matters twice: config has to come before the members built
    // from it, and the magnet test unpacks the struct by position. Adding or moving a member means
    // changing that binding too.
    Config config;
    Translator tr;
    SavePaths paths;
    Storage storage;
    SessionStore store;
    // Kept beside the stores and not inside them: a test replaces it with an empty object to
    // imitate a restart, while config, storage and store carry on.
    UserChoices choices;
};

}  // namespace

class FlowsInteropTest : public QObject {
    Q_OBJECT
private slots:
    // Runs two engines one after the other over one set of stores. The first adds both torrents,
    // gets them complete, pauses one and saves; the second has to rebuild that state from the
    // stores alone, and then deletes one torrent with its data.
    void add_download_pause_restart_remove() {
        QTemporaryDir tmp;
        auto path = [&](const QString& name) { return tmp.filePath(name); };
        const QString home = testing::test_home();
        testing::Tracker tracker;
        QVERIFY2(tracker.launch(), qPrintable(tracker.output()));

        // One torrent whose data already lies in ~/Downloads, one that a seeder serves.
        QVERIFY(testing::write_payload(home + "/Downloads/Local/a.bin", 700000, 3));
        QVERIFY(testing::write_payload(home + "/Downloads/Local/b.bin", 5000, 4));
        // Lies in the folder the local torrent is saved to but belongs to no torrent. Its survival
        // at the end shows that a removal goes by a torrent's own files.
        QVERIFY(testing::write_payload(home + "/Downloads/unrelated.txt", 10, 5));
        // The 17 bytes over 2 MiB make 2097169 bytes, which is no whole number of power-of-two
        // pieces, so the transfer includes data that does not fill a piece.
        QVERIFY(testing::write_payload(path("seed/Payload/movie.bin"), 2 * 1024 * 1024 + 17, 7));
        QVERIFY(testing::write_payload(path("seed/Payload/notes.txt"), 4321, 8));
        const QString local_torrent = path("local.torrent");
        const QString remote_torrent = path("payload.torrent");
        // Each torrent is made from a folder and so takes that folder's name. For
        // ~/Downloads/Local the save path has to be the parent, ~/Downloads, for the engine to
        // find Local/a.bin; the entry_save_path check below relies on this.
        for (auto [source, out] : {std::pair{home + "/Downloads/Local", local_torrent},
                                   std::pair{path("seed/Payload"), remote_torrent}})
            QCOMPARE(testing::run_program("transmission-create",
                                          {"-o", out, "-t", tracker.announce_url(), source}, 60000),
                     0);
        const std::string local_hash = testing::info_hash_of(local_torrent).toStdString();
        const std::string remote_hash = testing::info_hash_of(remote_torrent).toStdString();
        testing::Aria2Peer seeder;
        QVERIFY2(seeder.seed_listed(tracker, remote_torrent, path("seed")),
                 qPrintable(seeder.output()));

        ClientStores stores(tmp);
        Config& config = stores.config;
        Translator& tr = stores.tr;
        SavePaths& paths = stores.paths;
        Storage& storage = stores.storage;
        SessionStore& store = stores.store;
        UserChoices& choices = stores.choices;
        QueueMarks queue;
        RemovedRows removed;
        QStringList errors;

        // Declared outside the block because it is read from the first session and compared after
        // the second one has saved again.
        long long saved_upload = 0;
        {
            // The block ends this engine and its helpers before the next set is built over the
            // same stores. The engine is declared first and so destroyed last, after the objects
            // constructed with it.
            TorrentCore core(config);
            SessionKeeper keeper(core, store, storage, paths, choices);
            ExistingData existing(paths, core, storage, keeper);
            TorrentAdding adding(nullptr, core, config, tr, paths, existing, keeper, choices);
            // Errors are collected instead of shown, so a failed adding ends the test with its
            // text and no message box waits for a press.
            adding.prompts.error = [&](const QString& text) { errors << text; };
            TorrentActions actions(core, keeper, existing, choices, queue, removed);

            adding._auto_add_torrent(local_torrent.toStdString());
            adding._auto_add_torrent(remote_torrent.toStdString());
            QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
            // The configured folder is dir/downloads, so a save path of ~/Downloads shows that the
            // search for existing data chose it.
            QCOMPARE(keeper.entry_save_path(local_hash), utf8_of(home_dir() / "Downloads"));
            // No peer in this test serves the local torrent, so it can become a seed only from the
            // files already on disk.
            QVERIFY(becomes_seed(core, local_hash, 60000));
            QVERIFY2(becomes_seed(core, remote_hash, 180000), qPrintable(seeder.output()));
            QVERIFY(testing::same_file(path("seed/Payload/movie.bin"),
                                       path("downloads/Payload/movie.bin")));
            actions.pause(local_hash);
            // Read back from the store without an explicit save in between: the pause itself has
            // to write its flag.
            QVERIFY(entry_flag(store.load()[local_hash], "paused"));

            // Hands the save an upload count for the remote torrent. The stored total must be at
            // least 4242, and its exact value is kept for the comparison after the restart.
            SessionKeeper::UploadedRuntime runtime = {{remote_hash, 4242}};
            QVERIFY(keeper._persist_current_session(&runtime));
            saved_upload = entry_int(store.load()[remote_hash], "uploaded_total");
            QVERIFY(saved_upload >= 4242);
            core.shutdown();
        }

        // The restart on the same data directory.
        choices = UserChoices();
        TorrentCore core(config);
        SessionKeeper keeper(core, store, storage, paths, choices);
        ExistingData existing(paths, core, storage, keeper);
        TorrentActions actions(core, keeper, existing, choices, queue, removed);
        SessionKeeper::RestoreReport report = keeper._restore_session();
        QCOMPARE(report.added, 2);
        QCOMPARE(report.rechecked, 0);  // resume data trusted for both
        // The choices were replaced by an empty object before this engine was built, so the paused
        // mark can only have come back from the stored entry.
        QVERIFY(choices.paused(local_hash));
        // Latches to true if a poll sees the torrent being checked. Looking only at the final
        // state would miss a check that had already finished by the time it seeds.
        bool checked = false;
        QVERIFY(wait_until(
            [&] {
                auto s = status_of(core, remote_hash);
                checked = checked || (s && s->state == "checking_files");
                return s && s->is_seed;
            },
            60000, 20));
        QVERIFY(!checked);
        auto local = status_of(core, local_hash);
        QVERIFY(local && local->paused);
        QVERIFY(wait_until([&] { return status_of(core, local_hash)->progress >= 1.0; }, 60000));

        keeper._session_last_save = 0;
        keeper._persist_current_session();
        // A second save after the restart must neither lose the total nor count it twice: a stored
        // 4242 stays 4242 and does not become 8484.
        QCOMPARE(entry_int(store.load()[remote_hash], "uploaded_total"), saved_upload);

        // Remove + Files: only that torrent's files go.
        actions.remove_with_files(remote_hash, 0.0);
        // The deletion is waited for, since the files may still be there when the call returns.
        QVERIFY(wait_until(
            [&] { return !fs::exists(path("downloads/Payload/movie.bin").toStdString()); }, 30000));
        QVERIFY(!fs::exists(path("downloads/Payload/notes.txt").toStdString()));
        QVERIFY(fs::exists((home + "/Downloads/Local/a.bin").toStdString()));
        QVERIFY(fs::exists((home + "/Downloads/unrelated.txt").toStdString()));
        // The torrent's folder was inside downloads; the download folder itself has to outlive it.
        QVERIFY(fs::is_directory(path("downloads").toStdString()));
        QVERIFY(fs::exists(path("seed/Payload/movie.bin").toStdString()));
        QVERIFY(!store.load().contains(remote_hash));
        QVERIFY(store.load().contains(local_hash));
        core.shutdown();
    }

    // A torrent added by magnet link seeds after a restart although its only seeder is
    // gone: nobody is left to hand the metadata over again. The engine is not shut down
    // before the restart, so only the periodic save speaks for it.
    void magnet_torrent_seeds_after_restart() {
        QTemporaryDir tmp;
        auto path = [&](const QString& name) { return tmp.filePath(name); };
        testing::Tracker tracker;
        QVERIFY2(tracker.launch(), qPrintable(tracker.output()));
        QVERIFY(testing::write_payload(path("seed/Payload/movie.bin"), 3 * 1024 * 1024 + 5, 21));
        QVERIFY(testing::write_payload(path("seed/Payload/notes.txt"), 777, 22));
        const QString torrent = path("payload.torrent");
        QCOMPARE(testing::run_program(
                     "transmission-create",
                     {"-o", torrent, "-t", tracker.announce_url(), path("seed/Payload")}, 60000),
                 0);
        const QString hash_text = testing::info_hash_of(torrent);
        const std::string hash = hash_text.toStdString();
        // The tracker is told of the hash first, and the test then waits until it counts a seed.
        // The magnet's announce therefore finds a peer that can hand over the metadata.
        QVERIFY(tracker.allow(hash_text));
        // Held by pointer so that the seeder can be ended in the middle of the test, before the
        // restart.
        auto seeder = std::make_unique<testing::Aria2Peer>();
        QVERIFY(seeder->seed(torrent, path("seed")));
        QVERIFY2(wait_until([&] { return tracker.seeds(hash_text) >= 1; }, 60000),
                 qPrintable(seeder->output()));

        ClientStores client(tmp);
        // Binds the members by position, in the order ClientStores declares them; the names are
        // references, so assigning choices below changes the struct.
        auto& [config, tr, paths, storage, store, choices] = client;
        // The tracker address is percent-encoded because it is itself a parameter value: its "://"
        // becomes "%3A%2F%2F" and cannot be mistaken for part of the link.
        const std::string magnet = "magnet:?xt=urn:btih:" + hash + "&tr=" +
                                   QUrl::toPercentEncoding(tracker.announce_url()).toStdString();
        // The link carries no name, so seeing "Payload" proves that the metadata is there, and
        // is_seed that the data is complete as well.
        auto seeding = [&](CoreInterface& core) {
            auto s = status_of(core, hash);
            return s && s->name == "Payload" && s->is_seed;
        };
        {
            TorrentCore core(config);
            SessionKeeper keeper(core, store, storage, paths, choices);
            ExistingData existing(paths, core, storage, keeper);
            TorrentAdding adding(nullptr, core, config, tr, paths, existing, keeper, choices);
            QStringList errors;
            adding.prompts.error = [&](const QString& text) { errors << text; };
            adding._add_magnet_text(magnet);
            QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
            QVERIFY2(wait_until([&] { return seeding(core); }, 180000),
                     qPrintable(seeder->output()));
            QVERIFY(testing::same_file(path("seed/Payload/movie.bin"),
                                       path("downloads/Payload/movie.bin")));
            // The save is made while the engine is still running. What the next engine needs,
            // metadata included, must be on disk after this call.
            QVERIFY(keeper._persist_current_session());
        }
        seeder.reset();
        // The entry keeps its magnet type and the link exactly as given, even though the metadata
        // has arrived by now. The whole entry is kept to show later that a restore does not alter
        // it.
        const Json stored = store.load()[hash];
        QCOMPARE(entry_text(stored, "type"), std::string("magnet"));
        QCOMPARE(entry_text(stored, "path"), magnet);

        choices = UserChoices();
        TorrentCore core(config);
        SessionKeeper keeper(core, store, storage, paths, choices);
        QCOMPARE(keeper._restore_session().added, 1);
        // From our own files at once; a link alone would wait for metadata for ever.
        QVERIFY(wait_until([&] { return seeding(core); }, 30000));
        QCOMPARE(store.load()[hash], stored);

        // The first seeder is gone, so a complete download here comes from the restored engine. It
        // shows that the torrent really serves its data and does not merely call itself a seed.
        testing::Aria2Peer leecher;
        QVERIFY(leecher.leech(torrent, path("aria")));
        QVERIFY2(wait_until([&] { return !leecher.running(); }, 180000),
                 qPrintable(leecher.output()));
        QVERIFY2(leecher.exit_code() == 0, qPrintable(leecher.output()));
        QVERIFY(testing::same_file(path("seed/Payload/movie.bin"), path("aria/Payload/movie.bin")));
        QVERIFY(testing::same_file(path("seed/Payload/notes.txt"), path("aria/Payload/notes.txt")));
        core.shutdown();
    }

    // A file of the user's own with a torrent's file name and size, where the existing-data
    // search looks: the torrent goes to the chosen folder and the user's file keeps its bytes.
    void a_users_same_named_file_is_never_downloaded_over_data() {
        QTest::addColumn<QStringList>("files");    // the torrent's, below the seeder's folder
        QTest::addColumn<QString>("user_folder");  // below home, where the user's copies lie
        QTest::newRow("all files by name and size in Downloads")
            << QStringList{"Clash/movie.bin", "Clash/notes.txt"} << "Downloads";
        QTest::newRow("one file found by the walk") << QStringList{"clip.bin"} << "Videos/old";
    }
    // Passes when the torrent lands in dir/downloads with the seeder's bytes and the user's files
    // still equal the reference copies made before the adding.
    void a_users_same_named_file_is_never_downloaded_over() {
        QFETCH(QStringList, files);
        QFETCH(QString, user_folder);
        QTemporaryDir tmp;
        auto path = [&](const QString& name) { return tmp.filePath(name); };
        const QString home = testing::test_home();
        testing::Tracker tracker;
        QVERIFY2(tracker.launch(), qPrintable(tracker.output()));
        quint32 seed = 20;
        for (const QString& file : files) {
            // The first file gets 300020 bytes, filled from seed 20 for the torrent and from 70
            // for the user's copy; a second gets 300021 bytes with 21 and 71. Name and size agree
            // while the content differs. The copy under "mine" is the reference for the user's
            // bytes.
            const qint64 size = 300000 + seed;
            QVERIFY(testing::write_payload(path("seed/" + file), size, seed));
            QVERIFY(testing::write_payload(home + "/" + user_folder + "/" + file, size, seed + 50));
            QVERIFY(testing::write_payload(path("mine/" + file), size, seed + 50));
            ++seed;
        }
        // Away from the seeder's data, which the search would rightly take as the torrent's.
        QVERIFY(QDir().mkpath(path("t")));
        const QString torrent = path("t/clash.torrent");
        // The first path component is what the torrent is made from: "Clash/movie.bin" gives the
        // folder Clash and a torrent of several files, while "clip.bin" gives itself and a
        // single-file torrent.
        QCOMPARE(testing::run_program("transmission-create",
                                      {"-o", torrent, "-t", tracker.announce_url(),
                                       path("seed/" + files.front().section('/', 0, 0))},
                                      60000),
                 0);
        const std::string hash = testing::info_hash_of(torrent).toStdString();
        testing::Aria2Peer seeder;
        QVERIFY2(seeder.seed_listed(tracker, torrent, path("seed")), qPrintable(seeder.output()));

        ClientStores client(tmp);
        TorrentCore core(client.config);
        SessionKeeper keeper(core, client.store, client.storage, client.paths, client.choices);
        ExistingData existing(client.paths, core, client.storage, keeper);
        TorrentAdding adding(nullptr, core, client.config, client.tr, client.paths, existing,
                             keeper, client.choices);
        QStringList errors;
        adding.prompts.error = [&](const QString& text) { errors << text; };

        adding._auto_add_torrent(torrent.toStdString());
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
        // The chosen folder, not the one holding the look-alikes, although their names and sizes
        // match.
        QCOMPARE(keeper.entry_save_path(hash), path("downloads").toStdString());
        QVERIFY2(becomes_seed(core, hash, 120000), qPrintable(seeder.output()));
        for (const QString& file : files) {
            QVERIFY(testing::same_file(path("seed/" + file), path("downloads/" + file)));
            QVERIFY(
                testing::same_file(home + "/" + user_folder + "/" + file, path("mine/" + file)));
        }
        core.shutdown();
    }
};

TALVORO_TEST_MAIN(FlowsInteropTest)
#include "test_flows_interop.moc"
