/*
 * Checks the messages users get when the program cannot save, open or read its data. The tests
 * cause real failures on disk, such as a folder in a file's place, a full filesystem or cut-off
 * JSON, and pass them to the notice functions. MessageBoxCatcher collects the boxes so that their
 * titles and texts can be compared, while other tests ask store_failure_text for the text without
 * a box. The data folder is shared between tests, so each one prepares the state it needs.
 */
#include <QMainWindow>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/crash_handler.h"
#include "app/failure_notices.h"
#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/session_store.h"
#include "core/storage.h"
#include "support/test_home.h"
#include "ui/message_box_catcher.h"

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

// The failure a real session save into a blocked place throws.
std::exception_ptr failed_session_save() {
    fs::create_directories(data_dir());
    // Clears a file as well as the folder that an earlier data row left here.
    fs::remove_all(data_dir() / "session.json");
    fs::create_directory(data_dir() / "session.json");  // a folder in the way: rename fails
    try {
        SessionStore().save(Json::object());
    } catch (...) {
        // Keeps the exception alive after the handler ends, so the caller can report it later.
        return std::current_exception();
    }
    // Reached when the save did not fail; the empty pointer then fails the caller's QVERIFY.
    return {};
}

}  // namespace

class FailureNoticesTest : public QObject {
    Q_OBJECT

    QMainWindow window;

private slots:
    // Runs once before the tests; the window is handed to those whose notices take one.
    void initTestCase() { window.show(); }

    void store_failures_say_file_reason_and_what_works_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("still_works");
        // Each row pairs a language with the title and one phrase of the body expected in it.
        QTest::newRow("en") << "en"
                            << "Cannot save data"
                            << "Torrents keep downloading";
        QTest::newRow("ru") << "ru" << QString::fromUtf8("Не удаётся сохранить данные")
                            << QString::fromUtf8("Торренты продолжают загружаться");
    }

    void store_failures_say_file_reason_and_what_works() {
        QFETCH(QString, language);
        QFETCH(QString, title);
        QFETCH(QString, still_works);
        Config config;
        config.set({"ui", "language"}, language.toStdString());
        install_store_failure_presenter(config);
        // Has to exist before the failure is reported, or the box would not be caught.
        testing::MessageBoxCatcher boxes;
        const std::exception_ptr failure = failed_session_save();
        QVERIFY(failure);
        report_unhandled_failure(failure);
        // Removed before the checks, because a failing check leaves the function and the presenter
        // would stay installed for the next test.
        remove_failure_notices();
        QCOMPARE(boxes.seen().size(), size_t(1));
        const auto& box = boxes.seen()[0];
        QCOMPARE(box.title, title);
        QVERIFY2(box.text.contains(QString::fromStdString(utf8_of(data_dir() / "session.json"))),
                 qPrintable(box.text));
        // The system's reason for refusing to rename a file onto a folder.
        QVERIFY2(box.text.contains("Is a directory"), qPrintable(box.text));
        QVERIFY(box.text.contains(still_works));
        // The exception's type name is for developers and must not reach the user's text.
        QVERIFY(!box.text.contains("SessionStoreError"));
    }

    void full_disk_is_named_with_the_system_reason() {
        // A small filesystem of its own, so that it really fills up; needs the right to mount.
        const fs::path small = fs::path(testing::test_workdir().toStdString()) / "small";
        fs::create_directories(small);
        // A non-zero result covers both a refused mount and a mount program that cannot be
        // started; the test is then skipped, not failed.
        if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs",
                                        QString::fromStdString(small.string())}) != 0)
            QSKIP("cannot mount a small filesystem here");
        // Created only once the mount has worked, and run on every way out, including a failed
        // check. The store is declared later and so is destroyed before the unmount.
        auto unmount = qScopeGuard(
            [&] { QProcess::execute("umount", {QString::fromStdString(small.string())}); });
        SessionStore store(small / "session.json", small / "torrents");
        std::exception_ptr failure;
        try {
            // The path alone takes 256 KiB, four times the 64 KiB of the filesystem, so the write
            // cannot fit.
            store.save(Json{{"aaaa", {{"path", std::string(256 * 1024, 'x')}}}});
        } catch (...) {
            failure = std::current_exception();
        }
        QVERIFY(failure);
        Config config;
        config.set({"ui", "language"}, "en");
        const auto text = store_failure_text(failure, config, StoreFailureMoment::running);
        // No text would mean that the error was not recognised as a store failure.
        QVERIFY(text);
        QVERIFY2(text->find(utf8_of(small / "session.json")) != std::string::npos, text->c_str());
        QVERIFY2(text->find("No space left on device") != std::string::npos, text->c_str());
    }

    void other_failures_still_get_the_crash_box() {
        Config config;
        install_store_failure_presenter(config);
        testing::MessageBoxCatcher boxes;
        // A logic_error does not come from a store, so even with the presenter installed it must
        // end in the general box.
        report_unhandled_failure(std::make_exception_ptr(std::logic_error("bug")));
        remove_failure_notices();
        QCOMPARE(boxes.seen().size(), size_t(1));
        QCOMPARE(boxes.seen()[0].title, QString("Crash"));
    }

    void database_that_cannot_be_made_names_itself_at_start() {
        Config config;
        config.set({"ui", "language"}, "en");
        const fs::path blocker = data_dir() / "not-a-folder";
        fs::create_directories(data_dir());
        QVERIFY(write_file_atomically(blocker, "x").empty());
        std::exception_ptr failure;
        try {
            // A regular file stands where the database's folder would have to be, so no file can
            // be made below it.
            Storage storage(blocker / "app.db");
        } catch (...) {
            failure = std::current_exception();
        }
        QVERIFY(failure);
        const auto text = store_failure_text(failure, config, StoreFailureMoment::starting);
        QVERIFY(text);
        QVERIFY2(text->find(utf8_of(blocker / "app.db")) != std::string::npos, text->c_str());
        // Wording for a failure at start; the running case promises instead that torrents keep
        // downloading.
        QVERIFY(text->find("cannot start without its data folder") != std::string::npos);
        // An unrelated error yields no text, which leaves it to the general crash box.
        QVERIFY(!store_failure_text(std::make_exception_ptr(std::runtime_error("x")), config,
                                    StoreFailureMoment::running));
    }

    void damaged_files_are_told_once_when_found_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("kept_as");
        QTest::newRow("config, en") << "config.json"
                                    << "en"
                                    << "then it is kept as";
        QTest::newRow("config, ru") << "config.json"
                                    << "ru" << QString::fromUtf8("тогда он будет сохранён как");
        QTest::newRow("session, en") << "session.json"
                                     << "en"
                                     << "then it is kept as";
    }

    // Told at once, not at the first save: a user who sees an empty list and quits learns
    // where the old one went.
    void damaged_files_are_told_once_when_found() {
        QFETCH(QString, file);
        QFETCH(QString, language);
        QFETCH(QString, kept_as);
        // Starts from an empty folder, so that only the file of this row is damaged and nothing
        // from earlier tests is in the way.
        fs::remove_all(data_dir());
        fs::create_directories(data_dir());
        const fs::path damaged = data_dir() / file.toStdString();
        // JSON cut off after a key, as an interrupted write could leave it.
        QVERIFY(write_file_atomically(damaged, "{\"ui\": ").empty());
        Config config = load_config();
        config.set({"ui", "language"}, language.toStdString());
        SessionStore sessions;
        // Both files are loaded in every row before the notice is asked for; the damaged one is
        // found by its own load, and a damaged session reads as an empty list.
        QVERIFY(sessions.load().empty());
        testing::MessageBoxCatcher boxes;
        tell_damaged_copies(window, config);
        // Runs the event loop until the box has appeared.
        QTRY_COMPARE(boxes.seen().size(), size_t(1));
        const QString text = boxes.seen()[0].text;
        QVERIFY2(text.contains(kept_as), qPrintable(text));
        // Takes what follows the phrase and drops the last character, the full stop: "kept as
        // /d/config.json.damaged-1." gives "/d/config.json.damaged-1".
        const QString copy = text.section(kept_as + " ", 1).chopped(1);
        QVERIFY2(copy.startsWith(QString::fromStdString(utf8_of(damaged)) + ".damaged-"),
                 qPrintable(copy));
        QCOMPARE(boxes.seen()[0].icon, QMessageBox::Warning);
        std::string untouched;
        QVERIFY(read_file(damaged, untouched));
        QCOMPARE(untouched, std::string("{\"ui\": "));
        // Telling alone changes nothing on disk: the damaged file is still in place and the named
        // copy does not exist yet.
        QVERIFY(!fs::exists(copy.toStdString()));

        // The first write keeps it under the name told; nothing is told again.
        QVERIFY(sessions.load().empty());
        // An empty string means the config was saved. Both files are written in every row, and the
        // damaged one is moved aside by its own write.
        QCOMPARE(save_config(config), std::string());
        sessions.save(Json::object());
        // Gives a second box time to appear before the count is checked again.
        QTest::qWait(100);
        remove_failure_notices();
        QCOMPARE(boxes.seen().size(), size_t(1));
        std::string kept;
        QVERIFY(read_file(copy.toStdString(), kept));
        // The copy must hold the damaged bytes unchanged, so that the user can still rescue
        // something from them.
        QCOMPARE(kept, std::string("{\"ui\": "));
    }

    void locked_database_is_told_naming_the_lock() {
        Config config(default_config());
        config.set({"ui", "language"}, "en");
        testing::MessageBoxCatcher boxes;
        // No database is opened or locked here; the test passes a path and checks that the text
        // begins with it.
        tell_locked_database(window, config, "/data/app.db");
        QTRY_COMPARE(boxes.seen().size(), size_t(1));
        QCOMPARE(boxes.seen()[0].title, QString("Cache not available"));
        QVERIFY(boxes.seen()[0].text.startsWith("/data/app.db is locked by another process"));
    }
};

TALVORO_TEST_MAIN(FailureNoticesTest)
#include "test_failure_notices.moc"
