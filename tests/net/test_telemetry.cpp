/*
 * Sends usage pings to a loopback HTTP server and compares three views of the result: the body the
 * server received, the telemetry record in the config object and its saved file, and the log text.
 * Most tests load a config, point telemetry.endpoint at a test address, call send_usage_ping and
 * read those views back. The last tests run a ping beside other work: a helper process that has to
 * exit while its request hangs, and a loop that saves the same config under config_mutex.
 */
#include <QElapsedTimer>
#include <QProcess>
#include <QtTest>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "local_server.h"
#include "net/telemetry.h"
#include "support/test_home.h"

using namespace talvoro;
using talvoro::testing::LocalServer;
namespace fs = std::filesystem;

namespace {

// The ping endpoint: records every body and answers with a chosen status.
struct PingServer {
    LocalServer local;
    // Guards bodies, which server threads fill while the test thread reads.
    std::mutex mutex;
    std::vector<Json> bodies;
    // Atomic because the test changes it between pings while a server thread may read it.
    std::atomic<int> status{200};

    // The route is registered before start(), so the first request already finds its handler.
    PingServer() {
        local.server.Post("/telemetry.php",
                          [this](const httplib::Request& req, httplib::Response& res) {
                              std::lock_guard guard(mutex);
                              // Parsing comes before the append, so a body that isn't valid JSON
                              // throws and is not counted.
                              bodies.push_back(Json::parse(req.body));
                              res.status = status.load();
                          });
        local.start();
    }
    size_t count() {
        std::lock_guard guard(mutex);
        return bodies.size();
    }
};

// Reads the file again instead of asking the Config object, so a value seen here was really
// written to disk. A failed read and text that doesn't parse both give a null Json.
Json saved_config() {
    std::string text;
    if (!read_file(config_path(), text))
        return Json();
    return parse_json(text).value_or(Json());
}

std::string log_text() {
    std::string text;
    read_file(log_path(), text);
    return text;
}

}  // namespace

class TelemetryTest : public QObject {
    Q_OBJECT
private slots:
    // QtTest runs this before each test. The empty data directory keeps a stored device id or
    // last_sent date from leaking into the next test, where it could suppress a ping.
    void init() {
        fs::remove_all(data_dir());
        set_logging(false);
    }
    // Runs after a failed test too, so logging doesn't stay on.
    void cleanup() { set_logging(false); }

    void one_ping_per_day_with_exact_payload() {
        set_logging(true);
        PingServer server;
        Config config = load_config();
        // The spaces around the address must be trimmed before use; the log check below expects
        // the bare URL.
        config.set({"telemetry", "endpoint"}, " " + server.local.url("/telemetry.php") + " ");
        config.set({"app_version"}, "0.1.1");

        send_usage_ping(config);
        QCOMPARE(server.count(), size_t(1));
        const Json body = server.bodies.front();
        // The exact size makes an added field fail the test, even though the checks by name would
        // still pass.
        QCOMPARE(body.size(), size_t(6));
        QCOMPARE(body["app"], Json("Talvoro"));
        QCOMPARE(body["version"], Json("0.1.1"));
        QCOMPARE(body["event"], Json("app_start"));
        QCOMPARE(body["date"], Json(_today()));
        QVERIFY(std::abs(body["timestamp"].get<long long>() - std::time(nullptr)) < 60);
        const std::string id = body["device_id"].get<std::string>();
        // The pattern is a random (version 4) UUID: the third group starts with 4 and the fourth
        // with 8, 9, a or b.
        QVERIFY(std::regex_match(
            id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

        const Json file = saved_config();
        QCOMPARE(file["telemetry"]["device_id"], Json(id));
        QCOMPARE(file["telemetry"]["last_sent"], Json(_today()));

        send_usage_ping(config);  // a second start the same day
        QCOMPARE(server.count(), size_t(1));
        const std::string log = log_text();
        QVERIFY(log.find("Telemetry POST " + server.local.url("/telemetry.php") + " status=200") !=
                std::string::npos);
        QVERIFY(log.find("Telemetry skipped: already sent today") != std::string::npos);

        // The next day (last_sent older than today) pings again with the same id.
        config.set({"telemetry", "last_sent"}, "2000-01-01");
        // Only last_sent was changed, so a second body proves that the date alone decides whether
        // a ping is due.
        send_usage_ping(config);
        QCOMPARE(server.count(), size_t(2));
        QCOMPARE(server.bodies.back()["device_id"], Json(id));
    }

    void server_error_keeps_last_sent_so_it_retries() {
        PingServer server;
        server.status = 500;
        Config config = load_config();
        config.set({"telemetry", "endpoint"}, server.local.url("/telemetry.php"));
        // A recognisable old date tells an untouched value apart from one that was cleared or set
        // to today.
        config.set({"telemetry", "last_sent"}, "2020-02-02");
        send_usage_ping(config);
        QCOMPARE(server.count(), size_t(1));
        QCOMPARE(config.get_string({"telemetry", "last_sent"}, ""), std::string("2020-02-02"));
        // Same config, now with a success status: last_sent moves from 2020-02-02 to today only
        // after this ping.
        server.status = 200;
        send_usage_ping(config);
        QCOMPARE(server.count(), size_t(2));
        QCOMPARE(config.get_string({"telemetry", "last_sent"}, ""), _today());
    }

    void unreachable_server_still_keeps_device_id() {
        set_logging(true);
        Config config = load_config();
        config.set({"telemetry", "endpoint"},
                   "http://127.0.0.1:" + std::to_string(talvoro::testing::dead_port()) + "/t");
        send_usage_ping(config);
        const Json file = saved_config();
        const std::string id = file["telemetry"]["device_id"].get<std::string>();
        // 32 hex digits and 4 hyphens make 36 characters.
        QCOMPARE(id.size(), size_t(36));
        // The record is saved although the request failed: the id is there, while last_sent stays
        // empty so the ping remains due.
        QCOMPARE(file["telemetry"]["last_sent"], Json(""));
        QVERIFY(log_text().find("Telemetry POST failed") != std::string::npos);
        send_usage_ping(config);
        QCOMPARE(saved_config()["telemetry"]["device_id"], Json(id));
    }

    void nothing_sent_or_logged_when_off() {
        PingServer server;
        set_logging(true);
        Config config = load_config();
        // An endpoint of nothing but spaces counts as no endpoint.
        config.set({"telemetry", "endpoint"}, "   ");
        send_usage_ping(config);
        config.set({"telemetry", "endpoint"}, server.local.url("/telemetry.php"));
        config.set({"telemetry", "enabled"}, false);
        send_usage_ping(config);
        QCOMPARE(server.count(), size_t(0));
        // Logging is on here, so the missing file shows that both switched-off cases return
        // without writing a line.
        QVERIFY(!fs::exists(log_path()));

        // Without TALVORO_LOG a real ping writes no log at all.
        set_logging(false);
        config.set({"telemetry", "enabled"}, true);
        send_usage_ping(config);
        // The first call sends and this one is skipped as already sent today, so both paths are
        // checked for silence.
        send_usage_ping(config);
        QCOMPARE(server.count(), size_t(1));
        QVERIFY(!fs::exists(log_path()));
    }

    void missing_record_is_created_with_defaults() {
        // The version is a number on purpose: the payload must carry it as the text "7".
        Config config(Json{{"app_version", 7}});
        const Json record = _telemetry_cfg(config);
        QCOMPARE(record["enabled"], Json(true));
        QCOMPARE(record["endpoint"], Json(DEFAULT_ENDPOINT));
        // Looks in config, not in the returned record, to show that the defaults were added to the
        // config itself.
        QVERIFY(config.contains({"telemetry", "last_sent"}));
        QCOMPARE(build_payload(config)["version"], Json("7"));
    }

    void unfinished_ping_never_holds_the_process() {
        LocalServer hanging;
        std::atomic<bool> arrived{false};
        std::atomic<bool> release{false};
        hanging.server.Post("/telemetry.php", [&](const httplib::Request&, httplib::Response&) {
            arrived = true;
            // Holds the request open until release is set, but for about 20 s at most (400 waits
            // of 50 ms), so the server can still shut down if that never happens.
            for (int i = 0; i < 400 && !release; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        });
        hanging.start();
        QProcess helper;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // A separate HOME keeps the helper's files apart from those of this process.
        env.insert("HOME", talvoro::testing::test_home() + "/helper-home");
        helper.setProcessEnvironment(env);
        helper.start(QStringLiteral(USAGE_PING_EXIT_HELPER),
                     {QString::fromStdString(hanging.url("/telemetry.php"))});
        QVERIFY(helper.waitForStarted(30000));
        // The clock may start only once the request is in the handler; otherwise the helper could
        // quit before its ping began and the timing would prove nothing.
        QTRY_VERIFY_WITH_TIMEOUT(arrived.load(), 60000);
        QElapsedTimer clock;
        clock.start();
        helper.write("quit\n");
        QVERIFY(helper.waitForFinished(60000));
        // Taken before release is set, so the measured exit can't be owed to the server answering.
        const qint64 took = clock.elapsed();
        release = true;
        QCOMPARE(helper.exitStatus(), QProcess::NormalExit);
        QCOMPARE(helper.exitCode(), 0);
        // The ping would hold on for its 6 s time-out; the program must not wait for it.
        QVERIFY2(took < 4500, qPrintable(QString::number(took)));
    }

    void async_ping_and_gui_saves_never_tear_the_file() {
        PingServer server;
        Config config = load_config();
        config.set({"telemetry", "endpoint"}, server.local.url("/telemetry.php"));
        std::atomic<bool> stop{false};
        std::atomic<int> torn{0};
        // A reader that keeps parsing the file while both sides write it.
        std::thread reader([&] {
            while (!stop) {
                std::string text;
                // Only text that was read but doesn't parse counts as torn; a failed read is
                // passed over.
                if (read_file(config_path(), text) && !parse_json(text))
                    ++torn;
            }
        });
        const UsagePingThread ping = send_usage_ping_async(config);
        int saves = 0;
        // Goes on until the ping is finished and at least 200 saves are done, so the saves span
        // the whole ping however long it takes.
        while (!ping.finished() || saves < 200) {
            {
                // The lock covers both the change and the save, because the ping works on the same
                // Config object from its own thread.
                std::lock_guard guard(config_mutex());
                config.set({"ui", "counter"}, saves++);
                QCOMPARE(save_config(config), std::string());
            }
            std::this_thread::yield();
        }
        QVERIFY(ping.wait_for(std::chrono::seconds(30)));
        stop = true;
        reader.join();
        QCOMPARE(torn.load(), 0);
        QCOMPARE(server.count(), size_t(1));
        // The last file must hold the changes of both sides, so neither writer may overwrite the
        // other's with stale values.
        const Json file = saved_config();
        QCOMPARE(file["telemetry"]["last_sent"], Json(_today()));
        QCOMPARE(file["telemetry"]["device_id"].get<std::string>().size(), size_t(36));
        // saves++ stores the value before the increment: after 200 saves the file holds 199.
        QCOMPARE(file["ui"]["counter"], Json(saves - 1));
    }
};

// The class with Q_OBJECT is defined in this source file, so its moc output has to be included
// after it.
TALVORO_TEST_MAIN(TelemetryTest)
#include "test_telemetry.moc"
