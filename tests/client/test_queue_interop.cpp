// The download queue over the real engine, with a real tracker and a real aria2c seeder on
// loopback: downloads without seeds do not keep a download with a seeder waiting, and data
// already on disk is checked and seeded whatever the queue holds.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "client/client.h"
#include "client/refresh_pass.h"
#include "core/config.h"
#include "engine/engine_test_config.h"
#include "engine/torrent_core.h"
#include "support/interop.h"
#include "support/test_home.h"

using namespace talvoro;
using talvoro::testing::wait_until;

namespace {

std::string s(const QString& text) {
    return text.toStdString();
}

}  // namespace

class QueueInteropTest : public QObject {
    Q_OBJECT

    QTemporaryDir _tmp;
    testing::Tracker _tracker;

    QString path(const QString& name) const { return _tmp.filePath(name); }

    // A torrent of one file of `size` bytes made in `parent`, listed by the tracker.
    QString make_torrent(CoreInterface& core, const QString& parent, const QString& name,
                         qint64 size, quint32 seed) {
        const QString file = parent + "/" + name;
        if (!testing::write_payload(file, size, seed))
            return {};
        const QString torrent = path(name + ".torrent");
        core.create_torrent(s(file), s(torrent), {s(_tracker.announce_url())});
        return _tracker.allow(testing::info_hash_of(torrent)) ? torrent : QString();
    }

private slots:
    void initTestCase() { QVERIFY2(_tracker.launch(), qPrintable(_tracker.output())); }

    // Two places, both taken by downloads nobody seeds, which sort first by name.
    void dead_downloads_give_up_their_places() {
        Json tree = testing::loopback_config(path("downloads"));
        tree["queue"]["max_active"] = 2;
        tree["queue"]["stalled_after_seconds"] = 4;
        Config config(tree);
        Client client(config, std::make_unique<TorrentCore>(config), std::string(), false);
        CoreInterface& core = client.core();
        std::vector<RowData> rows;
        const auto pass = [&] {
            client.pass().run(rows);
            client.pass().finish();
        };

        for (const QString& name : {QStringLiteral("a dead.bin"), QStringLiteral("b dead.bin")}) {
            const QString torrent = make_torrent(core, path("nobody"), name, 300000, 7);
            QVERIFY(!torrent.isEmpty());
            QVERIFY(!core.add_torrent_file(s(torrent)).empty());
        }
        // Checks take no place: the queue is judged once the two were checked.
        QVERIFY(wait_until(
            [&] {
                const auto all = core.get_status_snapshot();
                return all.size() == 2 &&
                       std::none_of(all.begin(), all.end(),
                                    [](const TorrentStatus& st) { return st.checking; });
            },
            10000));
        pass();

        // Added as the window adds it with no place free: held from the start.
        const QString live = make_torrent(core, path("seeded"), "c live.bin", 3000000, 8);
        testing::Aria2Peer seeder;
        QVERIFY2(seeder.seed_listed(_tracker, live, path("seeded")), qPrintable(seeder.output()));
        const std::string live_hash = s(testing::info_hash_of(live));
        QVERIFY(hold_new_download(client.memory(), live_hash));
        QCOMPARE(core.add_torrent_file_paused(s(live), s(path("downloads"))), live_hash);

        // Complete data, checked while both places are taken: a check held by the queue
        // would never end.
        const QString on_disk = make_torrent(core, path("mine"), "d on disk.bin", 64 << 20, 9);
        const std::string on_disk_hash = s(testing::info_hash_of(on_disk));
        QCOMPARE(core.add_torrent_file(s(on_disk), s(path("mine")), true), on_disk_hash);

        const auto status = [&](const std::string& hash) {
            for (const TorrentStatus& st : client.pass().statuses())
                if (st.info_hash == hash)
                    return st;
            return TorrentStatus{};
        };
        const bool both = wait_until(
            [&] {
                pass();
                return status(live_hash).progress >= 1.0 && status(on_disk_hash).is_seed;
            },
            60000, 1000);
        QVERIFY2(status(on_disk_hash).is_seed, "the data on disk was never checked to the end");
        QVERIFY2(both, "the download with a seeder kept waiting behind the dead ones");
        QVERIFY(testing::same_file(path("seeded/c live.bin"), path("downloads/c live.bin")));
        // The dead ones were never paused: they run on and would take data if a seed came.
        for (const TorrentStatus& st : client.pass().statuses())
            QVERIFY2(!st.paused, st.name.c_str());
        client.shutdown();
    }
};

TALVORO_CORE_TEST_MAIN(QueueInteropTest)
#include "test_queue_interop.moc"
