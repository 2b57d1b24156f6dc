// The engine on real file systems that refuse writes: a full tmpfs, a read-only one, and
// moves of the data onto them. Each tmpfs is mounted by the test in a mount namespace of its
// own; without one the test is skipped with the system's reason.

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "core/config.h"
#include "core/paths.h"
#include "engine/torrent_core.h"
#include "engine_test_config.h"
#include "support/engine_status.h"
#include "support/interop.h"
#include "support/test_home.h"
#include "support/tmpfs_mount.h"

using namespace talvoro;
using talvoro::testing::status_of;
using talvoro::testing::TmpfsMount;
using talvoro::testing::wait_until;

namespace {

std::string s(const QString& text) {
    return text.toStdString();
}

const QStringList kPayloadFiles{"Payload/alpha.bin", "Payload/sub/beta.bin", "Payload/gamma.txt"};
constexpr qint64 kPayloadSizes[] = {1500000, 2 * 1024 * 1024 + 77, 12345};

bool make_payload(const QString& parent) {
    for (int i = 0; i < kPayloadFiles.size(); ++i) {
        if (!testing::write_payload(parent + "/" + kPayloadFiles[i], kPayloadSizes[i], 70 + i))
            return false;
    }
    return true;
}

}  // namespace

class TestDiskFaults : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _tmp;
    std::unique_ptr<Config> _config;
    std::unique_ptr<TorrentCore> _core;

    QString path(const QString& name) const { return _tmp->filePath(name); }

    // A complete torrent of the payload, seeded by the engine from "seed".
    std::string seed_payload(const std::vector<std::string>& trackers = {}) {
        if (!make_payload(path("seed")))
            return {};
        _core->create_torrent(s(path("seed/Payload")), s(path("payload.torrent")), trackers);
        const std::string hash = _core->add_torrent_file(s(path("payload.torrent")),
                                                         s(path("seed")), true);
        const bool seeding = wait_until(
            [&] {
                auto st = status_of(*_core, hash);
                return st && st->is_seed;
            },
            60000);
        return seeding ? hash : std::string();
    }

    // Waits until the move started on `hash` has ended; its details then.
    std::optional<TorrentDetails> move_end(const std::string& hash) {
        std::optional<TorrentDetails> details;
        wait_until(
            [&] {
                details = _core->get_torrent_details(hash);
                return details && !details->moving_storage &&
                       (!details->move_error.empty() ||
                        details->save_path != s(path("seed")));
            },
            60000);
        return details;
    }

private slots:
    void init() {
        _tmp = std::make_unique<QTemporaryDir>();
        _config = std::make_unique<Config>(testing::loopback_config(path("downloads")));
        _core = std::make_unique<TorrentCore>(*_config);
    }

    void cleanup() {
        _core.reset();
        // Each test makes the same torrent: resume data one leaves would be another's.
        fs::remove_all(TorrentCore::resume_dir());
        _config.reset();
        _tmp.reset();
    }

    // The library only stops writing (upload mode) on these two: the torrent must still say
    // why, on every status read and in the details, until the user resumes or rechecks it.
    void write_refused_by_the_disk_is_an_error_until_resumed_data() {
        QTest::addColumn<QString>("options");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("then");  // "resume", "recheck", or a new run, then resume
        QTest::newRow("fills up") << "size=1m" << "No space left on device" << "resume";
        QTest::newRow("full at start") << "size=1m" << "No space left on device" << "resume";
        QTest::newRow("fills up, new run") << "size=1m" << "No space left on device" << "restart";
        QTest::newRow("read-only") << "ro,size=8m" << "Read-only file system" << "resume";
        QTest::newRow("read-only, rechecked") << "ro,size=8m" << "Read-only file system"
                                              << "recheck";
    }
    void write_refused_by_the_disk_is_an_error_until_resumed() {
        QFETCH(QString, options);
        QFETCH(QString, reason);
        QFETCH(QString, then);
        TmpfsMount disk(path("disk"), options);
        TALVORO_REQUIRE_MOUNT(disk);
        if (QByteArray(QTest::currentDataTag()).endsWith("at start"))
            testing::write_payload(disk.path() + "/filler", 2 << 20, 9);
        testing::Tracker tracker;
        QVERIFY2(tracker.launch(), qPrintable(tracker.output()));
        QVERIFY(make_payload(path("seed")));
        const QString torrent = path("payload.torrent");
        _core->create_torrent(s(path("seed/Payload")), s(torrent), {s(tracker.announce_url())});
        testing::Aria2Peer seeder;
        QVERIFY2(seeder.seed_listed(tracker, torrent, path("seed")), qPrintable(seeder.output()));

        const std::string hash = _core->add_torrent_file(s(torrent), s(disk.path()));
        std::optional<TorrentStatus> st;
        const auto refused = [&] {
            return wait_until(
                       [&] {
                           st = status_of(*_core, hash);
                           return st && !st->error.empty();
                       },
                       90000) &&
                   QString::fromStdString(st->error).contains(reason);
        };
        const auto shown = [&] { return st ? st->state + ": " + st->error : std::string("none"); };
        QVERIFY2(refused(), shown().c_str());
        if (then == "restart") {
            // The library's stop is saved with the resume data: the next run writes again,
            // and says why once more, instead of standing still with no word.
            _core->save_resume_data_all();
            _core->_settle_resume();
            _core.reset();
            _core = std::make_unique<TorrentCore>(*_config);
            QCOMPARE(_core->add_torrent_file(s(torrent), s(disk.path())), hash);
            QVERIFY2(refused(), shown().c_str());
        }
        // Later reads keep it: nothing the library reports clears it by itself.
        for (int i = 0; i < 15; ++i) {
            QTest::qWait(200);
            QCOMPARE(status_of(*_core, hash)->error, st->error);
        }
        QCOMPARE(_core->get_torrent_details(hash)->error, st->error);

        QVERIFY2(disk.remount("rw,size=16m"), qPrintable(disk.why_not()));
        if (then == "recheck") {
            // The check itself says nothing of the peers, which it drops: the error is gone.
            _core->force_recheck(hash);
            QVERIFY(wait_until([&] { return status_of(*_core, hash)->error.empty(); }, 10000));
            return;
        }
        _core->resume_torrent(hash);
        QVERIFY2(wait_until(
                     [&] {
                         st = status_of(*_core, hash);
                         return st && st->is_seed;
                     },
                     120000),
                 st ? st->error.c_str() : "no status");
        QVERIFY(st->error.empty());
        for (const QString& file : kPayloadFiles)
            QVERIFY(testing::same_file(path("seed/") + file, disk.path() + "/" + file));
    }

    // A move the target refuses says why, names the file, and leaves the target as it was:
    // no copy of the torrent's files, no folder it made, the user's own files untouched.
    void failed_move_says_why_and_takes_away_its_copies_data() {
        QTest::addColumn<QString>("options");  // empty: a plain folder on the same disk
        QTest::addColumn<bool>("same_named_file");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("named");  // the path the text names, below the test folder
        QTest::newRow("same-named file")
            << QString() << true << "File exists" << "target/Payload/gamma.txt";
        QTest::newRow("target full")
            << "size=2m" << false << "No space left on device" << "target";
        QTest::newRow("target read-only")
            << "ro,size=8m" << false << "Read-only file system" << "target";
    }
    void failed_move_says_why_and_takes_away_its_copies() {
        QFETCH(QString, options);
        QFETCH(bool, same_named_file);
        QFETCH(QString, reason);
        QFETCH(QString, named);
        std::unique_ptr<TmpfsMount> disk;
        if (!options.isEmpty()) {
            disk = std::make_unique<TmpfsMount>(path("target"), options.startsWith("ro")
                                                                    ? "size=8m"
                                                                    : options);
            TALVORO_REQUIRE_MOUNT(*disk);
        }
        const QString target = path("target");
        QVERIFY(testing::write_payload(target + "/mine.txt", 1000, 5));
        if (same_named_file)
            QVERIFY(testing::write_payload(target + "/Payload/gamma.txt", 300, 6));
        if (options.startsWith("ro"))
            QVERIFY2(disk->remount(options), qPrintable(disk->why_not()));
        const std::string hash = seed_payload();
        QVERIFY(!hash.empty());

        _core->move_storage(hash, s(target));
        const std::optional<TorrentDetails> end = move_end(hash);
        QVERIFY(end);
        QCOMPARE(QString::fromStdString(end->save_path), path("seed"));
        const QString text = QString::fromStdString(end->move_error);
        QVERIFY2(text.contains(reason) && text.contains(named), end->move_error.c_str());

        const QStringList left = QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot,
                                                        QDir::Name | QDir::IgnoreCase);
        QCOMPARE(left, same_named_file ? QStringList({"mine.txt", "Payload"})
                                       : QStringList({"mine.txt"}));
        if (same_named_file) {
            QCOMPARE(QDir(target + "/Payload").entryList(QDir::Files), QStringList({"gamma.txt"}));
            QCOMPARE(QFileInfo(target + "/Payload/gamma.txt").size(), 300);
        }
        for (int i = 0; i < kPayloadFiles.size(); ++i)
            QCOMPARE(QFileInfo(path("seed/") + kPayloadFiles[i]).size(), kPayloadSizes[i]);
        const auto st = status_of(*_core, hash);
        QVERIFY(st && st->error.empty());
    }

    // A drive unplugged under a torrent with data: resuming or rechecking it does not start it
    // over into a folder made anew, but says why; once the drive is back, the same action
    // checks the data there and seeds.
    void torrent_whose_folder_vanished_is_not_started_data() {
        QTest::addColumn<bool>("recheck");  // on the running torrent; else a resume once paused
        QTest::newRow("resumed") << false;
        QTest::newRow("rechecked") << true;
    }
    void torrent_whose_folder_vanished_is_not_started() {
        QFETCH(bool, recheck);
        const std::string hash = seed_payload();
        QVERIFY(!hash.empty());
        if (!recheck)
            _core->pause_torrent(hash);
        const auto act = [&] {
            if (recheck)
                _core->force_recheck(hash);
            else
                _core->resume_torrent(hash);
        };
        QVERIFY(QDir().rename(path("seed"), path("unplugged")));
        QVERIFY_THROWS_EXCEPTION(EngineError, act());
        QTest::qWait(1000);
        QVERIFY(!QFileInfo::exists(path("seed")));
        std::optional<TorrentStatus> st = status_of(*_core, hash);
        QVERIFY(st && st->paused);
        QCOMPARE(QString::fromStdString(st->error), "No such file or directory: " + path("seed"));

        QVERIFY(QDir().rename(path("unplugged"), path("seed")));
        act();
        QVERIFY(wait_until(
            [&] {
                st = status_of(*_core, hash);
                return st && st->is_seed && !st->paused && !st->checking;
            },
            30000));
        QVERIFY(st->error.empty());
    }

    // A finished move is named once for the session and its resume data is asked for at
    // once, without waiting for the next save.
    void finished_move_is_named_and_its_resume_data_follows() {
        TmpfsMount disk(path("other-disk"), "size=16m");
        TALVORO_REQUIRE_MOUNT(disk);
        const std::string hash = seed_payload();
        QVERIFY(!hash.empty());
        _core->save_resume_data_all();
        _core->_settle_resume();
        const QString resume =
            QString::fromStdString(utf8_of(fs::path(TorrentCore::resume_dir()) / (hash + ".fastresume")));
        QVERIFY(QFile::exists(resume));

        const std::string target = s(disk.path() + "/moved");
        _core->move_storage(hash, target);
        std::vector<FolderChange> changes;
        QVERIFY(wait_until(
            [&] {
                changes = _core->take_folder_changes();
                return !changes.empty();
            },
            60000));
        QCOMPARE(changes.size(), size_t(1));
        QCOMPARE(changes[0].info_hash, hash);
        QCOMPARE(changes[0].folder, target);
        QVERIFY(_core->take_folder_changes().empty());
        QVERIFY(QFile::exists(disk.path() + "/moved/" + kPayloadFiles[0]));
        QVERIFY(!QFile::exists(path("seed/") + kPayloadFiles[0]));

        const QByteArray wanted = QByteArray::fromStdString(target);
        QVERIFY2(wait_until(
                     [&] {
                         _core->get_status_snapshot();  // takes the library's answers in
                         QFile file(resume);
                         return file.open(QIODevice::ReadOnly) && file.readAll().contains(wanted);
                     },
                     10000),
                 "the resume data still names the old folder");
    }
};

int main(int argc, char** argv) {
    talvoro::testing::use_private_mounts();
    talvoro::testing::isolate_home();
    QCoreApplication app(argc, argv);
    TestDiskFaults test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_disk_faults.moc"
