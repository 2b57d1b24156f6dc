/*
 * Starts the executable named by TALVORO_EXE as a child process in a temporary working directory
 * full of decoys, then judges it by the text of its log. initTestCase lays out the decoys, the
 * config and one plugin, and completes the environment that each start passes on, so it has to run
 * before the tests. The window test also lists the decoy folder afterwards, so a file added there
 * or removed makes it fail.
 */
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/json_format.h"
#include "core/paths.h"
#include "support/test_home.h"

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

// Reads the log anew on each call, so the window test can poll it while the child is still
// writing.
QString log_text() {
    std::string text;
    read_file(log_path(), text);
    return QString::fromStdString(text);
}

// Everything below `folder`, as relative paths.
QStringList tree_of(const QString& folder) {
    QStringList names;
    for (const auto& entry : fs::recursive_directory_iterator(folder.toStdString()))
        names << QString::fromStdString(fs::relative(entry.path(), folder.toStdString()).string());
    // The directory iterator promises no order, so sorting is what makes the comparison with a
    // literal list possible.
    names.sort();
    return names;
}

}  // namespace

// The program started from a folder of its own (a launcher starts it from HOME) finds its
// icon, its plugins and its temp folder from the executable and the data directory, and
// leaves the working directory alone.
class StartedElsewhereTest : public QObject {
    Q_OBJECT

    QTemporaryDir _elsewhere;
    QProcessEnvironment _env = QProcessEnvironment::systemEnvironment();

    void start_in_elsewhere(QProcess& process, const QStringList& args) {
        process.setProcessEnvironment(_env);
        process.setWorkingDirectory(_elsewhere.path());
        process.start(qEnvironmentVariable("TALVORO_EXE"), args);
        QVERIFY(process.waitForStarted(10000));
    }

private slots:
    void initTestCase() {
        QVERIFY(_elsewhere.isValid());
        // What an old layout would have looked up in the working directory.
        const fs::path decoys = _elsewhere.path().toStdString();
        fs::create_directories(decoys / "app/search/parsers");
        fs::create_directories(decoys / "assets");
        fs::create_directories(decoys / "data/temp");
        // write_file_atomically reports success as an empty result, hence the check with empty().
        QVERIFY(
            write_file_atomically(decoys / "app/search/parsers/decoy.json", R"({"name": "Decoy"})")
                .empty());
        QVERIFY(write_file_atomically(decoys / "assets/semrik_32.png", "not an image").empty());

        fs::create_directories(data_path({"search_plugins"}));
        Json config = Json::object();
        config["updates"]["enabled"] = false;
        config["telemetry"]["enabled"] = false;
        config["file_assoc"]["choice"] = "yes";
        QVERIFY(write_file_atomically(config_path(), dump_pretty(config)).empty());
        // This folder and the decoy one hold one plugin each, so a count of 1 can't tell them
        // apart; the window test matches the folder's path as well.
        QVERIFY(
            write_file_atomically(data_path({"search_plugins", "mine.json"}), R"({"name": "Mine"})")
                .empty());

        _env.insert("TALVORO_LOG", "1");
        // The offscreen platform lets Qt create the window on a machine without a display.
        _env.insert("QT_QPA_PLATFORM", "offscreen");
        _env.insert("USER", "talvoro-elsewhere-test");
    }

    void diagnostics_name_the_data_and_temp_folders() {
        QProcess diag;
        start_in_elsewhere(diag, {"--diag"});
        QVERIFY(diag.waitForFinished(30000));
        QCOMPARE(diag.exitCode(), 0);
        const QString log = log_text();
        const QString data = QString::fromStdString(utf8_of(data_dir()));
        // The closing newline pins the end of the path: a folder that merely begins with the
        // expected name doesn't match.
        QVERIFY2(log.contains("data folder: " + data + "\n"), qPrintable(log));
        QVERIFY2(log.contains("temp folder: " + data + "/temp\n"), qPrintable(log));
    }

    void window_finds_icon_and_plugins() {
        QProcess window;
        start_in_elsewhere(window, {"--no-core"});
        QTRY_VERIFY_WITH_TIMEOUT(log_text().contains("Window shown"), 30000);
        // The window would stay open, so the child is killed once the log shows it came up; its
        // exit code is not checked.
        window.kill();
        window.waitForFinished(10000);

        const QString log = log_text();
        QVERIFY2(log.contains("App icon: 8 sizes, 16 to 512 px"), qPrintable(log));
        const QString plugins = QString::fromStdString(utf8_of(data_path({"search_plugins"})));
        QVERIFY2(log.contains("Search plugins: 1 from " + plugins + "\n"), qPrintable(log));
        QCOMPARE(
            tree_of(_elsewhere.path()),
            (QStringList{"app", "app/search", "app/search/parsers", "app/search/parsers/decoy.json",
                         "assets", "assets/semrik_32.png", "data", "data/temp"}));
    }
};

TALVORO_TEST_MAIN(StartedElsewhereTest)
#include "test_started_elsewhere.moc"
