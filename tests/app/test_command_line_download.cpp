// A .torrent named on the command line of the first start downloads at once: the real
// program in a second process, on a fresh data folder, with a real tracker and aria2c
// seeding on loopback.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <nlohmann/json.hpp>

#include "support/interop.h"
#include "support/test_home.h"

using talvoro::testing::wait_until;

namespace {

// Loopback only, nothing that reaches out, and auto-add without the add dialog.
QByteArray test_config(const QString& save_path, int port) {
    // Indexing a null value with a text key turns it into an object, so nested entries such as
    // "ui" need no setup of their own.
    nlohmann::json config;
    config["save_path"] = save_path.toStdString();
    config["listen_interfaces"] = "127.0.0.1:" + std::to_string(port);
    // With these four off, the tracker is left as the way to find the seeder.
    for (const char* key : {"dht", "lsd", "upnp", "natpmp"})
        config[key] = false;
    config["ui"]["show_add_dialog"] = false;
    config["ui"]["language"] = "en";
    config["updates"]["enabled"] = false;
    config["telemetry"]["enabled"] = false;
    return QByteArray::fromStdString(config.dump(2));
}

}  // namespace

class CommandLineDownloadTest : public QObject {
    Q_OBJECT
private slots:
    void first_start_downloads_its_torrent_at_once_data() {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("in-process engine") << QStringList{};
        // The same expectations hold with the engine in a process of its own; the rows differ in
        // nothing but this option.
        QTest::newRow("engine worker") << QStringList{"--core-proxy"};
    }

    void first_start_downloads_its_torrent_at_once() {
        QFETCH(QStringList, options);
        QTemporaryDir tmp;
        auto path = [&](const QString& name) { return tmp.filePath(name); };
        talvoro::testing::Tracker tracker;
        // The tracker comes first because its announce address is written into the torrent below.
        QVERIFY2(tracker.launch(), qPrintable(tracker.output()));
        QVERIFY(
            talvoro::testing::write_payload(path("seed/Payload/movie.bin"), 9 * 1024 * 1024, 11));
        QVERIFY(talvoro::testing::write_payload(path("seed/Payload/notes.txt"), 3210, 12));
        const QString torrent = path("payload.torrent");
        QCOMPARE(talvoro::testing::run_program(
                     "transmission-create",
                     {"-o", torrent, "-t", tracker.announce_url(), path("seed/Payload")}, 60000),
                 0);
        talvoro::testing::Aria2Peer seeder;
        // The seeder has to be in place before the program starts: an announce that finds no peer
        // would leave the download idle until a later one.
        QVERIFY2(seeder.seed_listed(tracker, torrent, path("seed")), qPrintable(seeder.output()));

        // A data folder of its own, as on a new user's first start.
        const QString home = path("home");
        QVERIFY(QDir().mkpath(home + "/.talvoro"));
        QVERIFY(QDir().mkpath(path("runtime")));
        // Owner-only rights, as a runtime folder should have; the instance socket is not put into
        // one that others can enter.
        QFile::setPermissions(path("runtime"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile config(home + "/.talvoro/config.json");
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(test_config(path("downloads"), talvoro::testing::free_port()));
        // Closing flushes the buffered text, so the program finds the whole configuration.
        config.close();
        QVERIFY(QDir().mkpath(path("downloads")));

        // Home, user name and runtime folder all belong to this run. If the program met an
        // instance already running, it would hand the torrent over and end instead of downloading.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("USER",
                   QString("talvoro-cli-download-%1").arg(QCoreApplication::applicationPid()));
        env.insert("XDG_RUNTIME_DIR", path("runtime"));
        env.insert("XDG_CONFIG_HOME", home + "/.config");
        env.insert("XDG_DATA_HOME", home + "/.local/share");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("TALVORO_LOG", "1");
        QProcess program;
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(home);
        program.setProcessChannelMode(QProcess::MergedChannels);
        // Output goes to a file, so no pipe has to be emptied while the test waits.
        program.setStandardOutputFile(path("program.out"));
        QElapsedTimer since_start;
        // Started before the program, so the seconds reported on failure include its start-up.
        since_start.start();
        program.start(qEnvironmentVariable("TALVORO_EXE"), options + QStringList{torrent});
        QVERIFY(program.waitForStarted(10000));
        // A failed check returns from the test at once, and the guard still ends the child: a
        // polite request with 10 seconds to follow it, then a kill. It is declared after tmp, so
        // it runs before the temporary folder is removed.
        auto stop = qScopeGuard([&] {
            program.terminate();  // this child, by its id
            if (!program.waitForFinished(10000)) {
                program.kill();
                program.waitForFinished(5000);
            }
        });

        // aria2c serves 9 MiB over loopback in a few seconds; a torrent that stalls after
        // its first announce waits a minute before it dials the seeder again.
        const bool complete = wait_until(
            [&] {
                // Contents are compared, since a file that merely exists may still lack pieces.
                // The 30 second limit is shorter than the one minute pause described above, so a
                // download that gets through on that later attempt counts as failed.
                return talvoro::testing::same_file(path("seed/Payload/movie.bin"),
                                                   path("downloads/Payload/movie.bin"));
            },
            30000, 200);
        const qint64 seconds = since_start.elapsed() / 1000;
        // Opened before the check so that a failure can show the last 4000 bytes of the program's
        // log.
        QFile log(home + "/.talvoro/app.log");
        log.open(QIODevice::ReadOnly);
        QVERIFY2(complete, qPrintable(QString("not complete after %1 s; log:\n%2")
                                          .arg(seconds)
                                          .arg(QString::fromUtf8(log.readAll().right(4000)))));
        QVERIFY(talvoro::testing::same_file(path("seed/Payload/notes.txt"),
                                            path("downloads/Payload/notes.txt")));
        // Finishing the download must not end the program.
        QCOMPARE(program.state(), QProcess::Running);
    }
};

TALVORO_TEST_MAIN(CommandLineDownloadTest)
#include "test_command_line_download.moc"
