/*
 * Tests the engine proxy against real child processes: most tests run the program named by the
 * environment, others a helper that can be slow, old or broken on demand through environment
 * variables. Requests go to the child as numbered JSON lines and answers come back the same way,
 * so the tests cover matching answers to calls, time-outs, and what callers see when the child
 * fails, hangs or dies. A variable meant for a child has to be set before the proxy is built.
 * Payloads, torrents and resume files live under the test's own home and work folders, and the
 * resume folder is shared by the tests.
 */
#include <QProcess>
#include <QtTest>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "engine/core_proxy.h"
#include "engine/core_worker.h"
#include "engine/worker_protocol.h"
#include "support/test_home.h"

using namespace talvoro;
using talvoro::testing::test_home;
using talvoro::testing::test_workdir;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

std::string talvoro_exe() {
    return qEnvironmentVariable("TALVORO_EXE").toStdString();
}

// Port 0 lets the system choose a free one, so engines started one after another do not collide.
// With discovery off and only loopback to listen on, no outside peer takes part.
Json loopback_tree(const fs::path& save_dir) {
    Json tree = default_config();
    tree["save_path"] = save_dir.string();
    tree["listen_interfaces"] = "127.0.0.1:0";
    for (const char* key : {"dht", "lsd", "upnp", "natpmp", "pex"})
        tree[key] = false;
    return tree;
}

fs::path work(const std::string& name) {
    return fs::path(test_workdir().toStdString()) / name;
}

// A fixed seed gives the same bytes on each run and so the same torrent hash; different seeds keep
// payloads of equal size apart.
void write_payload(const fs::path& file, size_t bytes, unsigned seed) {
    fs::create_directories(file.parent_path());
    std::mt19937 random(seed);
    std::string data(bytes, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    std::ofstream(file, std::ios::binary) << data;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Turns an expected exception into its text so that a test can compare it. The text "(no failure)"
// stands for normal completion, so a missing exception shows up as a mismatch.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "(no failure)";
}

// A complete bencoded value starting at `pos`; false for a cut-off or malformed one.
bool bencode_value(const std::string& b, size_t& pos, int depth = 0) {
    // Moves pos past one value and calls itself for nested ones. For "d3:fooi42ee" the string ends
    // at 6, the number at 10 and the closing e at 11, the full length. The depth limit keeps
    // deeply nested input from exhausting the stack.
    if (pos >= b.size() || depth > 64)
        return false;
    char c = b[pos];
    if (c == 'i') {
        size_t end = b.find('e', pos);
        if (end == std::string::npos)
            return false;
        pos = end + 1;
        return true;
    }
    if (c == 'l' || c == 'd') {
        ++pos;
        while (pos < b.size() && b[pos] != 'e') {
            if (!bencode_value(b, pos, depth + 1))
                return false;
        }
        // The data ran out before the closing e, which is what a file cut off inside a list or
        // dictionary looks like.
        if (pos >= b.size())
            return false;
        ++pos;
        return true;
    }
    size_t colon = b.find(':', pos);
    if (colon == std::string::npos || colon == pos)
        return false;
    size_t length = std::stoul(b.substr(pos, colon - pos));
    // A string must fit in what is left. In "5:abc" the colon is at 1, so the value would end at
    // 7, but there are only 5 bytes.
    if (colon + 1 + length > b.size())
        return false;
    pos = colon + 1 + length;
    return true;
}

bool complete_bencoded_dict(const std::string& bytes) {
    size_t pos = 0;
    // The value must also end at the last byte, so leftovers of a longer file after a complete
    // dictionary fail as well.
    return !bytes.empty() && bytes[0] == 'd' && bencode_value(bytes, pos) && pos == bytes.size();
}

// An unknown hash reads as not paused, so a test that waits for true goes on waiting until the
// torrent appears.
bool paused(const std::vector<TorrentStatus>& statuses, const std::string& hash) {
    for (const TorrentStatus& status : statuses) {
        if (status.info_hash == hash)
            return status.paused;
    }
    return false;
}

// Alive and not a zombie waiting to be reaped.
bool process_running(const QString& pid) {
    QFile stat("/proc/" + pid + "/stat");
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The process name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the search goes from the end. The state letter follows after one space,
    // hence the offset of 2.
    const int after_name = text.lastIndexOf(')');
    return after_name > 0 && text.mid(after_name + 2, 1) != "Z";
}

fs::path resume_dir() {
    return fs::path(test_home().toStdString()) / ".talvoro" / "resume";
}

// One engine with one seeded torrent: the payload, its .torrent and the added hash.
struct Seeded {
    // The configuration is declared first so that it is destroyed after the proxy built from it.
    // Both sit on the heap, which keeps their addresses fixed when the struct is returned or
    // moved.
    std::unique_ptr<Config> config;
    std::unique_ptr<CoreProxy> proxy;
    std::string torrent;
    std::string hash;
};

Seeded seeded_proxy(const std::string& program, const std::string& name) {
    Seeded s;
    const fs::path dir = work(name);
    write_payload(dir / "payload.bin", 300 * 1024, 7);
    s.config = std::make_unique<Config>(loopback_tree(dir));
    s.proxy = std::make_unique<CoreProxy>(*s.config, program);
    s.torrent = (dir / (name + ".torrent")).string();
    s.proxy->create_torrent((dir / "payload.bin").string(), s.torrent);
    // The payload already lies in the folder given as save path, so the torrent has its data from
    // the start and nothing has to be downloaded.
    s.hash = s.proxy->add_torrent_file(s.torrent, dir.string(), true);
    return s;
}

// What an engine listener was told, in order.
struct Heard {
    std::vector<std::pair<EngineEvent, std::string>> events;
    // The listener keeps a pointer to this object, so it must stay in place for as long as the
    // proxy may report events.
    EngineListener listener() {
        return [this](EngineEvent event, const std::string& reason) {
            events.emplace_back(event, reason);
        };
    }
};

}  // namespace

class CoreProxyTest : public QObject {
    Q_OBJECT
private slots:
    void readiness_and_every_command_through_the_child() {
        const fs::path dir = work("every");
        write_payload(dir / "data" / "a.bin", 200 * 1024, 1);
        write_payload(dir / "data" / "b.bin", 100 * 1024, 2);
        Config config(loopback_tree(dir));
        CoreProxy proxy(config, talvoro_exe());
        QVERIFY(proxy._child_alive());
        std::string log;
        // Read directly after the construction: the constructor returns only when the child is
        // ready, so both start messages must already be in the log.
        QVERIFY(read_file(data_path({"core_worker.log"}), log));
        QVERIFY(log.find("] Worker starting\n") != std::string::npos);
        QVERIFY(log.find("] TorrentCore initialized\n") != std::string::npos);

        const std::string torrent = (dir / "data.torrent").string();
        QCOMPARE(
            proxy.create_torrent((dir / "data").string(), torrent, {"http://127.0.0.1:1/announce"}),
            torrent);
        auto summary = proxy.inspect_torrent_file(torrent);
        QVERIFY(summary);
        QCOMPARE(summary->name, std::string("data"));
        QCOMPARE(summary->num_files, 2);
        QCOMPARE(summary->total_size, 300LL * 1024);
        // A payload file is not a torrent. Inspecting it gives no value instead of throwing, so
        // callers can probe files freely.
        QVERIFY(!proxy.inspect_torrent_file((dir / "data" / "a.bin").string()));

        const std::string hash = proxy.add_torrent_file(torrent, dir.string(), true);
        QCOMPARE(hash.size(), size_t(40));
        // The torrent need not be in the snapshot as soon as the add returns, so the first status
        // is polled for.
        QTRY_VERIFY_WITH_TIMEOUT(!proxy.get_status_snapshot().empty(), 20000);
        TorrentStatus status = proxy.get_status_snapshot().front();
        QCOMPARE(status.info_hash, hash);
        QCOMPARE(status.name, std::string("data"));
        QCOMPARE(status.total_size, 300LL * 1024);

        auto files = proxy.get_files(hash);
        QCOMPARE(files.size(), size_t(2));
        QCOMPARE(files[1].index, 1);
        QCOMPARE(files[0].size + files[1].size, 300LL * 1024);

        // The setters give no result to compare. They throw when the worker reports an error, so
        // reaching the next line is the check; only pausing and resuming are also confirmed
        // through the status.
        proxy.set_global_limits(100, 50);
        proxy.restore_global_limits();
        proxy.set_torrent_limits(hash, 10, 20);
        proxy.set_sequential(hash, true);
        proxy.set_file_priorities(hash, {4, 0});
        proxy.pause_torrent(hash);
        QTRY_VERIFY_WITH_TIMEOUT(proxy.get_status_snapshot().front().paused, 10000);
        proxy.resume_torrent(hash);
        QTRY_VERIFY_WITH_TIMEOUT(!proxy.get_status_snapshot().front().paused, 10000);
        proxy.stop_torrent(hash);
        proxy.force_announce_all();

        auto debug = proxy.get_debug_snapshot();
        QCOMPARE(debug.size(), size_t(1));
        QCOMPARE(debug[0].info_hash, hash);
        QVERIFY(debug[0].error.empty());
        SessionDebugInfo session = proxy.get_session_debug();
        QVERIFY(!session.error);
        QCOMPARE(session.enable_dht.value_or("?"), std::string("false"));
        auto trackers = proxy.get_trackers(hash);
        QCOMPARE(trackers.size(), size_t(1));
        QCOMPARE(trackers[0].name, std::string("http://127.0.0.1:1/announce"));
        QVERIFY(proxy.make_magnet(hash).starts_with("magnet:?xt=urn:btih:" + hash));
        // An unknown hash gives an empty link and not an exception, unlike the commands that
        // change something.
        QVERIFY(proxy.make_magnet(std::string(40, '0')).empty());
        QVERIFY(proxy.get_peers(hash).empty());
        QVERIFY(proxy.get_pieces(hash, 5).size() <= 5);

        // The link is made now because the torrent is removed before it is used for the restore.
        const std::string proxy_magnet = proxy.make_magnet(hash);
        proxy.save_resume_data_all();
        // The save call can return before the files are on disk, so the resume file is waited for.
        // The restore below needs it.
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(resume_dir() / (hash + ".fastresume")), 5000);

        const std::string magnet_hash = std::string(40, 'a');
        // The hash is part of the link, so it is known at once, long before any metadata could
        // arrive from peers.
        QCOMPARE(proxy.add_magnet("magnet:?xt=urn:btih:" + magnet_hash, dir.string()), magnet_hash);
        QCOMPARE(proxy.get_status_snapshot().size(), size_t(2));
        proxy.remove_torrent(magnet_hash);
        // Its resume data has the metadata: the link comes back as the whole torrent.
        proxy.remove_torrent(hash);
        QCOMPARE(proxy.restore_magnet(proxy_magnet, dir.string()), hash);
        // A bare link has no file list and no peer is there to supply one, so two files can only
        // come from the saved metadata.
        QCOMPARE(proxy.get_files(hash).size(), size_t(2));
        proxy.remove_torrent(hash, false);
        QVERIFY(proxy.get_status_snapshot().empty());
        QVERIFY(fs::exists(dir / "data" / "a.bin"));

        // Settings edited after the start reach the worker only through the new command.
        QVERIFY(proxy.get_session_debug().user_agent != std::string("TalvoroTest/1.0"));
        // Changing the Config object touches this process only. The child keeps its old values
        // until apply_updated_settings sends them across.
        config.set({"user_agent"}, "TalvoroTest/1.0");
        config.set({"dht"}, true);
        proxy.apply_updated_settings();
        session = proxy.get_session_debug();
        QCOMPARE(session.user_agent.value_or(""), std::string("TalvoroTest/1.0"));
        QCOMPARE(session.enable_dht.value_or("?"), std::string("true"));

        proxy.shutdown();
        QVERIFY(!proxy._child_alive());
    }

    void unknown_and_failing_commands_carry_the_worker_text() {
        const fs::path dir = work("failing");
        Config config(loopback_tree(dir));
        CoreProxy proxy(config, talvoro_exe());
        // Calls the channel directly, since the public methods cannot send an unknown command. The
        // worker's text must arrive unchanged, without anything added by the proxy.
        QCOMPARE(failure_of([&] { proxy._call("no_such_command", 3, Json::object()); }),
                 std::string("Unknown command: no_such_command"));

        const std::string text = failure_of([&] {
            proxy.create_torrent((dir / "missing").string(), (dir / "x.torrent").string());
        });
        // The first line of the text is the message for people and must not be empty; the command
        // and the exception type follow after the line break, so that logs can show where it came
        // from.
        const auto line_feed = text.find('\n');
        QVERIFY2(line_feed != std::string::npos && line_feed > 0, text.c_str());
        QVERIFY2(text.find("create_torrent", line_feed) != std::string::npos, text.c_str());
        QVERIFY2(text.find("talvoro::EngineError", line_feed) != std::string::npos, text.c_str());
        // A failed add reaches the caller; a failed read becomes the neutral result.
        QVERIFY(failure_of([&] { proxy.add_torrent_file((dir / "missing.torrent").string()); }) !=
                "(no failure)");
        QVERIFY(!proxy.inspect_torrent_file((dir / "missing.torrent").string()));
        // A failed command is an ordinary answer. It must not end the worker or count as a crash.
        QVERIFY(proxy._child_alive());
    }

    // Other tools drive the engine through the same lines, so their form is fixed.
    void wire_format_of_the_child() {
        const fs::path dir = work("wire");
        auto seeded = seeded_proxy(talvoro_exe(), "wire-seed");
        // The proxy is used only to make a torrent and learn its hash. It is shut down first so
        // that the child driven by hand does not work beside a second one on the same home folder.
        seeded.proxy->shutdown();

        QProcess child;
        child.start(QString::fromStdString(talvoro_exe()), {"--core-worker"});
        QVERIFY(child.waitForStarted(10000));
        // One request is one line, and the line break ends it. No event loop runs here, so the
        // write has to be pushed out by waiting for it.
        auto send = [&](const std::string& line) {
            child.write((line + "\n").c_str());
            child.waitForBytesWritten(5000);
        };
        auto receive = [&]() -> std::string {
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            // Waits for a whole line in steps of 200 ms, as an answer may arrive in pieces. After
            // 20 seconds it returns whatever is there, and the comparison in the caller fails.
            while (!child.canReadLine() && Clock::now() < deadline)
                child.waitForReadyRead(200);
            return child.readLine().trimmed().toStdString();
        };
        // The first line is the bare configuration without an id. The child answers it as number
        // 0, and only then may commands follow.
        send(loopback_tree(dir).dump());
        QCOMPARE(receive(), std::string(R"({"id":0,"ok":true,"result":"ready"})"));

        send(Json{{"id", 1},
                  {"cmd", "add_torrent_file"},
                  {"path", seeded.torrent},
                  {"save_path", (fs::path(seeded.torrent).parent_path()).string()}}
                 .dump());
        // Compared as text and not as parsed JSON, so the order of the keys id, ok and result is
        // fixed too.
        QCOMPARE(receive(), Json({{"id", 1}, {"ok", true}, {"result", seeded.hash}}).dump());

        send(R"({"id": 2, "cmd": "get_status_snapshot"})");
        // Parsed this time, because rates and state vary between runs; what is fixed is the set of
        // field names and their order.
        Json answer = Json::parse(receive());
        QCOMPARE(answer["id"].get<int>(), 2);
        QVERIFY(answer["ok"].get<bool>());
        std::vector<std::string> names;
        for (auto& item : answer["result"].at(0).items())
            names.push_back(item.key());
        const std::vector<std::string> expected{
            "info_hash",     "name",        "total_size",     "progress",
            "download_rate", "upload_rate", "total_uploaded", "num_peers",
            "num_seeds",     "eta_seconds", "state",          "ratio",
            "paused",        "checking",    "is_seed",        "error"};
        QCOMPARE(names, expected);
        // A record from a worker that does not send the error field reads as no error.
        Json record = answer["result"].at(0);
        record.erase("error");
        QVERIFY(worker_protocol::status_from_message(record).error.empty());

        send(R"({"id": 21, "cmd": "get_status_changes", "since": 0})");
        answer = Json::parse(receive());
        QCOMPARE(answer["id"].get<int>(), 21);
        const StatusChanges all = worker_protocol::changes_from_result(answer["result"]);
        // A since of 0 means the caller knows nothing yet and gets the full list. Passing back the
        // received sequence gives a partial answer instead.
        QVERIFY(all.full);
        QCOMPARE(all.changed.size(), size_t(1));
        QCOMPARE(all.changed[0].info_hash, seeded.hash);
        send(Json{{"id", 22}, {"cmd", "get_status_changes"}, {"since", all.sequence}}.dump());
        answer = Json::parse(receive());
        QVERIFY(!worker_protocol::changes_from_result(answer["result"]).full);

        send(R"({"id": 3, "cmd": "nope"})");
        QCOMPARE(receive(), std::string(R"({"id":3,"ok":false,"error":"Unknown command: nope"})"));
        // An empty line gets no answer. If it did, the next receive would return that one and the
        // check for id 4 would fail.
        send("");
        send(R"({"id": 4, "cmd": "get_peers"})");
        QCOMPARE(receive(), std::string(R"({"id":4,"ok":true,"result":[]})"));
        // A worker without a link answers null here; the proxy's caller sees an empty string for
        // the same case.
        send(R"({"id": 5, "cmd": "make_magnet", "info_hash": "unknown"})");
        QCOMPARE(receive(), std::string(R"({"id":5,"ok":true,"result":null})"));
        send(R"({"id": 6, "cmd": "shutdown"})");
        // The answer to shutdown is sent before the process ends, so a caller can tell an orderly
        // end from a crash.
        QCOMPARE(receive(), std::string(R"({"id":6,"ok":true,"result":null})"));
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(child.exitCode(), 0);
    }

    // Changes and removals cross the channel; a worker that does not know the query is
    // asked for full snapshots instead, and the records come out the same.
    void status_changes_through_the_child_data() {
        QTest::addColumn<bool>("old_worker");
        QTest::newRow("worker with the query") << false;
        QTest::newRow("worker without it") << true;
    }

    void status_changes_through_the_child() {
        QFETCH(bool, old_worker);
        // The variable stays set for the rest of the test program, so tests that depend on the
        // helper's save delay set their own value first.
        qputenv("TEST_SAVE_DELAY_MS", "0");
        if (old_worker)
            qputenv("TEST_NO_CHANGES", "1");
        auto s = seeded_proxy(TEST_WORKER_HELPER, old_worker ? "changes-old" : "changes");
        // The helper started inside seeded_proxy has its copy by now. Clearing the variable keeps
        // a later worker from acting like an old one.
        qunsetenv("TEST_NO_CHANGES");
        QTRY_VERIFY_WITH_TIMEOUT(!s.proxy->get_status_snapshot().empty(), 20000);
        const StatusChanges first = s.proxy->get_status_changes(0);
        QVERIFY(first.full);
        QCOMPARE(first.changed.size(), size_t(1));
        // Plays the part of a caller that keeps its own list: it starts from the full answer and
        // is then changed only through apply_status_changes.
        std::vector<TorrentStatus> mirror = first.changed;

        const std::string magnet_hash(40, 'd');
        QCOMPARE(s.proxy->add_magnet("magnet:?xt=urn:btih:" + magnet_hash), magnet_hash);
        const StatusChanges added = s.proxy->get_status_changes(first.sequence);
        // With the query the second answer holds changes only. Without it the proxy sends a full
        // snapshot again and marks it as such, so the caller knows to replace its list.
        QCOMPARE(added.full, old_worker);
        QVERIFY(std::any_of(added.changed.begin(), added.changed.end(),
                            [&](const TorrentStatus& st) { return st.info_hash == magnet_hash; }));
        apply_status_changes(mirror, added);
        QCOMPARE(mirror.size(), size_t(2));

        s.proxy->remove_torrent(magnet_hash);
        const StatusChanges removed = s.proxy->get_status_changes(added.sequence);
        // An old worker cannot name removals. There the torrent is just absent from the full list,
        // and applying that list drops it from the mirror all the same.
        if (!old_worker)
            QCOMPARE(removed.removed, std::vector<std::string>{magnet_hash});
        apply_status_changes(mirror, removed);
        QCOMPARE(mirror.size(), size_t(1));
        QCOMPARE(mirror.front().info_hash, s.hash);
        QCOMPARE(s.proxy->get_status_snapshot().size(), size_t(1));
        s.proxy->shutdown();
    }

    void status_time_out_returns_the_last_snapshot_and_late_answers_are_skipped() {
        qputenv("TEST_SAVE_DELAY_MS", "2500");
        auto s = seeded_proxy(TEST_WORKER_HELPER, "slow");
        QTRY_VERIFY_WITH_TIMEOUT(!s.proxy->get_status_snapshot().empty(), 20000);
        const auto good = s.proxy->get_status_snapshot();
        QVERIFY(!good.front().paused);

        // The worker goes on saving after the caller has given up on it.
        QCOMPARE(failure_of([&] { s.proxy->_call("save_resume_data_all", 0.2, Json::object()); }),
                 std::string(CoreProxy::kTimeout));
        const auto start = Clock::now();
        const auto during = s.proxy->get_status_snapshot();
        // The save call gave up after 0.2 s and the status call waits about 1 s, so the worker is
        // still inside its 2.5 s delay. The status therefore times out too, and the last good
        // numbers are returned in place of an error.
        QVERIFY(seconds_since(start) >= 0.9);
        QCOMPARE(during.size(), good.size());
        QCOMPARE(during.front().info_hash, good.front().info_hash);

        // Two late answers come first; each call must take its own.
        const std::string magnet_hash(40, 'c');
        // The answers to the save and to the status request are still on their way. Taking the
        // next line as one's own would return the wrong result here, so answers have to be matched
        // by their id.
        QCOMPARE(s.proxy->add_magnet("magnet:?xt=urn:btih:" + magnet_hash), magnet_hash);
        QCOMPARE(s.proxy->get_status_snapshot().size(), size_t(2));
        s.proxy->pause_torrent(s.hash);
        QTRY_VERIFY_WITH_TIMEOUT(paused(s.proxy->get_status_snapshot(), s.hash), 10000);
        s.proxy->shutdown();
    }

    void creation_outlasting_the_time_out_is_awaited_while_other_calls_are_answered() {
        qputenv("TEST_SAVE_DELAY_MS", "0");
        qputenv("TEST_CREATE_SECONDS", "12");
        const fs::path dir = work("creating");
        write_payload(dir / "big.bin", 2 << 20, 7);
        Config config(loopback_tree(dir));
        CoreProxy proxy(config, TEST_WORKER_HELPER);
        const std::string out = (dir / "big.torrent").string();

        std::mutex seen_lock;
        std::vector<std::pair<int, int>> seen;
        std::string result, failure;
        const auto start = Clock::now();
        // Creation blocks its caller until the file is finished, so it gets its own thread while
        // this one goes on asking the same proxy.
        std::thread creating([&] {
            try {
                result = proxy.create_torrent_with_progress((dir / "big.bin").string(), out, {},
                                                            [&](int done, int total) {
                                                                // The lock covers reports that come from another
                                                                // thread than this one. Returning true asks for the
                                                                // work to go on; after the join, seen is read
                                                                // without the lock.
                                                                std::lock_guard guard(seen_lock);
                                                                seen.emplace_back(done, total);
                                                                return true;
                                                            });
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        // Meanwhile the worker answers other requests at once.
        int answered = 0, late = 0;
        while (seconds_since(start) < 10.5) {
            const auto asked = Clock::now();
            const bool failed = proxy.get_session_debug().error.has_value();
            // The conditional picks which counter to raise. An error counts as late, just like an
            // answer that took a second or more.
            ++(failed || seconds_since(asked) >= 1.0 ? late : answered);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        creating.join();
        QCOMPARE(late, 0);
        QCOMPARE(failure, std::string());
        QCOMPARE(result, out);
        QVERIFY(seconds_since(start) > 10.5);
        // With a pause of 500 ms between questions, 10.5 seconds allow about 21 rounds; 15 leaves
        // room for a slow machine.
        QVERIFY(answered >= 15);
        QVERIFY(seen.size() > 10);
        // Reports may repeat a number but must not go backwards, or a progress bar would jump.
        for (size_t i = 1; i < seen.size(); ++i)
            QVERIFY(seen[i].first >= seen[i - 1].first);
        // The answer may overtake the last report or two.
        QVERIFY(seen.back().first > seen.back().second / 2);
        QVERIFY(seen.back().first <= seen.back().second);
        QVERIFY(proxy.inspect_torrent_file(out));

        // A cancel reaches the worker, which stops hashing and writes nothing.
        qputenv("TEST_CREATE_SECONDS", "20");
        const std::string dropped = (dir / "dropped.torrent").string();
        const auto cancel_start = Clock::now();
        const std::string text = failure_of([&] {
            // The callback refuses to go on once 5 pieces are done, and that refusal has to travel
            // back to the worker.
            proxy.create_torrent_with_progress((dir / "big.bin").string(), dropped, {},
                                               [](int done, int) { return done < 5; });
        });
        // Only the start is compared, because the worker may add details after the message.
        // Callers that want to recognise a cancel should do the same.
        QVERIFY2(text.starts_with(kCreateCancelled), text.c_str());
        QVERIFY(seconds_since(cancel_start) < 5.0);
        QVERIFY(!fs::exists(dropped));
        qunsetenv("TEST_CREATE_SECONDS");
        proxy.shutdown();
    }

    void shutdown_waits_two_seconds_then_ends_the_child_and_may_repeat() {
        qputenv("TEST_SAVE_DELAY_MS", "8000");
        auto s = seeded_proxy(TEST_WORKER_HELPER, "shutdown");
        auto start = Clock::now();
        s.proxy->shutdown();
        const double first = seconds_since(start);
        // The save would take 8 seconds. Ending after about 2 shows that the wait is bounded, and
        // the lower limit shows that the worker was given its time first.
        QVERIFY2(first >= 1.9 && first < 5.0, std::to_string(first).c_str());
        QVERIFY(!s.proxy->_child_alive());
        start = Clock::now();
        s.proxy->shutdown();
        // A second shutdown finds no child and must return at once, without another wait.
        QVERIFY(seconds_since(start) < 1.0);
        QCOMPARE(failure_of([&] { s.proxy->pause_torrent(s.hash); }),
                 std::string(CoreProxy::kNotRunning));
    }

    // A dead worker is replaced once, with the configuration as it is now; the owner hears
    // of it and restores into the new one. A second death within the minute stops the
    // engine: nothing stale is shown and every action fails.
    void killed_worker_is_replaced_once_then_the_engine_stops() {
        auto s = seeded_proxy(talvoro_exe(), "killed");
        CoreProxy& p = *s.proxy;
        Heard heard;
        // Registered after the start and before the first kill, so the list of events begins with
        // the restart.
        p.set_engine_listener(heard.listener());
        QTRY_VERIFY_WITH_TIMEOUT(!p.get_status_snapshot().empty(), 20000);
        const long long first = p.child_pid();
        // The worker is not told of this change. If the name shows up later, the replacement was
        // started with the current settings and not with those of the first start.
        s.config->set({"user_agent"}, "AfterRestart/1.0");
        // A fatal fault: the child's handler reports it in its own crash log.
        ::kill(static_cast<pid_t>(first), SIGSEGV);
        // Waits on the process itself and not through the proxy, so that the next proxy call is
        // the one that discovers the death. A zombie counts as ended here.
        QTRY_VERIFY_WITH_TIMEOUT(!process_running(QString::number(first)), 10000);
        std::string crash;
        QVERIFY(read_file(data_path({"core_worker_crash.log"}), crash));
        QVERIFY2(crash.find("Fatal signal 11") != std::string::npos, crash.c_str());

        // This one call notices the death, starts the replacement and reports it. The result is
        // empty because a new worker has no torrents until the owner adds them again.
        QVERIFY(p.get_status_snapshot().empty());
        QCOMPARE(heard.events.size(), size_t(1));
        QCOMPARE(heard.events[0].first, EngineEvent::restarted);
        QCOMPARE(heard.events[0].second, std::string("Core process ended by signal 11."));
        QVERIFY(p.child_pid() != first && p._child_alive());
        QCOMPARE(p.get_session_debug().user_agent.value_or(""), std::string("AfterRestart/1.0"));
        QCOMPARE(p.add_torrent_file(s.torrent, fs::path(s.torrent).parent_path().string()), s.hash);
        QTRY_VERIFY_WITH_TIMEOUT(!p.get_status_snapshot().empty(), 20000);

        const long long second = p.child_pid();
        ::kill(static_cast<pid_t>(second), SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(!process_running(QString::number(second)), 10000);
        const std::string h = s.hash;
        // These calls change something or promise a result, so they must throw once the engine has
        // stopped; staying silent would let a caller believe the action was done. A new command of
        // this kind belongs in this list.
        const std::vector<std::pair<const char*, std::function<void()>>> actions{
            {"set_global_limits", [&] { p.set_global_limits(1, 1); }},
            {"restore_global_limits", [&] { p.restore_global_limits(); }},
            {"apply_updated_settings", [&] { p.apply_updated_settings(); }},
            {"add_torrent_file", [&] { p.add_torrent_file(s.torrent); }},
            {"add_magnet", [&] { p.add_magnet("magnet:?xt=urn:btih:" + h); }},
            {"restore_magnet", [&] { p.restore_magnet("magnet:?xt=urn:btih:" + h); }},
            {"create_torrent", [&] { p.create_torrent("a", "b"); }},
            {"remove_torrent", [&] { p.remove_torrent(h); }},
            {"pause_torrent", [&] { p.pause_torrent(h); }},
            {"resume_torrent", [&] { p.resume_torrent(h); }},
            {"stop_torrent", [&] { p.stop_torrent(h); }},
            {"set_torrent_limits", [&] { p.set_torrent_limits(h, 1, 1); }},
            {"set_sequential", [&] { p.set_sequential(h); }},
            {"set_file_priorities", [&] { p.set_file_priorities(h, {1}); }},
        };
        // The first action discovers the second death. The ones after it fail the same way without
        // a further event, as the count below shows.
        for (const auto& [name, action] : actions)
            QVERIFY2(failure_of(action) == CoreProxy::kNotRunning, name);
        QCOMPARE(heard.events.size(), size_t(2));
        QCOMPARE(heard.events[1].first, EngineEvent::stopped);
        QCOMPARE(heard.events[1].second, std::string("Core process ended by signal 9."));
        // The number of the last process is kept after the stop, and its staying the same shows
        // that no third worker was started.
        QCOMPARE(p.child_pid(), second);

        // Reading calls give empty results instead of throwing, so a display that polls them goes
        // on working and shows nothing outdated.
        QVERIFY(p.get_status_snapshot().empty());
        QVERIFY(p.get_files(h).empty());
        QVERIFY(!p.inspect_torrent_file(s.torrent));
        QVERIFY(p.get_trackers(h).empty() && p.get_peers(h).empty() && p.get_pieces(h).empty());
        QVERIFY(p.make_magnet(h).empty());
        auto debug = p.get_debug_snapshot();
        // The debug view is the exception among the reads: it returns a single record that carries
        // the reason, so the stop can be seen there.
        QCOMPARE(debug.size(), size_t(1));
        QCOMPARE(debug[0].error, std::string(CoreProxy::kNotRunning));
        QCOMPARE(p.get_session_debug().error.value_or(""), std::string(CoreProxy::kNotRunning));
        // Announcing, saving and shutting down stay silent on a stopped engine, which lets a
        // program close in the usual order without handling errors.
        p.force_announce_all();
        p.save_resume_data_all();
        p.shutdown();
        p.shutdown();
        QCOMPARE(heard.events.size(), size_t(2));
    }

    // A worker that stops answering is ended and replaced: two missed status calls keep
    // the last numbers, the third gives up on it.
    void stuck_worker_is_replaced() {
        auto s = seeded_proxy(talvoro_exe(), "stuck");
        CoreProxy& p = *s.proxy;
        Heard heard;
        p.set_engine_listener(heard.listener());
        QTRY_VERIFY_WITH_TIMEOUT(!p.get_status_snapshot().empty(), 20000);
        const auto good = p.get_status_snapshot();
        const long long stuck = p.child_pid();
        ::kill(static_cast<pid_t>(stuck), SIGSTOP);
        // A stopped process is alive but gives no answer, so the first two calls time out and
        // repeat the old numbers without telling the listener.
        QCOMPARE(p.get_status_snapshot().size(), good.size());
        QCOMPARE(p.get_status_snapshot().size(), good.size());
        QVERIFY(heard.events.empty());
        // The third miss ends the old process and starts a new one within this call, so the list
        // is empty and exactly one event has been sent.
        QVERIFY(p.get_status_snapshot().empty());
        QCOMPARE(heard.events.size(), size_t(1));
        QCOMPARE(heard.events[0].first, EngineEvent::restarted);
        QCOMPARE(heard.events[0].second, std::string(CoreProxy::kStoppedAnswering));
        QVERIFY(!process_running(QString::number(stuck)));
        QVERIFY(p.child_pid() != stuck);
        QVERIFY(!p.get_session_debug().error);
        p.shutdown();
        // An intended shutdown is no failure and adds no event.
        QCOMPARE(heard.events.size(), size_t(1));
    }

    void child_ended_mid_save_leaves_no_torn_resume_file() {
        const fs::path dir = work("torn");
        std::vector<std::string> torrents;
        {
            // Making the torrents in a block of their own ends this worker before the rounds
            // begin. Seeds 100 to 111 give twelve different payloads and so twelve resume files to
            // write.
            Config config(loopback_tree(dir));
            CoreProxy maker(config, talvoro_exe());
            for (int i = 0; i < 12; ++i) {
                const fs::path payload = dir / ("p" + std::to_string(i)) / "file.bin";
                write_payload(payload, 64 * 1024, 100 + i);
                torrents.push_back((dir / ("t" + std::to_string(i) + ".torrent")).string());
                maker.create_torrent(payload.string(), torrents.back());
            }
            maker.shutdown();
        }
        int checked = 0;
        // The pause before the kill differs in each round, so the kill falls at different moments
        // of the save: before, between and after single files.
        for (int delay_ms : {0, 1, 2, 4, 8, 15, 30, 60}) {
            Config config(loopback_tree(dir));
            CoreProxy proxy(config, talvoro_exe());
            for (size_t i = 0; i < torrents.size(); ++i)
                proxy.add_torrent_file(torrents[i], (dir / ("p" + std::to_string(i))).string());
            // Gives up after a millisecond while the worker goes on saving. The time-out is
            // expected, so the returned text is ignored.
            failure_of([&] { proxy._call("save_resume_data_all", 0.001, Json::object()); });
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            ::kill(static_cast<pid_t>(proxy.child_pid()), SIGKILL);
            QTRY_VERIFY_WITH_TIMEOUT(!proxy._child_alive(), 10000);
            for (const auto& entry : fs::directory_iterator(resume_dir())) {
                // A kill can leave other files behind, such as a half-written temporary one. Only
                // finished names are read when restoring, so only they must be complete.
                if (entry.path().extension() != ".fastresume")
                    continue;
                std::string bytes;
                QVERIFY(read_file(entry.path(), bytes));
                QVERIFY2(complete_bencoded_dict(bytes), entry.path().string().c_str());
                ++checked;
            }
        }
        // Without this, a run in which no resume file was ever written would pass.
        QVERIFY(checked > 0);
    }

    void child_ends_with_its_parent() {
        QProcess parent;
        parent.start(TEST_WORKER_HELPER, {"--parent", QString::fromStdString(talvoro_exe())});
        QVERIFY(parent.waitForStarted(10000));
        // The helper prints the process number of the child it started. Waiting for a whole line
        // keeps a partly read number from being used.
        QTRY_VERIFY_WITH_TIMEOUT(parent.canReadLine(), 30000);
        const QString child = QString::fromUtf8(parent.readLine()).trimmed();
        QVERIFY(child.toInt() > 0);
        // Makes sure the child was alive before the kill; otherwise its absence afterwards would
        // prove nothing.
        QVERIFY(process_running(child));
        ::kill(static_cast<pid_t>(parent.processId()), SIGKILL);
        parent.waitForFinished(10000);
        // SIGKILL gives the parent no chance to clean up, so the child has to notice on its own
        // that its parent is gone.
        QTRY_VERIFY_WITH_TIMEOUT(!process_running(child), 10000);
    }

    void worker_that_cannot_build_its_engine() {
        qputenv("TALVORO_TEST_FAIL_ENGINE", "worker");
        Config config(loopback_tree(work("nocore")));
        // The constructor itself must throw, so the proxy exists only inside the lambda. The
        // child's own text is expected, not a general message about a failed start.
        const std::string text = failure_of([&] { CoreProxy proxy(config, talvoro_exe()); });
        qunsetenv("TALVORO_TEST_FAIL_ENGINE");
        QCOMPARE(text, std::string(kEngineFailureText));
        std::string log;
        QVERIFY(read_file(data_path({"core_worker.log"}), log));
        QVERIFY(log.find(std::string("] TorrentCore init failed: ") + kEngineFailureText) !=
                std::string::npos);
    }

    void child_that_never_becomes_ready_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("error");
        // The first four rows share one error, whether the program is missing, ends without an
        // answer, answers with another id or sends no JSON. Only a proper refusal without a text
        // has an error of its own.
        const QString helper = TEST_WORKER_HELPER;
        const QString start = CoreProxy::kFailedToStart;
        QTest::newRow("missing program") << QString("/nonexistent/talvoro") << QString() << start;
        QTest::newRow("ends at once") << QString("/bin/true") << QString() << start;
        QTest::newRow("first id not 0") << helper << QString("wrong_id") << start;
        QTest::newRow("not JSON") << helper << QString("not_json") << start;
        QTest::newRow("negative without text")
            << helper << QString("fails_without_text") << QString(CoreProxy::kFailedToInitialize);
    }

    void child_that_never_becomes_ready() {
        QFETCH(QString, program);
        QFETCH(QString, mode);
        QFETCH(QString, error);
        // The mode is read by the helper alone; for the two rows with other programs it is empty
        // and has no part in the result.
        qputenv("TEST_WORKER_MODE", mode.toUtf8());
        Config config(loopback_tree(work("never")));
        const auto start = Clock::now();
        const std::string text =
            failure_of([&] { CoreProxy proxy(config, program.toStdString()); });
        qunsetenv("TEST_WORKER_MODE");
        QCOMPARE(QString::fromStdString(text), error);
        // Each of these failures must be noticed quickly and not by waiting out a long start time,
        // since a user would be looking at a program that does not open.
        QVERIFY(seconds_since(start) < 10);
    }
};

TALVORO_TEST_MAIN(CoreProxyTest)
#include "test_core_proxy.moc"
