// The engine with real third-party peers and a real tracker, all on loopback.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <filesystem>
#include <memory>
#include <set>

#include "core/config.h"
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

// The order matters: make_payload pairs these names by index with its list of sizes, so a new name
// needs a size there too.
const QStringList kPayloadFiles{"Payload/alpha.bin", "Payload/sub/beta.bin", "Payload/gamma.txt"};

// Three files in a folder named Payload under `parent`, one of them of an odd size.
bool make_payload(const QString& parent, quint32 seed) {
    // The second file has 2097229 bytes, no multiple of a power-of-two piece size, so a piece has
    // to span the border between two files. All three together have 3609574 bytes.
    const qint64 sizes[] = {1500000, 2 * 1024 * 1024 + 77, 12345};
    for (int i = 0; i < kPayloadFiles.size(); ++i) {
        if (!testing::write_payload(parent + "/" + kPayloadFiles[i], sizes[i], seed + i))
            return false;
    }
    return true;
}

// Compares the listed files only; an additional file in either folder goes unnoticed.
bool same_payload(const QString& a, const QString& b) {
    for (const QString& f : kPayloadFiles) {
        if (!testing::same_file(a + "/" + f, b + "/" + f))
            return false;
    }
    return true;
}

}  // namespace

class TestEngineInterop : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _tmp;
    std::unique_ptr<testing::Tracker> _tracker;
    std::unique_ptr<Config> _config;
    std::unique_ptr<TorrentCore> _core;

    QString path(const QString& name) const { return _tmp->filePath(name); }

private slots:
    // Qt runs this before each test function. The tracker has to be up before the engine exists,
    // and the engine is built over the configuration object held here.
    void init() {
        _tmp = std::make_unique<QTemporaryDir>();
        _tracker = std::make_unique<testing::Tracker>();
        QVERIFY2(_tracker->launch(), qPrintable(_tracker->output()));
        _config = std::make_unique<Config>(testing::loopback_config(path("downloads")));
        _core = std::make_unique<TorrentCore>(*_config);
    }

    // Runs after a failed test as well. The engine goes first because it was given the
    // configuration and still works with files in the folder; the folder is deleted last.
    void cleanup() {
        _core.reset();
        _config.reset();
        _tracker.reset();
        _tmp.reset();
    }

    // A torrent we create and seed, fetched by aria2c.
    void aria2_downloads_from_us() {
        QVERIFY(make_payload(path("seed"), 100));
        const QString torrent = path("ours.torrent");
        _core->create_torrent(s(path("seed/Payload")), s(torrent), {s(_tracker->announce_url())});
        const QString hash = testing::info_hash_of(torrent);
        QVERIFY(_tracker->allow(hash));

        QCOMPARE(_core->add_torrent_file(s(torrent), s(path("seed")), true), s(hash));
        QVERIFY(wait_until(
            [&] {
                auto st = status_of(*_core, s(hash));
                return st && st->is_seed;
            },
            60000));
        QVERIFY2(wait_until([&] { return _tracker->seeds(hash) >= 1; }, 60000),
                 "the tracker never saw our seed");
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(_core->get_trackers(s(hash)).at(0).status),
                                  QString("ok"), 30000);

        _core->save_resume_data_all();  // the periodic save that comes before the upload

        testing::Aria2Peer aria;
        QVERIFY(aria.leech(torrent, path("aria")));
        QVERIFY2(wait_until([&] { return !aria.running(); }, 180000), qPrintable(aria.output()));
        QVERIFY2(aria.exit_code() == 0, qPrintable(aria.output()));
        QVERIFY(same_payload(path("seed"), path("aria")));
        const auto st = status_of(*_core, s(hash));
        QVERIFY(st && st->total_uploaded >= 1500000);

        // What was sent is still counted after a restart.
        _core->shutdown();
        _core = std::make_unique<TorrentCore>(*_config);
        QCOMPARE(_core->add_torrent_file(s(torrent), s(path("seed")), false), s(hash));
        QVERIFY(wait_until(
            [&] {
                auto again = status_of(*_core, s(hash));
                return again && again->is_seed;
            },
            60000));
        const auto restarted = status_of(*_core, s(hash));
        QVERIFY2(restarted->total_uploaded >= st->total_uploaded,
                 qPrintable(QString::number(restarted->total_uploaded)));
    }

    // The session-wide upload limit also holds for a peer on loopback, which libtorrent
    // would otherwise put in its unlimited local class.
    void global_limit_holds_for_loopback_peers() {
        QVERIFY(testing::write_payload(path("slow/slow.bin"), 1024 * 1024, 400));
        const QString torrent = path("slow.torrent");
        _core->create_torrent(s(path("slow/slow.bin")), s(torrent), {s(_tracker->announce_url())});
        const QString hash = testing::info_hash_of(torrent);
        QVERIFY(_tracker->allow(hash));
        // No limit for downloads, 100 KiB/s for uploads. It is set before the torrent is added, so
        // no byte can leave ahead of it.
        _core->set_global_limits(0, 100);
        _core->add_torrent_file(s(torrent), s(path("slow")), true);
        QVERIFY(wait_until([&] { return _tracker->seeds(hash) >= 1; }, 60000));

        // Started before the peer, so its start-up time is counted too. The expected 10.24 s (1024
        // KiB at 100 KiB/s) against a bound of 7 s leaves room for an initial burst.
        QElapsedTimer timer;
        timer.start();
        testing::Aria2Peer aria;
        QVERIFY(aria.leech(torrent, path("slow-out")));
        QVERIFY2(wait_until([&] { return !aria.running(); }, 180000), qPrintable(aria.output()));
        QVERIFY2(aria.exit_code() == 0, qPrintable(aria.output()));
        QVERIFY(testing::same_file(path("slow/slow.bin"), path("slow-out/slow.bin")));
        // 1 MiB at 100 KiB/s takes about 10 s; unlimited on loopback it takes well under 1 s.
        QVERIFY2(timer.elapsed() > 7000, QByteArray::number(timer.elapsed()));
    }

    // A torrent made and seeded by Transmission, fetched by us; then removal and re-adding
    // with the downloaded data.
    void we_download_from_transmission() {
        QVERIFY(make_payload(path("tr-data"), 200));
        const QString torrent = path("theirs.torrent");
        QString out;
        QCOMPARE(testing::run_program(
                     "transmission-create",
                     {"-o", torrent, "-t", _tracker->announce_url(), path("tr-data/Payload")},
                     60000, &out),
                 0);
        const QString hash = testing::info_hash_of(torrent);
        QVERIFY(_tracker->allow(hash));

        // Held by pointer so that the peer can be ended in the middle of the test, once our copy
        // is complete.
        auto transmission = std::make_unique<testing::TransmissionPeer>();
        QVERIFY2(transmission->launch(), qPrintable(transmission->output()));
        QVERIFY(transmission->add(torrent, path("tr-data")));
        // The peer must have its own data verified to 100 percent before it can serve as a seed;
        // on failure its own report is printed.
        QVERIFY2(wait_until([&] { return transmission->percent_done() == 100; }, 60000),
                 qPrintable(transmission->remote({"-t", "1", "-i"})));
        QVERIFY2(wait_until([&] { return _tracker->seeds(hash) >= 1; }, 60000),
                 "the tracker never saw the seed");

        const std::string ours = _core->add_torrent_file(s(torrent), s(path("got")));
        QCOMPARE(ours, s(hash));
        // Collects each state seen while polling every 200 ms. The test needs at least one look
        // during the transfer, to prove the data was fetched and not found.
        std::set<std::string> states;
        const bool done = wait_until(
            [&] {
                const auto st = status_of(*_core, ours);
                if (!st)
                    return false;
                // The library's progress may step back (a block given up, the check's own
                // figure), so only the states and the final bytes are compared.
                states.insert(st->state);
                return st->is_seed && st->progress >= 1.0;
            },
            240000, 200);
        QVERIFY2(done, qPrintable(transmission->output()));
        QVERIFY(states.count("downloading"));
        QVERIFY(states.count("seeding") || states.count("finished"));
        QVERIFY(same_payload(path("tr-data"), path("got")));
        transmission.reset();  // nobody may repair the data from here on

        // Removal keeps the data and the resume file.
        const QString resume = QString::fromStdString(TorrentCore::resume_dir()) + "/" +
                               QString::fromStdString(ours) + ".fastresume";
        // Saving only asks the library for resume data; _settle_resume waits for the answers and
        // the files. Without it the check for the file could come too early.
        _core->save_resume_data_all();
        _core->_settle_resume();
        QVERIFY(QFile::exists(resume));
        _core->remove_torrent(ours);
        QVERIFY(_core->get_status_snapshot().empty());
        // The status snapshot is empty at once, while the library releases the torrent later. The
        // wait keeps the later adds from meeting the old torrent.
        QVERIFY(wait_until([&] { return _core->get_debug_snapshot().empty(); }, 10000));
        QVERIFY(QFile::exists(path("got/Payload/alpha.bin")));
        QVERIFY(QFile::exists(resume));

        // Change one byte without changing the size or the time stamp: resume data is
        // trusted as it is, a recheck finds the damaged piece.
        const std::filesystem::path damaged = s(path("got/Payload/alpha.bin"));
        const auto stamp = std::filesystem::last_write_time(damaged);
        {
            QFile f(path("got/Payload/alpha.bin"));
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.seek(1000);
            char c = 0;
            f.getChar(&c);
            // Reading the byte moved the position on by one, so it has to go back before the
            // write. XOR with a non-zero value changes the byte whatever it was.
            f.seek(1000);
            f.putChar(static_cast<char>(c ^ 0x5a));
        }
        // Set only after the block has closed the file, because flushing the write would give the
        // file a new time again.
        std::filesystem::last_write_time(damaged, stamp);

        // No check is asked for here, so the resume data decides: the torrent shows as a complete
        // seed although one byte is wrong.
        QCOMPARE(_core->add_torrent_file(s(torrent), s(path("got"))), ours);
        QVERIFY(wait_until(
            [&] {
                const auto st = status_of(*_core, ours);
                return st && !st->checking && st->state == "seeding";
            },
            30000));
        QCOMPARE(status_of(*_core, ours)->progress, 1.0);
        _core->remove_torrent(ours);

        // The same add with a check finds the bad piece. Since the other peer is gone, nothing can
        // fetch the piece again and the state stays "downloading".
        QCOMPARE(_core->add_torrent_file(s(torrent), s(path("got")), true), ours);
        QVERIFY(wait_until(
            [&] {
                const auto st = status_of(*_core, ours);
                return st && !st->checking && st->state == "downloading";
            },
            30000));
        QVERIFY(status_of(*_core, ours)->progress < 1.0);

        // Removal with delete_files takes the data and leaves the resume file.
        _core->remove_torrent(ours, true);
        // The files are deleted in the background, so their disappearance has to be waited for.
        QVERIFY(wait_until([&] { return !QFile::exists(path("got/Payload/alpha.bin")); }, 20000));
        QVERIFY(QFile::exists(resume));
    }

    // A magnet link with the tracker in it: metadata and data from aria2c.
    void magnet_from_third_party_seeder() {
        QVERIFY(make_payload(path("a2-data"), 300));
        const QString torrent = path("magnet.torrent");
        QString out;
        QCOMPARE(testing::run_program(
                     "transmission-create",
                     {"-o", torrent, "-t", _tracker->announce_url(), path("a2-data/Payload")},
                     60000, &out),
                 0);
        const QString hash = testing::info_hash_of(torrent);
        QVERIFY(_tracker->allow(hash));
        testing::Aria2Peer seeder;
        QVERIFY(seeder.seed(torrent, path("a2-data")));
        QVERIFY2(wait_until([&] { return _tracker->seeds(hash) >= 1; }, 60000),
                 qPrintable(seeder.output()));

        // The tracker's address is percent-encoded because it stands inside a query: an unencoded
        // "&" in it would end the parameter.
        const QString magnet =
            "magnet:?xt=urn:btih:" + hash +
            "&tr=" + QString::fromLatin1(QUrl::toPercentEncoding(_tracker->announce_url()));
        const std::string ours = _core->add_magnet(s(magnet), s(path("mag")));
        // The key comes from the link itself, before any metadata is there, and has to equal the
        // hash of the torrent file.
        QCOMPARE(ours, s(hash));
        auto first = status_of(*_core, ours);
        QVERIFY(first);
        // Read directly after the add: until the metadata arrives there is a placeholder for the
        // name and no list of files.
        QCOMPARE(first->name, std::string("(loading metadata)"));
        QVERIFY(_core->get_files(ours).empty());

        QVERIFY2(wait_until(
                     [&] {
                         const auto st = status_of(*_core, ours);
                         return st && st->name == "Payload" && st->is_seed;
                     },
                     180000, 200),
                 qPrintable(seeder.output()));
        QCOMPARE(_core->get_files(ours).size(), std::size_t(3));
        QVERIFY(same_payload(path("a2-data"), path("mag")));
        // The hash keyed at registration still finds the torrent after the metadata came.
        QVERIFY(!_core->make_magnet(ours).empty());
    }
};

TALVORO_TEST_MAIN(TestEngineInterop)
#include "test_engine_interop.moc"
