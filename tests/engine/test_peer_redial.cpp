// Peers the engine dropped itself, by a pause or a recheck, are dialled again at once: real
// aria2c seeders and a real tracker on loopback, in process and through the worker.

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "client/torrent_table_logic.h"
#include "core/config.h"
#include "engine/core_proxy.h"
#include "engine/torrent_core.h"
#include "engine_test_config.h"
#include "support/engine_status.h"
#include "support/interop.h"
#include "support/test_home.h"

using namespace talvoro;
using talvoro::testing::status_of;
using talvoro::testing::wait_until;

namespace {

std::string s(const QString& text) {
    return text.toStdString();
}

constexpr qint64 kPayloadSize = 8 * 1024 * 1024;
// Far below the reconnect wait of a minute the library keeps on its own.
constexpr int kFlowsAgainWithinMs = 10000;

}  // namespace

class TestPeerRedial : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _tmp;
    std::unique_ptr<testing::Tracker> _tracker;
    std::unique_ptr<Config> _config;
    std::unique_ptr<CoreInterface> _core;
    std::unique_ptr<testing::Aria2Peer> _seeder;
    QString _torrent;
    std::string _hash;

    QString path(const QString& name) const { return _tmp->filePath(name); }

    void add_engine_rows() {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<int>("salt");  // other bytes, so another torrent, for every row
        QTest::newRow("in-process") << "in-process" << 1;
        QTest::newRow("worker") << "worker" << 2;
    }

    // A payload seeded by aria2c and listed by the tracker, and the engine the row names.
    void start_swarm() {
        QFETCH(QString, engine);
        QFETCH(int, salt);
        _tmp = std::make_unique<QTemporaryDir>();
        _tracker = std::make_unique<testing::Tracker>();
        QVERIFY2(_tracker->launch(), qPrintable(_tracker->output()));
        _config = std::make_unique<Config>(testing::loopback_config(path("downloads")));
        if (engine == "in-process")
            _core = std::make_unique<TorrentCore>(*_config);
        else
            _core = std::make_unique<CoreProxy>(*_config, TEST_WORKER_HELPER);
        QVERIFY(testing::write_payload(path("seed/payload.bin"), kPayloadSize,
                                       static_cast<quint32>(salt)));
        _torrent = path("payload.torrent");
        _core->create_torrent(s(path("seed/payload.bin")), s(_torrent),
                              {s(_tracker->announce_url())});
        _hash = s(testing::info_hash_of(_torrent));
        _seeder = std::make_unique<testing::Aria2Peer>();
        QVERIFY2(_seeder->seed_listed(*_tracker, _torrent, path("seed")),
                 qPrintable(_seeder->output()));
    }

    // How long until the torrent's progress rises above `from`; -1 when it did not in time.
    qint64 ms_until_progress_above(double from) {
        QElapsedTimer timer;
        timer.start();
        const bool rose = wait_until(
            [&] {
                const auto st = status_of(*_core, _hash);
                return st && st->progress > from;
            },
            kFlowsAgainWithinMs);
        return rose ? timer.elapsed() : -1;
    }

private slots:
    void cleanup() {
        _core.reset();
        _seeder.reset();
        _config.reset();
        _tracker.reset();
        _tmp.reset();
    }

    void resume_fetches_again_at_once_data() { add_engine_rows(); }

    // Paused in the middle of a download and resumed a moment later.
    void resume_fetches_again_at_once() {
        start_swarm();
        // Slow enough that the pause comes long before the end.
        _core->set_global_limits(512, 0);
        QCOMPARE(_core->add_torrent_file(s(_torrent), s(path("got"))), _hash);
        QVERIFY2(wait_until(
                     [&] {
                         const auto st = status_of(*_core, _hash);
                         return st && st->progress > 0.05;
                     },
                     60000),
                 qPrintable(_seeder->output()));
        _core->pause_torrent(_hash);
        QVERIFY(wait_until([&] { return _core->get_peers(_hash).empty(); }, 10000));
        const double paused_at = status_of(*_core, _hash)->progress;
        QVERIFY(paused_at < 0.5);

        _core->resume_torrent(_hash);
        const qint64 ms = ms_until_progress_above(paused_at + 0.01);
        qInfo("data again %lld ms after the resume", static_cast<long long>(ms));
        QVERIFY2(ms >= 0, "no data within 10 s of the resume");
    }

    void recheck_with_a_bad_piece_fetches_it_data() { add_engine_rows(); }

    // Complete data of which the recheck finds one piece broken, while the seeder stays on.
    void recheck_with_a_bad_piece_fetches_it() {
        start_swarm();
        QVERIFY(QDir().mkpath(path("own")));
        QVERIFY(QFile::copy(path("seed/payload.bin"), path("own/payload.bin")));
        QCOMPARE(_core->add_torrent_file(s(_torrent), s(path("own")), true), _hash);
        QVERIFY(wait_until(
            [&] {
                const auto st = status_of(*_core, _hash);
                return st && st->is_seed && !st->checking;
            },
            30000));
        {
            QFile own(path("own/payload.bin"));
            QVERIFY(own.open(QIODevice::ReadWrite));
            QVERIFY(own.seek(kPayloadSize / 2));
            const QByteArray byte = own.read(1);
            QVERIFY(own.seek(kPayloadSize / 2));
            own.write(QByteArray(1, static_cast<char>(~byte.at(0))));
        }

        _core->force_recheck(_hash);
        QElapsedTimer timer;
        timer.start();
        bool saw_missing = false;
        const bool healed = wait_until(
            [&] {
                const auto st = status_of(*_core, _hash);
                if (st && !st->checking && st->progress < 1.0)
                    saw_missing = true;
                return saw_missing && st && st->progress >= 1.0;
            },
            kFlowsAgainWithinMs + 5000);
        qInfo("complete again %lld ms after the recheck began",
              static_cast<long long>(timer.elapsed()));
        QVERIFY2(saw_missing, "the recheck never found the broken piece");
        QVERIFY2(healed, "the broken piece was not fetched again from the seeder");
        QVERIFY(testing::same_file(path("seed/payload.bin"), path("own/payload.bin")));
    }

    void held_by_the_queue_it_waits_unconnected_data() { add_engine_rows(); }

    // Added while the queue has no place: it waits without a connection, and fetches at
    // once when its place comes.
    void held_by_the_queue_it_waits_unconnected() {
        start_swarm();
        TorrentTableMemory memory;
        TorrentStatus running;
        running.info_hash = std::string(40, 'b');
        running.name = "running";
        plan_download_queue({running}, 1, memory, 0.0);
        QVERIFY(hold_new_download(memory, _hash));
        QCOMPARE(_core->add_torrent_file_paused(s(_torrent), s(path("got"))), _hash);
        QVERIFY(!wait_until([&] { return !_core->get_peers(_hash).empty(); }, 3000));
        const TorrentStatus held = *status_of(*_core, _hash);
        QCOMPARE(held.progress, 0.0);
        // Its record as the library gives it keeps it waiting while the place is taken.
        QVERIFY(plan_download_queue({running, held}, 1, memory, 4.0).empty());

        running.progress = 1.0;
        const auto calls =
            plan_download_queue({running, *status_of(*_core, _hash)}, 1, memory, 5.0);
        QCOMPARE(calls, (std::vector<QueueCall>{{true, _hash}}));
        _core->resume_torrent(_hash);
        const qint64 ms = ms_until_progress_above(0.0);
        qInfo("data %lld ms after its place came", static_cast<long long>(ms));
        QVERIFY2(ms >= 0, "no data within 10 s of the resume");
    }
};

TALVORO_CORE_TEST_MAIN(TestPeerRedial)
#include "test_peer_redial.moc"
