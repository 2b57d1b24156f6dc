// "Remove + Files" on the real engine, for a torrent whose folder holds symbolic links to
// data elsewhere: only the torrent's regular files below its folder go.

#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "client/existing_data.h"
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
#include "engine/torrent_core.h"
#include "support/interop.h"
#include "support/test_home.h"

using namespace talvoro;
using talvoro::testing::wait_until;
namespace fs = std::filesystem;

class DataRemovalEngineTest : public QObject {
    Q_OBJECT
private slots:
    void links_inside_the_torrent_are_never_followed() {
        QTemporaryDir tmp;
        // Both helpers resolve a name below the temporary folder, one as a QString for the Qt and
        // testing calls, the other as a filesystem path.
        auto path = [&](const QString& name) { return tmp.filePath(name); };
        auto std_path = [&](const QString& name) { return fs::path(path(name).toStdString()); };
        QVERIFY(testing::write_payload(path("downloads/Payload/sub/x.bin"), 50000, 1));
        QVERIFY(testing::write_payload(path("downloads/Payload/y.bin"), 30000, 2));
        QVERIFY(testing::write_payload(path("downloads/Payload/z.bin"), 20000, 3));
        // These copies use the same size and last argument as sub/x.bin and y.bin above. They stay
        // outside the torrent and serve at the end as the reference for the linked data.
        QVERIFY(testing::write_payload(path("keep/x.bin"), 50000, 1));
        QVERIFY(testing::write_payload(path("keep/y.bin"), 30000, 2));

        Json tree = default_config();
        // A free loopback port, with the discovery and port mapping services off, keeps the engine
        // from talking to the network or clashing with another one.
        tree["listen_interfaces"] = "127.0.0.1:" + std::to_string(testing::free_port());
        for (const char* key : {"dht", "lsd", "upnp", "natpmp"})
            tree[key] = false;
        tree["save_path"] = path("downloads").toStdString();
        Config config(tree);
        TorrentCore core(config);
        const QString torrent = path("payload.torrent");
        // The torrent has to be created while sub and y.bin are still an ordinary folder and file.
        // The swap for links comes after, so the torrent lists x.bin, y.bin and z.bin whatever is
        // on the disk later.
        core.create_torrent(path("downloads/Payload").toStdString(), torrent.toStdString());

        // The user keeps a folder and a file of the torrent elsewhere and links them in.
        fs::path outside = std_path("outside");
        fs::create_directories(outside);
        // Renaming moves the data itself, so the link made next leads to the same bytes under the
        // old name.
        fs::rename(std_path("downloads/Payload/sub"), outside / "sub");
        fs::create_directory_symlink(outside / "sub", std_path("downloads/Payload/sub"));
        fs::rename(std_path("downloads/Payload/y.bin"), outside / "y.bin");
        fs::create_symlink(outside / "y.bin", std_path("downloads/Payload/y.bin"));

        // Later objects are built on earlier ones, and destruction runs in reverse, so the core
        // and the stores outlive the keeper and the actions that use them.
        SavePaths paths(config);
        Storage storage(std_path("app.db"));
        SessionStore store(std_path("session.json"), std_path("torrents"));
        UserChoices choices;
        QueueMarks queue;
        RemovedRows removed;
        SessionKeeper keeper(core, store, storage, paths, choices);
        ExistingData existing(paths, core, storage, keeper);
        TorrentActions actions(core, keeper, existing, choices, queue, removed);
        const std::string hash =
            core.add_torrent_file(torrent.toStdString(), path("downloads").toStdString(), true);
        keeper._remember_torrent(hash, torrent.toStdString(), {}, path("downloads").toStdString());
        // Reaching the seed state shows that the engine has accepted the data behind the links as
        // complete, so the removal starts from a whole torrent.
        QVERIFY(wait_until(
            [&] {
                for (const TorrentStatus& s : core.get_status_snapshot())
                    if (s.info_hash == hash)
                        return s.is_seed;
                return false;
            },
            30000));

        actions.remove_with_files(hash, 0.0);
        // z.bin is the one regular file left below the folder, so its disappearance is the sign
        // that the deletion ran.
        QVERIFY(
            wait_until([&] { return !fs::exists(std_path("downloads/Payload/z.bin")); }, 10000));
        QTest::qWait(2000);  // room for any deletion running behind the call
        // Comparing contents catches a file that was emptied or cut short, which a check for
        // existence would miss.
        QVERIFY(testing::same_file(path("outside/sub/x.bin"), path("keep/x.bin")));
        QVERIFY(testing::same_file(path("outside/y.bin"), path("keep/y.bin")));
        // is_symlink looks at the link and not at its target, so these lines require the links
        // themselves to remain.
        QVERIFY(fs::is_symlink(std_path("downloads/Payload/sub")));
        QVERIFY(fs::is_symlink(std_path("downloads/Payload/y.bin")));
        QVERIFY(fs::is_directory(std_path("downloads")));
        core.shutdown();
    }
};

TALVORO_TEST_MAIN(DataRemovalEngineTest)
#include "test_data_removal_engine.moc"
