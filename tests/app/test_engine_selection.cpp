/*
 * Starts the real program with different options and forced engine failures, and reads from its
 * log which engine it ended up with. A row gives the arguments, the engine that is to fail and the
 * expected log lines. start_program runs the program in a throwaway home until the window shows,
 * messages cuts the log down to bare messages, and the test compares those that begin with "Core "
 * in order. It then checks that the engine was settled between loading the configuration and
 * creating the application object.
 */
#include <unistd.h>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/json_format.h"
#include "engine/core_worker.h"
#include "support/test_home.h"

using namespace talvoro;

namespace {

// When the window never shows, log still holds what was written and becomes the failure message.
struct Start {
    bool window_shown = false;
    QString log;
};

// One real start of the program in a home of its own whose settings keep the engine on
// loopback, until its window is shown; then the program is ended.
Start start_program(const QStringList& args, const QString& failing) {
    QTemporaryDir home;
    QDir(home.path()).mkpath(".talvoro");
    Json tree = default_config();
    tree["save_path"] = (home.path() + "/downloads").toStdString();
    // Port 0 lets the system pick a free port, so parallel runs do not collide.
    tree["listen_interfaces"] = "127.0.0.1:0";
    for (const char* key : {"dht", "lsd", "upnp", "natpmp"})
        tree[key] = false;
    write_file_atomically((home.path() + "/.talvoro/config.json").toStdString(), dump_pretty(tree));

    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("USER", QString("talvoro-selection-%1").arg(::getpid()));
    env.remove("USERNAME");
    env.insert("TALVORO_LOG", "1");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Removed when empty, so a value inherited from the test's own environment cannot make an
    // engine fail.
    failing.isEmpty() ? env.remove("TALVORO_TEST_FAIL_ENGINE")
                      : env.insert("TALVORO_TEST_FAIL_ENGINE", failing);
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(home.path());
    process.start(qEnvironmentVariable("TALVORO_EXE"), args);
    process.waitForStarted(10000);
    Start start;
    // Keeps the last text when the file cannot be opened, as before the program has made it.
    auto read_log = [&] {
        QFile log(home.path() + "/.talvoro/app.log");
        if (log.open(QIODevice::ReadOnly))
            start.log = QString::fromUtf8(log.readAll());
        return start.log.contains("] Window shown");
    };
    QDeadlineTimer deadline(90000);
    // waitForFinished serves as the pause between looks and returns early if the program ends.
    while (!read_log() && !deadline.hasExpired() && process.state() == QProcess::Running)
        process.waitForFinished(100);
    // One more look picks up lines written after the last one in the loop.
    start.window_shown = read_log();
    process.kill();
    // The home folder is deleted on return, so the program must be gone first.
    process.waitForFinished(10000);
    return start;
}

// The messages of the log lines, without their time stamps.
QStringList messages(const QString& log) {
    QStringList result;
    // Cuts after the first "] ": in "[t] Config loaded" it is found at 2, and the message starts
    // at 4.
    for (const QString& line : log.split('\n', Qt::SkipEmptyParts))
        result << line.mid(line.indexOf("] ") + 2);
    return result;
}

}  // namespace

class EngineSelectionTest : public QObject {
    Q_OBJECT
private slots:
    void selection_and_fall_backs_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QStringList>("engine_lines");
        // Taken from the engine's own header, so the rows need not repeat the failure's wording.
        const QString e = kEngineFailureText;
        QTest::newRow("in-process")
            << QStringList{} << QString() << QStringList{"Core started in-process (frozen)"};
        QTest::newRow("in-process fails, worker next")
            << QStringList{} << "in_process"
            << QStringList{"Core in-process failed: " + e, "Core process started (fallback)"};
        // The option reverses the order of attempts: the worker comes first and the in-process
        // engine is its fallback.
        QTest::newRow("worker first")
            << QStringList{"--core-proxy"} << QString() << QStringList{"Core process started"};
        QTest::newRow("worker fails, in-process next")
            << QStringList{"--core-proxy"} << "worker"
            << QStringList{"Core process failed: " + e + "; trying in-process fallback",
                           "Core started in-process (fallback)"};
        QTest::newRow("both fail")
            << QStringList{} << "both"
            << QStringList{"Core in-process failed: " + e, "Core disabled: " + e};
        QTest::newRow("both fail, worker first")
            << QStringList{"--core-proxy"} << "both"
            << QStringList{"Core process failed: " + e + "; trying in-process fallback",
                           "Core disabled: " + e};
        // Both engines are set to fail, yet no line is expected, which shows that neither is even
        // tried.
        QTest::newRow("no core") << QStringList{"--no-core"} << "both" << QStringList{};
    }

    void selection_and_fall_backs() {
        QFETCH(QStringList, args);
        QFETCH(QString, failing);
        QFETCH(QStringList, engine_lines);
        Start start = start_program(args, failing);
        // Required in the rows without a working engine too: the window opens regardless.
        QVERIFY2(start.window_shown, qPrintable(start.log));
        const QStringList lines = messages(start.log);
        QStringList engine;
        for (const QString& line : lines) {
            if (line.startsWith("Core "))
                engine << line;
        }
        QCOMPARE(engine, engine_lines);
        // Built after the configuration and before the application object.
        const int config_loaded = lines.indexOf("Config loaded");
        const int application = lines.indexOf("QApplication created");
        // indexOf gives -1 for a missing line. Once config_loaded is 0 or more, a larger
        // application index also proves that the second line is there.
        QVERIFY(config_loaded >= 0 && application > config_loaded);
        for (const QString& line : engine) {
            const int at = lines.indexOf(line);
            QVERIFY2(at > config_loaded && at < application, qPrintable(line));
        }
    }
};

TALVORO_TEST_MAIN(EngineSelectionTest)
#include "test_engine_selection.moc"
