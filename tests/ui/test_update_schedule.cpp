/*
 * Checks how the client decides when to look for an update, what a finished check writes down, and
 * how an offer is shown, downloaded, verified and started. The first tests call the interval,
 * jitter and wait functions with small JSON objects. The others share a pattern: fill the config,
 * point it at a local HTTP server, build an UpdateController, attach a signal spy before starting
 * the check, wait for check_done, then read the config and the dialogs. ScopedDesktopOpener
 * catches requests to open or start things, so no browser or installer runs.
 */
#include <sodium.h>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "../net/local_server.h"
#include "core/config.h"
#include "core/paths.h"
#include "platform/platform.h"
#include "support/test_home.h"
#include "ui/dialogs/update_dialogs.h"

using namespace talvoro;
using talvoro::testing::LocalServer;
namespace fs = std::filesystem;

namespace {

// Whole seconds since the epoch, the unit in which last_check, last_attempt and last_error are
// compared below.
long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The parse result is dereferenced without a test, so the rows must hold valid JSON.
Json parsed(const QString& text) {
    return *parse_json(text.toStdString());
}

// A manifest server whose answer the test sets.
struct ManifestServer {
    LocalServer local;
    // The handler runs outside the test's thread, so it and answer() both take this lock before
    // they touch the body.
    std::mutex mutex;
    std::string body = R"({"latest": "0.1.1"})";
    // The inner quotes belong to the value, as HTTP requires for an ETag. With an empty string the
    // header is left out.
    std::string etag = "\"m1\"";
    std::string if_none_match;

    // The route is registered before the server starts. The handler keeps `this`, so the object
    // must stay where it was built; the mutex member already rules out copying it.
    ManifestServer() {
        local.server.Get("/updatetorrrent.json",
                         [this](const httplib::Request& req, httplib::Response& res) {
                             std::lock_guard guard(mutex);
                             if_none_match = req.get_header_value("If-None-Match");
                             if (!etag.empty())
                                 res.set_header("ETag", etag);
                             res.set_content(body, "application/json");
                         });
        local.start();
    }
    void answer(const std::string& text) {
        std::lock_guard guard(mutex);
        body = text;
    }
    std::string url() { return local.url("/updatetorrrent.json"); }
};

}  // namespace

class UpdateScheduleTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test and data row, so nothing an earlier run saved in the data folder,
    // such as a manifest, can affect the next one.
    void init() { std::filesystem::remove_all(data_dir()); }

    // Zero, empty and null hours stand for 6; other numbers are cut to whole hours and raised to
    // at least 1. The result is then multiplied by the failure factor: 2 hours with fail_count 2
    // gives 2 * 3600 * 2 = 14400.
    void interval_data() {
        QTest::addColumn<QString>("updates");
        QTest::addColumn<qlonglong>("seconds");  // -1: can't be read, nothing happens
        QTest::newRow("defaults") << "{}" << 21600LL;
        QTest::newRow("0 hours means 6") << R"({"interval_hours": 0})" << 21600LL;
        QTest::newRow("empty means 6") << R"({"interval_hours": ""})" << 21600LL;
        QTest::newRow("null means 6") << R"({"interval_hours": null})" << 21600LL;
        // The default is chosen before the fraction is cut: 0.5 is not zero, so it doesn't become
        // 6 hours but is cut to 0 and then lifted to 3600 seconds.
        QTest::newRow("0.5 cut to 0, floor 1 h") << R"({"interval_hours": 0.5})" << 3600LL;
        QTest::newRow("2.9 cut to 2") << R"({"interval_hours": 2.9})" << 7200LL;
        QTest::newRow("negative floored") << R"({"interval_hours": -4})" << 3600LL;
        QTest::newRow("12 hours") << R"({"interval_hours": 12})" << 43200LL;
        // The first failure adds no delay, the second doubles the wait and the third makes it four
        // times as long. It grows no further: 10 failures still give 4 * 21600 = 86400.
        QTest::newRow("fail 1 x1") << R"({"fail_count": 1})" << 21600LL;
        QTest::newRow("fail 2 x2") << R"({"fail_count": 2})" << 43200LL;
        QTest::newRow("fail 3 x4") << R"({"fail_count": 3})" << 86400LL;
        QTest::newRow("fail 10 x4") << R"({"fail_count": 10})" << 86400LL;
        QTest::newRow("fail negative x1") << R"({"fail_count": -3})" << 21600LL;
        QTest::newRow("fail with hours") << R"({"interval_hours": 2, "fail_count": 2})" << 14400LL;
        QTest::newRow("text hours") << R"({"interval_hours": "six"})" << -1LL;
        QTest::newRow("text fail_count") << R"({"fail_count": "x"})" << -1LL;
    }
    void interval() {
        QFETCH(QString, updates);
        QFETCH(qlonglong, seconds);
        // No real interval is negative, so -1 can stand for the empty result of text that isn't a
        // number.
        QCOMPARE(_update_interval_seconds(parsed(updates)).value_or(-1), seconds);
    }

    // As with the hours, zero counts as not set and gives the default of 900. A negative value is
    // what turns the jitter off, and later tests use -1 for that to get an exact wait.
    void jitter_and_wait() {
        QCOMPARE(_update_jitter_seconds(parsed("{}")), std::optional<long long>(900));
        QCOMPARE(_update_jitter_seconds(parsed(R"({"jitter_seconds": 0})")),
                 std::optional<long long>(900));
        QCOMPARE(_update_jitter_seconds(parsed(R"({"jitter_seconds": 30.7})")),
                 std::optional<long long>(30));
        QCOMPARE(_update_jitter_seconds(parsed(R"({"jitter_seconds": -5})")),
                 std::optional<long long>(0));
        QVERIFY(!_update_jitter_seconds(parsed(R"({"jitter_seconds": "x"})")));

        // A fixed time keeps the sums exact and independent of the clock.
        const long long now = 1'800'000'000;
        Json updates = {{"last_check", now - 100}};
        // The wait is the interval less the time already passed plus the jitter: 21600 - 100 + 7 =
        // 21507.
        QCOMPARE(_update_wait_seconds(updates, now, 7), std::optional<long long>(21600 - 100 + 7));
        // With last_check at 0 the time is counted from last_attempt instead. Three failures
        // stretch the interval to 86400, and 50 seconds have passed, which leaves 86350.
        updates = {{"last_check", 0}, {"last_attempt", now - 50}, {"fail_count", 3}};
        QCOMPARE(_update_wait_seconds(updates, now, 0), std::optional<long long>(86400 - 50));
        // 100000 seconds is well past the interval of 21600. The remainder stops at 0 instead of
        // going negative, so the jitter of 3 is all that is left.
        updates = {{"last_check", now - 100000}};
        QCOMPARE(_update_wait_seconds(updates, now, 3), std::optional<long long>(3));
        updates = {{"last_check", "yesterday"}};
        QVERIFY(!_update_wait_seconds(updates, now, 0));
    }

    void not_due_or_disabled_does_nothing() {
        QWidget window;
        Config config = load_config();
        // One minute ago, far inside the six hours, so a check that isn't forced must not start.
        const long long recent = now_seconds() - 60;
        config.set({"updates", "last_check"}, recent);
        config.set({"updates", "url"}, "http://127.0.0.1:9/none");
        UpdateController updates(&window, config, Translator(config));
        updates._check_updates(false);
        QVERIFY(!updates.check_running());
        // last_attempt is written when a check begins, so its absence shows that none was begun.
        // Returning early doesn't plan another check either.
        QVERIFY(!config.contains({"updates", "last_attempt"}));
        QVERIFY(!updates.check_scheduled());

        config.set({"updates", "enabled"}, false);
        // The argument forces a check regardless of the time, but a disabled updater refuses even
        // that, and the scheduling call as well.
        updates._check_updates(true);
        updates._schedule_update_check();
        QVERIFY(!updates.check_running());
        QVERIFY(!updates.check_scheduled());
        QVERIFY(!config.contains({"updates", "last_attempt"}));
    }

    void finished_check_keeps_books_and_schedules_one_interval() {
        // The default manifest names 0.1.1, which leads to no offer here; that is why the
        // controller goes on to schedule the next check.
        ManifestServer server;
        QWidget window;
        Config config = load_config();
        config.set({"updates", "url"}, server.url());
        // Starts above zero so that the reset to 0 by a successful check can be seen.
        config.set({"updates", "fail_count"}, 3);
        config.set({"updates", "jitter_seconds"}, -1);
        // The stored tag must go out as If-None-Match and then be replaced by the server's "m1".
        config.set({"updates", "etag"}, "\"old\"");
        UpdateController updates(&window, config, Translator(config));
        // Connected before the check starts, so the signal can't be emitted unnoticed.
        QSignalSpy done(&updates, &UpdateController::check_done);
        const long long before = now_seconds();
        updates._check_updates(true);
        // Looked at before waiting: the attempt is recorded when the check starts, not when it
        // ends.
        QVERIFY(config.get_int({"updates", "last_attempt"}, 0) >= before);
        QVERIFY(done.wait(30000));
        QCOMPARE(server.if_none_match, std::string("\"old\""));
        QCOMPARE(config.get_int({"updates", "fail_count"}, -1), 0LL);
        QVERIFY(config.get_int({"updates", "last_check"}, 0) >= before);
        QCOMPARE(config.get_string({"updates", "etag"}, ""), std::string("\"m1\""));
        QVERIFY(!config.contains({"updates", "last_error"}));
        // fail_count is back to 0, so the wait is one plain interval.
        QVERIFY(updates.check_scheduled());
        // The -1 above removed the jitter, so the wait is six hours in milliseconds; the 5 seconds
        // allow for time spent between scheduling and reading.
        QVERIFY(std::abs(updates.scheduled_wait_ms() - 21600 * 1000LL) <= 5000);
        // Saved too, not only changed in memory.
        QCOMPARE(load_config().get_int({"updates", "fail_count"}, -1), 0LL);
    }

    void overdue_schedule_runs_a_check_at_once() {
        ManifestServer server;
        QWidget window;
        Config config = load_config();
        config.set({"updates", "url"}, server.url());
        // 100000 seconds exceeds the interval of 21600, and with no jitter the remaining wait is
        // 0.
        config.set({"updates", "last_check"}, now_seconds() - 100000);
        config.set({"updates", "jitter_seconds"}, -1);
        UpdateController updates(&window, config, Translator(config));
        QSignalSpy done(&updates, &UpdateController::check_done);
        updates._schedule_update_check();
        QCOMPARE(updates.scheduled_wait_ms(), 0LL);
        QVERIFY(done.wait(30000));  // the timer ran a (not forced) check
        QVERIFY(config.get_int({"updates", "last_attempt"}, 0) >= now_seconds() - 60);
    }

    void failed_check_waits_a_full_interval() {
        ManifestServer server;
        // Valid JSON of the wrong kind: the download succeeds, but an array can't be a manifest,
        // so the check counts as failed.
        server.answer(R"(["not", "an", "object"])");
        QWidget window;
        Config config = load_config();
        config.set({"updates", "url"}, server.url());
        config.set({"updates", "interval_hours"}, 2);
        config.set({"updates", "jitter_seconds"}, 30);
        UpdateController updates(&window, config, Translator(config));
        QSignalSpy done(&updates, &UpdateController::check_done);
        updates._check_updates(true);
        QVERIFY(done.wait(30000));
        // last_error holds a time, not a message. The failure moves last_check to the same moment
        // and leaves fail_count at 0, so the next wait is one plain interval with no multiplier.
        const long long failed_at = config.get_int({"updates", "last_error"}, 0);
        QVERIFY(failed_at > 0);
        QCOMPARE(config.get_int({"updates", "last_check"}, 0), failed_at);
        QCOMPARE(config.get_int({"updates", "fail_count"}, -1), 0LL);
        QVERIFY(updates.check_scheduled());
        // Two hours are 7200 seconds and the jitter adds between 0 and 30, so 7230 is the upper
        // bound. The lower one allows 5 seconds for time already passed.
        QVERIFY(updates.scheduled_wait_ms() >= 7200 * 1000LL - 5000);
        QVERIFY(updates.scheduled_wait_ms() <= 7230 * 1000LL);
    }

    void required_update_dialog_stays_and_refuses_close() {
        ManifestServer server;
        server.answer(
            "{\"latest\": \"0.2.0\", \"changelog\": \"Важные исправления\", "
            "\"url\": \"http://127.0.0.1:9/setup.exe\", \"required\": true}");
        std::vector<std::string> opened;
        // Holds while `capture` is in scope. Returning true tells the caller that the page was
        // opened.
        ScopedDesktopOpener capture([&](DesktopAction, const std::string& target) {
            opened.push_back(target);
            return true;
        });
        QWidget window;
        window.show();
        Config config = load_config();
        config.set({"updates", "url"}, server.url());
        config.set({"ui", "language"}, "en");
        UpdateController updates(&window, config, Translator(config));
        QSignalSpy done(&updates, &UpdateController::check_done);
        updates._check_updates(true);
        QVERIFY(done.wait(30000));
        // The dialog may appear some time after check_done, so it is polled for instead of being
        // expected at once.
        QTRY_VERIFY_WITH_TIMEOUT(updates.required_dialog() != nullptr, 10000);
        UpdateDialog* dialog = updates.required_dialog();
        QVERIFY(dialog->isVisible());
        // A required update is not modal although it can't be dismissed: the main window must stay
        // usable, as the last check confirms.
        QVERIFY(!dialog->isModal());
        QCOMPARE(dialog->windowModality(), Qt::NonModal);
        QVERIFY(!(dialog->windowFlags() & Qt::WindowCloseButtonHint));
        QVERIFY(dialog->later_button() == nullptr);
        QCOMPARE(dialog->size(), QSize(520, 320));
        QCOMPARE(dialog->findChild<QLabel*>("updateVersion")->text(),
                 QString("Update Available: 0.2.0"));
        QCOMPARE(dialog->findChild<QLabel*>("updateNotes")->text(),
                 QString::fromUtf8("Важные исправления"));
        QVERIFY(!updates.check_scheduled());  // the chain ends with an offer

        QVERIFY(!dialog->close());  // what Alt+F4 asks for
        QVERIFY(dialog->isVisible());
        // Tested apart from close() because QDialog handles Escape through reject(), a different
        // path from the close event.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(dialog->isVisible());
        dialog->site_button()->click();
        QCOMPARE(opened.size(), size_t(1));
        // The button opens the program's home page, not the installer address given in the
        // manifest.
        QCOMPARE(opened.front(), std::string(UPDATE_HOME_PAGE));
        QVERIFY(dialog->isVisible());
        QVERIFY(window.isEnabled());
    }

    void not_modified_with_newer_local_manifest_still_offers() {
        LocalServer local;
        // A 304 answer has no body, so the offered version can only come from the manifest saved
        // on disk.
        local.server.Get("/updatetorrrent.json",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
        local.start();
        // init() removed the whole data folder, and the stream below can't create it.
        std::filesystem::create_directories(data_dir());
        {
            // The braces close the stream before the check starts, so the manifest is complete on
            // disk when it is read.
            std::ofstream out(data_path({"updatetorrrent.json"}), std::ios::binary);
            out << "{\"latest\": \"0.3.0\", \"required\": true, \"changelog\": \"local\"}";
        }
        QWidget window;
        Config config = load_config();
        config.set({"updates", "url"}, local.url("/updatetorrrent.json"));
        config.set({"ui", "language"}, "en");
        UpdateController updates(&window, config, Translator(config));
        QSignalSpy done(&updates, &UpdateController::check_done);
        updates._check_updates(true);
        QVERIFY(done.wait(30000));
        QTRY_VERIFY_WITH_TIMEOUT(updates.required_dialog() != nullptr, 10000);
        QCOMPARE(updates.required_dialog()->findChild<QLabel*>("updateVersion")->text(),
                 QString("Update Available: 0.3.0"));
        std::filesystem::remove(data_path({"updatetorrrent.json"}));
    }

    void optional_update_dialog_closes_with_later() {
        ManifestServer server;
        server.answer("{\"latest\": \"0.1.5\", \"url\": \"http://127.0.0.1:9/setup.exe\"}");
        QWidget window;
        Config config = load_config();
        config.set({"updates", "url"}, server.url());
        UpdateController updates(&window, config, Translator(config));
        bool saw_optional = false;
        // The dialog can come up while done.wait() is still running and needs someone to press
        // Later, so a timer started before the check looks for an active modal widget every 20 ms.
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<UpdateDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            // Stopped before the click so the dialog is handled once; the stopped timer is also
            // the sign the test waits for further down.
            poll.stop();
            saw_optional = !dialog->required() && dialog->later_button() != nullptr &&
                           dialog->windowModality() == Qt::ApplicationModal &&
                           (dialog->windowFlags() & Qt::WindowCloseButtonHint);
            dialog->later_button()->click();
        });
        poll.start(20);
        QSignalSpy done(&updates, &UpdateController::check_done);
        updates._check_updates(true);
        QVERIFY(done.wait(30000));
        QTRY_VERIFY_WITH_TIMEOUT(!poll.isActive(), 10000);
        QVERIFY(saw_optional);
        QVERIFY(!updates.check_scheduled());
    }

    void update_button_downloads_verifies_and_starts() {
        // Required before other libsodium calls. A result of 1 means it was already initialised,
        // so only negative values are failures.
        QVERIFY(sodium_init() >= 0);
        unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(pk, sk);
        auto b64 = [](const unsigned char* bytes, size_t size) {
            // The length includes a terminating zero: a 32-byte key needs 45 bytes for 44
            // characters. The resize below cuts that zero off so it doesn't end up in the JSON.
            std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
            sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
            out.resize(std::strlen(out.c_str()));
            return out;
        };
        // Two MiB pass the minimum size, while the 40000 bytes of tiny.exe further down do not.
        // Declared before the server because the handlers hold a reference to it and must not
        // outlive it.
        std::string installer(2 * 1024 * 1024, 'x');
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(installer.data()),
                             installer.size(), sk);

        ManifestServer server;
        // The three names serve the same bytes, so the single signature in the manifest is valid
        // for all of them.
        for (const char* name : {"/Setup.exe", "/talvoro_0.9_amd64.deb", "/Talvoro-0.9.AppImage"}) {
            server.local.server.Get(name, [&](const httplib::Request&, httplib::Response& res) {
                res.set_content(installer, "application/octet-stream");
            });
        }
        server.local.server.Get("/tiny.exe", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(40000, 'y'), "application/octet-stream");
        });
        server.answer(Json{{"latest", "0.9"},
                           {"url", server.local.url("/Setup.exe")},
                           {"required", true},
                           {"signature", b64(sig, sizeof sig)}}
                          .dump());
        std::vector<std::string> started;
        std::vector<std::string> packages;
        ScopedDesktopOpener capture([&](DesktopAction action, const std::string& target) {
            if (action == DesktopAction::start_program)
                started.push_back(target);
            if (action == DesktopAction::install_package)
                packages.push_back(target);
            return true;
        });
        QWidget window;
        Config config = load_config();
        config.set({"updates", "url"}, server.url());
        config.set({"ui", "language"}, "en");
        UpdateController updates(&window, config, Translator(config));
        QSignalSpy done(&updates, &UpdateController::check_done);
        updates._check_updates(true);
        QVERIFY(done.wait(30000));
        QTRY_VERIFY_WITH_TIMEOUT(updates.required_dialog() != nullptr, 10000);
        UpdateDialog* dialog = updates.required_dialog();

        // Every refusal shows a warning and leaves the offer open.
        auto refusal_text = [&](const std::string& url) {
            QString text;
            QTimer poll;
            connect(&poll, &QTimer::timeout, this, [&] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    poll.stop();
                    text = box->text();
                    box->accept();
                }
            });
            poll.start(20);
            const bool ran = updates._download_and_run_update(url, dialog, true);
            return ran ? QString("started") : text;
        };
        // The size is judged before the key: tiny.exe is refused as too small although no
        // publisher key is configured yet. Setup.exe is big enough and gets as far as the missing
        // key.
        QCOMPARE(refusal_text(server.local.url("/tiny.exe")), QString("Update file is too small."));
        QVERIFY(refusal_text(server.local.url("/Setup.exe")).contains("publisher key"));
        // In the Russian interface the failures read in Russian as well.
        config.set({"ui", "language"}, "ru");
        QCOMPARE(refusal_text(server.local.url("/gone.exe")),
                 QString::fromUtf8("Сервер ответил ошибкой 404."));
        QCOMPARE(refusal_text(server.local.url("/Setup.exe")),
                 QString::fromUtf8("Ключ издателя не настроен; установщик не проверить."));
        QCOMPARE(refusal_text(""), QString::fromUtf8("Адрес обновления пуст."));
        config.set({"ui", "language"}, "en");
        QVERIFY(started.empty());
        QVERIFY(dialog->isVisible());
        QVERIFY(fs::is_empty(temp_dir()));  // neither the short nor the refused file stayed

        // The public half of the pair that signed the installer. Nothing else changes, so the same
        // file that was refused for lack of a key is now accepted.
        config.set({"updates", "publisher_key"}, b64(pk, sizeof pk));
        dialog->update_button()->click();
        QCOMPARE(started.size(), size_t(1));
        QVERIFY(QString::fromStdString(started.front()).endsWith("/Setup.exe"));
        // The file keeps its name from the address, so this prefix is part of the folder it was
        // saved in.
        QVERIFY(started.front().find("semrik_update_") != std::string::npos);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Accepted));

        // A package goes to the desktop's package installer; an AppImage runs as it is.
        QVERIFY(updates._download_and_run_update(server.local.url("/talvoro_0.9_amd64.deb"), dialog,
                                                 true));
        QCOMPARE(packages.size(), size_t(1));
        QVERIFY(QString::fromStdString(packages.front()).endsWith("/talvoro_0.9_amd64.deb"));
        QVERIFY(updates._download_and_run_update(server.local.url("/Talvoro-0.9.AppImage"), dialog,
                                                 true));
        QCOMPARE(started.size(), size_t(2));
        QVERIFY(QString::fromStdString(started.back()).endsWith("/Talvoro-0.9.AppImage"));
        // A file fetched over HTTP carries no permissions, so the owner's execute bit must have
        // been added for the AppImage to run.
        QVERIFY((fs::status(started.back()).permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
    }
};

TALVORO_TEST_MAIN(UpdateScheduleTest)
#include "test_update_schedule.moc"
