/*
 * Checks the command line in two ways: table rows go straight into parse_command_line, while the
 * other tests start the built program named by TALVORO_EXE and judge its exit code, its output and
 * the files it leaves. The one-shot runs share run_talvoro, which waits for the program to end;
 * the logging test drives a QProcess itself, because that program stays open. Both tests that
 * judge app.log delete it first, so a log left by an earlier run cannot decide the result.
 */
#include <QProcess>
#include <QtTest>
#include <filesystem>

#include "app/command_line.h"
#include "core/atomic_file.h"
#include "support/test_home.h"

using namespace talvoro;
using talvoro::testing::test_home;

namespace {

struct Run {
    int status;
    QString out;
    QString err;
};

// Blocks for up to 30 seconds. Both streams are read after the wait, so out and err hold what the
// program wrote up to its end.
Run run_talvoro(const QStringList& args,
                const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(qEnvironmentVariable("TALVORO_EXE"), args);
    process.waitForFinished(30000);
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

}  // namespace

class CommandLineTest : public QObject {
    Q_OBJECT
private slots:
    void parse_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("paths");
        // Paths keep their order although flags stand between them: four arguments give two paths,
        // and the magnet link counts as a path like a file.
        QTest::newRow("flags and paths")
            << QStringList{"--debug", "a.torrent", "--no-core", "magnet:?xt=1"}
            << int(ParseOutcome::Kind::run) << QStringList{"a.torrent", "magnet:?xt=1"};
        QTest::newRow("unknown") << QStringList{"--nope"} << int(ParseOutcome::Kind::error)
                                 << QStringList{};
        QTest::newRow("short unknown")
            << QStringList{"-x"} << int(ParseOutcome::Kind::error) << QStringList{};
        QTest::newRow("help") << QStringList{"x", "-h"} << int(ParseOutcome::Kind::help)
                              << QStringList{};
        // A bare "--" ends the options, so "--diag" behind it becomes a path and asks for no
        // report.
        QTest::newRow("after --") << QStringList{"--", "--diag"} << int(ParseOutcome::Kind::run)
                                  << QStringList{"--diag"};
    }

    void parse() {
        QFETCH(QStringList, args);
        QFETCH(int, kind);
        QFETCH(QStringList, paths);
        std::vector<std::string> raw;
        for (const QString& arg : args)
            raw.push_back(arg.toStdString());
        ParseOutcome outcome = parse_command_line(raw);
        QCOMPARE(int(outcome.kind), kind);
        // Paths are compared for run outcomes alone; the empty lists in the help and error rows
        // are not looked at.
        if (outcome.kind != ParseOutcome::Kind::run)
            return;
        QStringList parsed;
        for (const auto& path : outcome.options.paths)
            parsed << QString::fromStdString(path);
        QCOMPARE(parsed, paths);
    }

    void help_lists_every_option() {
        Run run = run_talvoro({"--help"});
        QCOMPARE(run.status, 0);
        for (const char* text :
             {"--diag", "write diagnostics to ", "app.log", "start UI without torrent core",
              "extra debug logging", "force core in separate process (proxy)",
              "skip libtorrent probe", "files or magnet links to open"}) {
            QVERIFY2(run.out.contains(text), text);
        }
        QVERIFY(!run.out.contains("core-worker"));
    }

    void unknown_option_exits_2_with_usage() {
        Run run = run_talvoro({"--bogus"});
        QCOMPARE(run.status, 2);
        QVERIFY(run.err.startsWith("usage: talvoro"));
        QVERIFY(run.out.isEmpty());
    }

    void diag_writes_report_and_exits_0() {
        const QString log = test_home() + "/.talvoro/app.log";
        QFile::remove(log);
        auto env = QProcessEnvironment::systemEnvironment();
        // Without the variable ordinary logging is off, yet the report must still reach app.log.
        env.remove("TALVORO_LOG");
        Run run = run_talvoro({"--diag"}, env);
        QCOMPARE(run.status, 0);
        QCOMPARE(run.out.trimmed(), "Diag written to " + log);
        std::string text;
        QVERIFY(read_file(log.toStdString(), text));
        for (const char* line : {"] === DIAG ===", "] executable: ", "] platform: ", "] Qt: 6.",
                                 "] libtorrent: 2.0"}) {
            QVERIFY2(text.find(line) != std::string::npos, line);
        }
        // Qt Test runs the slots in the order they are declared, and the logging test below makes
        // this file in the same home, so this check has to come before it.
        QVERIFY(!QFile::exists(test_home() + "/.talvoro/config.json"));
    }

    void logging_is_off_without_the_variable() {
        const QString log = test_home() + "/.talvoro/app.log";
        QFile::remove(log);
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove("TALVORO_LOG");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("USER", "talvoro-cli-test");
        QProcess window;
        window.setProcessEnvironment(env);
        window.start(qEnvironmentVariable("TALVORO_EXE"), {"--no-core"});
        QVERIFY(window.waitForStarted(10000));
        // With logging off there is no log line to wait for, so the new config.json serves as the
        // sign that start-up got this far.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(test_home() + "/.talvoro/config.json"), 30000);
        QTest::qWait(1000);
        // A program that had already ended would prove little about logging, so it must still be
        // running after the extra second.
        QCOMPARE(window.state(), QProcess::Running);
        window.kill();
        window.waitForFinished(10000);
        QVERIFY(!QFile::exists(log));
    }
};

TALVORO_TEST_MAIN(CommandLineTest)
#include "test_command_line.moc"
