// The engine against a real libtorrent session (loopback only, no peers).

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/storage.h"
#include "engine/lt_helpers.h"
#include "engine/torrent_core.h"
#include "engine_test_config.h"
#include "net/local_server.h"
#include "support/interop.h"
#include "support/peer_visit.h"
#include "support/test_home.h"

using namespace talvoro;
using talvoro::testing::wait_until;

namespace {

// The engine's interface takes std::string while the tests build paths and texts as QString, so
// conversions pass through here. toStdString() gives UTF-8, which keeps a path with other than
// ASCII characters intact.
std::string s(const QString& text) {
    return text.toStdString();
}

}  // namespace

// Qt runs every test function on one object, so _tmp is shared and files made by one test are
// still there for the next. Names therefore have to differ between tests, as the prefixes "idle",
// "visit" and "quit" do. Each test builds its own Config and engine as locals, and the resume
// folder belongs to TorrentCore as a whole, not to one engine. Tests that look into that folder
// clear it first or ask only for files of their own hashes.
class TestTorrentCore : public QObject {
    Q_OBJECT

    QTemporaryDir _tmp;

    // Only joins the name to the temporary folder; nothing is created and nothing needs to exist,
    // so it serves for missing sources and unwritable outputs too.
    QString path(const QString& name) const { return _tmp.filePath(name); }

    // A fresh engine on its own port, with optional changes to the configuration.
    std::unique_ptr<TorrentCore> engine(Config& config) {
        // The engine goes on reading the caller's Config after construction:
        // apply_updated_settings() picks up values set later on the same object. The Config must
        // therefore be declared before the engine in the same scope, so that it is destroyed after
        // it.
        return std::make_unique<TorrentCore>(config);
    }

    // The change is applied to the plain JSON tree before a Config exists, so the engine sees the
    // altered values already when it is constructed. Without an argument the std::function is
    // empty, tests as false, and the loopback settings are used as they are.
    Config config_with(const std::function<void(Json&)>& change = {}) {
        Json tree = testing::loopback_config(path("downloads"));
        if (change)
            change(tree);
        return Config(std::move(tree));
    }

    // A one-file torrent of `size` bytes whose data lies in `data_dir`.
    QString make_torrent(TorrentCore& core, const QString& name, qint64 size, quint32 seed,
                         const std::vector<std::string>& trackers = {}) {
        // The payload goes under data/ and the torrent file beside that folder, so path("data") is
        // the save path under which the engine finds the bytes. An empty result means the payload
        // could not be written; a failing create_torrent() throws instead.
        const QString data = path("data/" + name);
        if (!testing::write_payload(data, size, seed))
            return {};
        const QString out = path(name + ".torrent");
        core.create_torrent(s(data), s(out), trackers);
        return out;
    }

    // `count` one-file torrents with their data, added to be seeded.
    std::vector<std::string> seeding_torrents(TorrentCore& core, int count, const QString& prefix) {
        // Name, size and seed all depend on i, so no two torrents of a call share a hash: i = 0
        // gives 20000 bytes from seed 40, i = 1 gives 20001 bytes from seed 41. The hashes come
        // back in the order of adding, which the tests rely on when they index them. The engine
        // may still be checking the data on return, so callers wait for all_settled() before they
        // measure anything.
        std::vector<std::string> hashes;
        for (int i = 0; i < count; ++i) {
            const QString torrent =
                make_torrent(core, prefix + QString::number(i) + ".bin", 20000 + i, 40 + i);
            hashes.push_back(core.add_torrent_file(s(torrent), s(path("data"))));
        }
        return hashes;
    }

    // Takes a new snapshot on each call, which makes it fit for polling inside QTRY macros. A hash
    // that is not in the snapshot gives a default-built record, not a failure, so a caller that
    // needs to know whether the torrent is listed has to look at the snapshot itself.
    static TorrentStatus status_of(TorrentCore& core, const std::string& hash) {
        for (const TorrentStatus& status : core.get_status_snapshot()) {
            if (status.info_hash == hash)
                return status;
        }
        return {};
    }

    // For a failure message: what a torrent shows.
    static std::string shown(TorrentCore& core, const std::string& hash) {
        // The record is read once, so that state, pause flag and error in the message belong to
        // the same moment.
        const TorrentStatus now = status_of(core, hash);
        return now.state + " paused=" + std::to_string(now.paused) + " error=" + now.error;
    }

    // Every torrent checked and either seeding or paused, with no transfer going on.
    static bool all_settled(TorrentCore& core) {
        // The pause flag is enough for a torrent that is not complete, but a running one has to be
        // a seed. Only the upload rate is looked at, and an empty snapshot counts as settled, so
        // the torrents must have been added before this is polled.
        for (const TorrentStatus& status : core.get_status_snapshot()) {
            if (status.checking || (!status.is_seed && !status.paused) || status.upload_rate > 0)
                return false;
        }
        return true;
    }

    // Mirrors the naming the engine uses, the hash in lower-case hex plus the suffix. If the
    // engine's naming changes, the tests of saving and of damaged files all follow from here.
    static std::filesystem::path resume_file(const std::string& hash) {
        return std::filesystem::path(TorrentCore::resume_dir()) / (hash + ".fastresume");
    }

    // The files' times set back by an hour, so that any write shows.
    static std::filesystem::file_time_type age_resume_files(
        const std::vector<std::string>& hashes) {
        // Setting the time throws when a file is missing, so a save has to be finished with
        // _settle_resume() before this is called. The stamp is returned so that tests can tell an
        // untouched file (equal to it) from a rewritten one (later than it) without waiting for
        // the file system's clock to move on.
        const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
        for (const std::string& hash : hashes)
            std::filesystem::last_write_time(resume_file(hash), long_ago);
        return long_ago;
    }

    // A bencoded dictionary from start to end that names the torrent's hash.
    static bool whole_resume_file(const std::string& hash) {
        // The size is tested before front() and back(), which are undefined on an empty string. A
        // file cut off in the middle would normally lack the closing 'e' of the outer dictionary;
        // the hash looked for below then shows that the content belongs to this torrent and not to
        // another.
        std::string bytes;
        if (!read_file(resume_file(hash), bytes) || bytes.size() < 2 || bytes.front() != 'd' ||
            bytes.back() != 'e')
            return false;
        // The file holds the hash as raw bytes, so the 40 hex digits are turned into 20 bytes
        // first. In bencoding a string is written as length, colon and bytes, hence 9 for the key
        // "info-hash" and 20 for its value. The search works on std::string, so zero bytes within
        // the hash do no harm.
        const QByteArray raw = QByteArray::fromHex(QByteArray::fromStdString(hash));
        return bytes.find("9:info-hash20:" + raw.toStdString()) != std::string::npos;
    }

private slots:
    // The rows pin down the rule: a single IPv4 or named interface is reduced to the port after
    // its last colon and spread over IPv4 and IPv6, so "a:1:2" becomes port 2 on both. Without a
    // port 6881 is taken. A list with a comma, or the IPv6 wildcard, passes through unchanged.
    void listen_rule_data() {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("expected");
        QTest::newRow("address and port") << "0.0.0.0:51413"
                                          << "0.0.0.0:51413,[::]:51413";
        QTest::newRow("no port") << "0.0.0.0"
                                 << "0.0.0.0:6881,[::]:6881";
        QTest::newRow("host dropped for a single interface") << "127.0.0.1:7000"
                                                             << "0.0.0.0:7000,[::]:7000";
        QTest::newRow("last port wins") << "a:1:2"
                                        << "0.0.0.0:2,[::]:2";
        QTest::newRow("already dual stack") << "[::]:7000"
                                            << "[::]:7000";
        QTest::newRow("several interfaces") << "127.0.0.1:7000,[::1]:7000"
                                            << "127.0.0.1:7000,[::1]:7000";
        QTest::newRow("empty") << ""
                               << "0.0.0.0:6881,[::]:6881";
    }
    void listen_rule() {
        QFETCH(QString, configured);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromStdString(listen_interfaces_for(s(configured))), expected);
    }

    // The session gets the rule's text and starts with it: a session made with defaults
    // first would have listened on every interface.
    void session_starts_with_configured_settings() {
        // The values are picked so that a setting left at some default would not match them by
        // chance. They are put into the tree before the engine exists, because the point is what
        // the session is born with, not what it can be changed to.
        Config config = config_with([](Json& t) {
            t["user_agent"] = "TestAgent/1.0";
            t["connections_limit"] = 123;
            t["active_downloads"] = 7;
            t["active_seeds"] = 9;
        });
        auto core = engine(config);
        // Read from the configuration after the engine was made, so the comparison is with the
        // text in force and not with a copy kept in the test. The same text is expected again from
        // the debug information further down.
        const std::string li = config.get_string({"listen_interfaces"}, "");
        // _setting_text() gives each setting as text, numbers in decimal and switches as "true" or
        // "false", which is why all expected values here are strings.
        QCOMPARE(core->_setting_text("listen_interfaces"), li);
        QCOMPARE(core->_setting_text("user_agent"), std::string("TestAgent/1.0"));
        QCOMPARE(core->_setting_text("connections_limit"), std::string("123"));
        QCOMPARE(core->_setting_text("active_downloads"), std::string("7"));
        QCOMPARE(core->_setting_text("active_seeds"), std::string("9"));
        QCOMPARE(core->_setting_text("alert_mask"), std::string("73"));
        QCOMPARE(core->_setting_text("cache_size"), std::string("262144"));
        for (const char* off : {"enable_dht", "enable_lsd", "enable_upnp", "enable_natpmp"})
            QCOMPARE(core->_setting_text(off), std::string("false"));
        // No routers are handed to a DHT that is off.
        QVERIFY(core->_setting_text("dht_bootstrap_nodes").find("6881") == std::string::npos);

        // The fields of the debug information are optional. Each value_or() falls back to
        // something that differs from the expected value, so a field the engine could not fill in
        // makes the test fail instead of passing unnoticed.
        const SessionDebugInfo debug = core->get_session_debug();
        QVERIFY(!debug.error);
        QCOMPARE(debug.is_listening.value_or(false), true);
        QCOMPARE(debug.listen_interfaces.value_or(""), li);
        QCOMPARE(debug.enable_dht.value_or(""), std::string("false"));
        QCOMPARE(debug.user_agent.value_or(""), std::string("TestAgent/1.0"));
        QVERIFY(!debug.listen_error);
        QVERIFY(debug.listen_port.value_or(0) > 0);
    }

    void log_lines() {
        // The variable has to be set before the engine is constructed, since the lines looked for
        // are written while the session is being made. The inner block destroys the engine before
        // the variable is cleared and the log is read.
        qputenv("TALVORO_LOG", "1");
        {
            Config config = config_with();
            TorrentCore core(config);
        }
        qunsetenv("TALVORO_LOG");
        QFile log(QString::fromStdString(utf8_of(log_path())));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QVERIFY(
            text.contains("[core] libtorrent version=" + QByteArray(libtorrent_version().c_str())));
        // Both lines are searched for as one text with a line break in front, so they must stand
        // directly one after the other and start at the beginning of a line. A message logged
        // between them would make this fail.
        QVERIFY(text.contains(
            "\n[core] Creating libtorrent session\n[core] Libtorrent session created\n"));
    }

    // A value that is none of the known words behaves like "prefer": "sometimes" ends up as policy
    // 1, so a typing error in the configuration neither forces nor forbids encryption.
    void encryption_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<int>("policy");  // pe_forced 0, pe_enabled 1, pe_disabled 2
        QTest::newRow("require") << "require" << 0;
        QTest::newRow("disable") << "disable" << 2;
        QTest::newRow("prefer") << "prefer" << 1;
        QTest::newRow("unknown") << "sometimes" << 1;
    }
    // One configured word has to reach the incoming and the outgoing policy alike. The allowed
    // level is the same for all rows, so the choice between them is carried by the two policies
    // alone.
    void encryption() {
        QFETCH(QString, value);
        QFETCH(int, policy);
        Config config = config_with([&](Json& t) { t["encryption"] = s(value); });
        auto core = engine(config);
        QCOMPARE(core->_setting_text("in_enc_policy"), std::to_string(policy));
        QCOMPARE(core->_setting_text("out_enc_policy"), std::to_string(policy));
        QCOMPARE(core->_setting_text("allowed_enc_level"), std::string("3"));
    }

    // The user name decides between the plain type and the one with login: socks5 is 2 without and
    // 3 with a user, http is 4 and 5. Socks4 has no separate login type in libtorrent and stays 1
    // although a user is given.
    void proxy_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("user");
        QTest::addColumn<int>("kind");  // libtorrent proxy_type; -1: proxy left untouched
        QTest::newRow("none") << "none"
                              << "u" << -1;
        QTest::newRow("socks5") << "socks5"
                                << "" << 2;
        QTest::newRow("socks5 with login") << "socks5"
                                           << "u" << 3;
        QTest::newRow("socks4") << "socks4"
                                << "u" << 1;
        QTest::newRow("http") << "http"
                              << "" << 4;
        QTest::newRow("http with login") << "http"
                                         << "u" << 5;
        QTest::newRow("unknown type") << "vpn"
                                      << "u" << 0;
    }
    void proxy() {
        QFETCH(QString, type);
        QFETCH(QString, user);
        QFETCH(int, kind);
        // Only settings are compared, so no proxy has to listen on the port. The user name in the
        // "none" row is there to show that a login alone does not switch a proxy on.
        Config config = config_with([&](Json& t) {
            t["network"]["proxy"] = {{"type", s(type)},
                                     {"host", "127.0.0.1"},
                                     {"port", 1080},
                                     {"username", s(user)},
                                     {"password", "secret"}};
        });
        auto core = engine(config);
        // With "none" the other proxy fields are not handed over either, which the empty host name
        // shows. That differs from an unknown type: "vpn" also gives type 0, but host, port and
        // login are still set and are compared below.
        if (kind < 0) {
            QCOMPARE(core->_setting_text("proxy_type"), std::string("0"));
            QCOMPARE(core->_setting_text("proxy_hostname"), std::string());
            return;
        }
        QCOMPARE(core->_setting_text("proxy_type"), std::to_string(kind));
        QCOMPARE(core->_setting_text("proxy_hostname"), std::string("127.0.0.1"));
        QCOMPARE(core->_setting_text("proxy_port"), std::string("1080"));
        QCOMPARE(core->_setting_text("proxy_username"), s(user));
        QCOMPARE(core->_setting_text("proxy_password"), std::string("secret"));
    }

    void global_limits_data() {
        QTest::addColumn<int>("dl");
        QTest::addColumn<int>("ul");
        QTest::addColumn<int>("dl_bytes");
        QTest::addColumn<int>("ul_bytes");
        QTest::newRow("zero and negative are unlimited") << 0 << -5 << 0 << 0;
        // Limits are configured in KiB per second while libtorrent counts bytes, so 100 becomes
        // 100 * 1024 = 102400 and 30 becomes 30720. In libtorrent 0 stands for no limit, and a
        // negative value such as -5 has to be turned into it.
        QTest::newRow("KiB to bytes") << 100 << 30 << 102400 << 30720;
    }
    void global_limits() {
        QFETCH(int, dl);
        QFETCH(int, ul);
        QFETCH(int, dl_bytes);
        QFETCH(int, ul_bytes);
        // The configured limits differ from the rows' values, so it can be told which of the two
        // is in force: 7 * 1024 = 7168 and 3 * 1024 = 3072. set_global_limits() changes the
        // session only, and restore_global_limits() goes back to the configuration, not to the
        // pair that was set before.
        Config config = config_with([](Json& t) {
            t["global_download_limit_kb"] = 7;
            t["global_upload_limit_kb"] = 3;
        });
        auto core = engine(config);
        QCOMPARE(core->_setting_text("download_rate_limit"), std::string("7168"));
        core->set_global_limits(dl, ul);
        QCOMPARE(core->_setting_text("download_rate_limit"), std::to_string(dl_bytes));
        QCOMPARE(core->_setting_text("upload_rate_limit"), std::to_string(ul_bytes));
        core->restore_global_limits();
        QCOMPARE(core->_setting_text("download_rate_limit"), std::string("7168"));
        QCOMPARE(core->_setting_text("upload_rate_limit"), std::string("3072"));
    }

    // Settings changed by the dialog reach the live session, limits included, also over a
    // quiet-window limit in force; local peers stay under the global limits.
    void apply_updated_settings() {
        // Changes are written to the Config the engine already holds, and they take effect only
        // with apply_updated_settings(). The torrent is added beforehand, because peer exchange is
        // a flag on each torrent and must be changed on those already running too.
        Config config = config_with();
        auto core = engine(config);
        QVERIFY(core->_local_peers_limited());
        const QString torrent = make_torrent(*core, "pex.bin", 20000, 1);
        const std::string hash = core->add_torrent_file(s(torrent), s(path("data")));
        QVERIFY(!core->_probe(hash)->disable_pex);

        // Reading the debug information before the change gives the engine the chance to remember
        // the old agent and port. Without these reads the later checks could not show that
        // remembered values are dropped when the settings change.
        QVERIFY(core->get_session_debug().user_agent != std::string("Changed/1.0"));
        QTRY_VERIFY(core->get_session_debug().listen_port.value_or(0) > 0);
        // The new port must differ from the one in use, or the later comparison would hold even if
        // the session had never moved.
        const int port = testing::free_port();
        QVERIFY(port > 0 && port != *core->get_session_debug().listen_port);
        // Stands for a temporary limit of 1 KiB/s in both directions. Applying the settings has to
        // replace it with the configured limits: 200 * 1024 = 204800 bytes for the download and
        // none for the upload.
        core->set_global_limits(1, 1);
        config.set({"user_agent"}, "Changed/1.0");
        config.set({"listen_interfaces"}, "127.0.0.1:" + std::to_string(port));
        config.set({"global_download_limit_kb"}, 200);
        config.set({"encryption"}, "require");
        config.set({"pex"}, false);
        config.set({"connections_limit"}, 55);
        core->apply_updated_settings();
        QCOMPARE(core->_setting_text("download_rate_limit"), std::string("204800"));
        QCOMPARE(core->_setting_text("upload_rate_limit"), std::string("0"));
        QCOMPARE(core->_setting_text("in_enc_policy"), std::string("0"));
        QCOMPARE(core->_setting_text("connections_limit"), std::string("55"));
        QCOMPARE(core->get_session_debug().user_agent, std::string("Changed/1.0"));
        // The session's port as last read is forgotten with the settings, not kept seconds.
        QTRY_COMPARE_WITH_TIMEOUT(core->get_session_debug().listen_port.value_or(0), port, 2000);
        // The flag of the torrent added before the change is read here. It is switched back
        // afterwards, which shows that applying the settings can clear the flag as well as set it.
        QVERIFY(core->_probe(hash)->disable_pex);
        QVERIFY(core->_local_peers_limited());

        config.set({"pex"}, true);
        core->apply_updated_settings();
        QVERIFY(!core->_probe(hash)->disable_pex);
    }

    // Paused: download 1 byte/s, upload untouched; stopped: both 1; resumed: both unlimited.
    void pause_stop_resume_limits() {
        Config config = config_with([](Json& t) { t["pex"] = false; });
        auto core = engine(config);
        const QString torrent = make_torrent(*core, "limits.bin", 50000, 2);
        const std::string hash = core->add_torrent_file(s(torrent), s(path("data")));
        QCOMPARE(hash.size(), std::size_t(40));
        // A fresh torrent has no limits of its own, and it is not auto-managed. Auto-managed
        // torrents are started and stopped by libtorrent's own queue, which could undo a pause
        // made by the engine.
        auto probe = core->_probe(hash);
        QCOMPARE(probe->download_limit, 0);
        QCOMPARE(probe->upload_limit, 0);
        QVERIFY(!probe->auto_managed);
        QVERIFY(!probe->paused);
        QVERIFY(probe->disable_pex);

        // Torrent limits follow the same conversion as the global ones: 0 leaves the download
        // unlimited and 50 KiB/s becomes 51200 bytes. The upload limit is set so that the pause
        // below has something to leave untouched.
        core->set_torrent_limits(hash, 0, 50);
        QCOMPARE(core->_probe(hash)->download_limit, 0);
        QCOMPARE(core->_probe(hash)->upload_limit, 51200);

        core->pause_torrent(hash);
        probe = core->_probe(hash);
        QCOMPARE(probe->download_limit, 1);
        QCOMPARE(probe->upload_limit, 51200);
        QVERIFY(probe->paused);
        QVERIFY(!probe->auto_managed);

        // Stopping works on a torrent that is already paused and only tightens it: the upload
        // limit goes from 51200 to 1, the download limit stays at 1 and the pause remains.
        core->stop_torrent(hash);
        probe = core->_probe(hash);
        QCOMPARE(probe->download_limit, 1);
        QCOMPARE(probe->upload_limit, 1);
        QVERIFY(probe->paused);

        // Resuming sets both limits to 0 whatever they were, so the 50 KiB/s set further up does
        // not come back. A caller that wants a torrent limit to hold after a resume has to set it
        // again.
        core->resume_torrent(hash);
        probe = core->_probe(hash);
        QCOMPARE(probe->download_limit, 0);
        QCOMPARE(probe->upload_limit, 0);
        QVERIFY(!probe->paused);

        core->set_sequential(hash, true);
        QVERIFY(core->_probe(hash)->sequential);
        core->set_sequential(hash, false);
        QVERIFY(!core->_probe(hash)->sequential);
        // The list has one entry for each file, and 0 means that the file is not wanted.
        // libtorrent applies priorities in the background, so the result is polled and not
        // compared at once.
        core->set_file_priorities(hash, {0});
        QTRY_VERIFY_WITH_TIMEOUT(core->_probe(hash)->file_priorities == std::vector<int>{0}, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(
            !core->get_status_snapshot().empty() && core->get_status_snapshot()[0].paused == false,
            10000);
    }

    void adding_a_running_torrent_again_leaves_it_alone() {
        Config config = config_with();
        auto core = engine(config);
        const QString torrent = make_torrent(*core, "again.bin", 40000, 3);
        const std::string hash = core->add_torrent_file(s(torrent), s(path("data")), true);
        // The torrent has to be a complete seed before it is added again; otherwise a check still
        // running from the first add could not be told from one started by the second.
        QTRY_VERIFY_WITH_TIMEOUT(
            !core->get_status_snapshot().empty() && core->get_status_snapshot()[0].is_seed, 10000);
        core->stop_torrent(hash);

        // The second add asks for a recheck, yet it only returns the known hash. The limits of 1,
        // the pause and the seed state all stay, no check begins and no second record appears, so
        // opening the same torrent twice cannot start one the user stopped.
        QCOMPARE(core->add_torrent_file(s(torrent), s(path("data")), true), hash);
        auto probe = core->_probe(hash);
        QVERIFY(probe->paused);
        QCOMPARE(probe->download_limit, 1);
        QCOMPARE(probe->upload_limit, 1);
        const std::vector<TorrentStatus> after = core->get_status_snapshot();
        QCOMPARE(after.size(), std::size_t(1));
        QVERIFY(!after[0].checking);
        QVERIFY(after[0].is_seed);
    }

    void unknown_hash_does_nothing() {
        Config config = config_with();
        auto core = engine(config);
        // Forty hex digits make a well-formed key, so the calls get past a check of its form and
        // fail only at the lookup. Commands then return without throwing and queries give an empty
        // result, so a caller may act on a torrent that was removed in the meantime.
        const std::string nobody(40, 'a');
        core->remove_torrent(nobody, true);
        core->pause_torrent(nobody);
        core->stop_torrent(nobody);
        core->resume_torrent(nobody);
        core->set_torrent_limits(nobody, 5, 5);
        core->set_sequential(nobody);
        core->set_file_priorities(nobody, {1});
        QVERIFY(core->get_files(nobody).empty());
        QVERIFY(core->get_trackers(nobody).empty());
        QVERIFY(core->get_peers(nobody).empty());
        QVERIFY(core->get_pieces(nobody).empty());
        QCOMPARE(core->make_magnet(nobody), std::string());
        QVERIFY(!core->_probe(nobody));
    }

    void tiers_follow_tracker_lists() {
        // The tier is the position in the list with blank entries counted: the blank at position 1
        // is skipped but still uses up its number, so the second address gets tier 2. A blank line
        // thus separates tiers without being a tracker itself.
        const auto tiers = tracker_tiers({"http://a/announce", "", "http://b/announce"});
        QCOMPARE(tiers.size(), std::size_t(2));
        QCOMPARE(tiers[0], std::make_pair(std::string("http://a/announce"), 0));
        QCOMPARE(tiers[1], std::make_pair(std::string("http://b/announce"), 2));
    }

    void create_torrent_from_folder() {
        Config config = config_with();
        auto core = engine(config);
        // Two files at different depths show that the folder is walked recursively. Their sizes
        // add up to 40000 + 70001 = 110001, and any padding file put between them would show in
        // the count of files below.
        QVERIFY(testing::write_payload(path("src/Album/one.bin"), 40000, 3));
        QVERIFY(testing::write_payload(path("src/Album/sub/two.bin"), 70001, 4));
        const std::string out = s(path("album.torrent"));
        // A trailing separator must not turn the folder into its own parent.
        QCOMPARE(core->create_torrent(
                     s(path("src/Album/")), out,
                     {"http://127.0.0.1:1/announce", "", "http://127.0.0.2:1/announce"}),
                 out);
        const auto summary = core->inspect_torrent_file(out);
        QVERIFY(summary);
        QCOMPARE(summary->name, std::string("Album"));
        QCOMPARE(summary->num_files, 2);  // v1 only: no pad files
        QCOMPARE(summary->total_size, 110001LL);
        QStringList paths;
        for (const FileEntry& f : summary->files)
            paths << QString::fromStdString(f.path);
        // Sorted because the order of the files within the torrent is not what is being tested.
        paths.sort();
        QCOMPARE(paths, (QStringList{"Album/one.bin", "Album/sub/two.bin"}));

        // The pieces were hashed from the files inside the folder: the data checks out.
        const std::string hash = core->add_torrent_file(out, s(path("src")), true);
        QTRY_VERIFY_WITH_TIMEOUT(
            !core->get_status_snapshot().empty() && core->get_status_snapshot()[0].is_seed, 20000);
        const std::string magnet = core->make_magnet(hash);
        // A btih part carrying the engine's own key and no btmh part, which is how a v2 hash would
        // appear, confirm that the torrent is v1 only. The blank tracker entry between the two
        // addresses has to be gone from the list below.
        QVERIFY(magnet.find("btih:" + hash) != std::string::npos);
        QVERIFY(magnet.find("btmh") == std::string::npos);
        const auto trackers = core->get_trackers(hash);
        QCOMPARE(trackers.size(), std::size_t(2));
        QCOMPARE(trackers[0].name, std::string("http://127.0.0.1:1/announce"));
        QCOMPARE(trackers[1].name, std::string("http://127.0.0.2:1/announce"));
    }

    void create_torrent_reports_progress_and_can_be_cancelled() {
        Config config = config_with();
        auto core = engine(config);
        // 4 MiB take the smallest automatic pieces: a few hundred of them.
        QVERIFY(testing::write_payload(path("big/data.bin"), 4 << 20, 6));
        const std::string out = s(path("big.torrent"));
        // The calls are recorded as they come, so that the sequence itself can be checked: it
        // starts at 0, rises by one and ends at the total, which makes one call more than there
        // are pieces. The total must not change on the way, as a progress bar depends on it.
        std::vector<std::pair<int, int>> seen;
        QCOMPARE(core->create_torrent_with_progress(s(path("big/data.bin")), out, {},
                                                    [&](int done, int total) {
                                                        seen.emplace_back(done, total);
                                                        return true;
                                                    }),
                 out);
        QVERIFY(seen.size() > 100);
        const int total = seen.front().second;
        QCOMPARE(seen.front().first, 0);
        QCOMPARE(seen.back(), std::make_pair(total, total));
        for (size_t i = 1; i < seen.size(); ++i) {
            QCOMPARE(seen[i].first, seen[i - 1].first + 1);
            QCOMPARE(seen[i].second, total);
        }
        // The torrent made with progress reports is checked against its data, so that the piece
        // hashes are known to be right as well as the counting.
        const std::string hash = core->add_torrent_file(out, s(path("big")), true);
        QTRY_VERIFY_WITH_TIMEOUT(
            !core->get_status_snapshot().empty() && core->get_status_snapshot()[0].is_seed, 20000);
        QVERIFY(!hash.empty());

        // A stop asked for between pieces ends the hashing early and writes nothing.
        const std::string cancelled = s(path("cancelled.torrent"));
        int last = 0;
        // The callback answers true for 0 to 9 and false at 10. That last stays 10 shows that the
        // callback is not asked again after its refusal. A cancelled creation comes out as an
        // EngineError with a fixed text, by which a caller can tell it from a real failure.
        try {
            core->create_torrent_with_progress(s(path("big/data.bin")), cancelled, {},
                                               [&](int done, int) {
                                                   last = done;
                                                   return done < 10;
                                               });
            QFAIL("a cancelled creation succeeded");
        } catch (const EngineError& e) {
            QCOMPARE(QString(e.what()), QString(kCreateCancelled));
        }
        QCOMPARE(last, 10);
        QVERIFY(!QFile::exists(path("cancelled.torrent")));
    }

    // An empty message means that the exact words do not matter, only that there are some: they
    // may come from the system or the library. The two rows with an empty path expect the engine's
    // own text.
    void create_torrent_errors_data() {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty output") << "data"
                                      << ""
                                      << "Invalid path.";
        QTest::newRow("empty source") << ""
                                      << "x.torrent"
                                      << "Invalid path.";
        QTest::newRow("missing source") << "no-such-folder"
                                        << "x.torrent"
                                        << "";
        QTest::newRow("unwritable output") << "data"
                                           << "no-such-dir/x.torrent"
                                           << "";
    }
    void create_torrent_errors() {
        QFETCH(QString, source);
        QFETCH(QString, output);
        QFETCH(QString, message);
        Config config = config_with();
        auto core = engine(config);
        QVERIFY(testing::write_payload(path("data/file.bin"), 1000, 5));
        // Empty names are kept empty on purpose. Passed through path() they would turn into the
        // temporary folder itself, which is a valid source, and the check for empty input would
        // not be reached.
        const std::string src = source.isEmpty() ? std::string() : s(path(source));
        const std::string out = output.isEmpty() ? std::string() : s(path(output));
        try {
            core->create_torrent(src, out);
            QFAIL("create_torrent succeeded");
        } catch (const EngineError& e) {
            if (!message.isEmpty())
                QCOMPARE(QString(e.what()), message);
            else
                QVERIFY(std::string(e.what()).size() > 0);
        }
    }

    // A file that cannot be read while it is hashed is named with the system's reason.
    void create_torrent_names_the_file_it_cannot_read_data() {
        QTest::addColumn<bool>("removed");  // else cut short
        QTest::addColumn<QString>("reason");
        QTest::newRow("removed") << true << "No such file or directory";
        QTest::newRow("cut short") << false << "shorter";
    }
    // The callback is used to change a file at a chosen moment. The report with 0 pieces done
    // comes after the files and their sizes were listed and before the first piece is hashed, so
    // the hashing meets a file that no longer fits its entry.
    void create_torrent_names_the_file_it_cannot_read() {
        QFETCH(bool, removed);
        QFETCH(QString, reason);
        Config config = config_with();
        auto core = engine(config);
        QVERIFY(testing::write_payload(path("made/a.bin"), 300000, 7));
        QVERIFY(testing::write_payload(path("made/b.bin"), 300000, 8));
        const QString victim = path("made/b.bin");
        bool changed = false;
        try {
            core->create_torrent_with_progress(
                s(path("made")), s(path("made.torrent")), {}, [&](int done, int) {
                    // In the second case the file shrinks from 300000 to 10 bytes. It can still be
                    // opened, so the failure shows only when the read comes out shorter than the
                    // listed size.
                    if (done == 0)
                        changed = removed ? QFile::remove(victim) : QFile::resize(victim, 10);
                    return true;
                });
            QFAIL("a creation from a vanished file succeeded");
        } catch (const EngineError& e) {
            const QString text = e.what();
            QVERIFY2(text.contains(reason) && text.contains(victim), e.what());
        }
        // Shows that the callback ran and that the file really was changed; without it an error of
        // another cause might be taken for the expected one. No torrent file may be left after the
        // failure.
        QVERIFY(changed);
        QVERIFY(!QFile::exists(path("made.torrent")));
    }

    void bad_inputs() {
        Config config = config_with();
        auto core = engine(config);
        QFile broken(path("broken.torrent"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        // The dictionary breaks off after its first key, without a value and without the closing
        // 'e', so the decoder has to refuse it.
        broken.write("d8:announce");
        broken.close();
        // Inspecting gives an empty result for a broken and for a missing file alike, while adding
        // throws. The empty snapshot at the end shows that a failed add leaves nothing registered.
        QVERIFY(!core->inspect_torrent_file(s(path("broken.torrent"))));
        QVERIFY(!core->inspect_torrent_file(s(path("missing.torrent"))));
        QVERIFY_THROWS_EXCEPTION(EngineError, core->add_torrent_file(s(path("broken.torrent"))));
        QVERIFY_THROWS_EXCEPTION(EngineError, core->add_magnet("not a magnet"));
        QVERIFY(core->get_status_snapshot().empty());
    }

    // A magnet without metadata: "(loading metadata)", size 0, no ETA, no files yet.
    void magnet_without_metadata() {
        Config config = config_with();
        auto core = engine(config);
        const std::string btih = "0123456789abcdef0123456789abcdef01234567";
        // With a v1 magnet the key is known at once from the link, so the torrent can be
        // registered and found before any metadata arrives. The same key must still appear in the
        // magnet made from it.
        const std::string hash = core->add_magnet("magnet:?xt=urn:btih:" + btih);
        QCOMPARE(hash, btih);
        const auto statuses = core->get_status_snapshot();
        QCOMPARE(statuses.size(), std::size_t(1));
        QCOMPARE(statuses[0].name, std::string("(loading metadata)"));
        QCOMPARE(statuses[0].total_size, 0LL);
        QCOMPARE(statuses[0].eta_seconds, -1LL);
        QVERIFY(core->get_files(hash).empty());
        QVERIFY(core->make_magnet(hash).find(btih) != std::string::npos);
    }

    // The add with an empty folder uses the configured one; the database learns of it and
    // every snapshot touches it.
    void storage_records_and_touches() {
        Config config = config_with();
        // Declared between the configuration and the engine because the engine is handed a plain
        // pointer to it: the storage has to be opened before the engine starts and closed after
        // the engine has gone.
        Storage storage(std::filesystem::path(s(path("app.db"))));
        TorrentCore core(config, &storage);
        const QString torrent = make_torrent(core, "stored.bin", 30000, 6);
        // The payload lies under data/ but the configured folder is downloads, so the recorded
        // path can only come from the configuration. The snapshot afterwards still lists the
        // torrent although its data is not there.
        const std::string hash = core.add_torrent_file(s(torrent));
        QCOMPARE(storage.get_torrent_path(hash).value_or(""), s(path("downloads")));
        QCOMPARE(core.get_status_snapshot().size(), std::size_t(1));
    }

    // A torrent that libtorrent no longer answers for is left out of the snapshot and
    // described by an error entry in the debug snapshot.
    void unreadable_status() {
        Config config = config_with();
        auto core = engine(config);
        const std::string a =
            core->add_torrent_file(s(make_torrent(*core, "a.bin", 10000, 7)), s(path("data")));
        const std::string b =
            core->add_torrent_file(s(make_torrent(*core, "b.bin", 10000, 8)), s(path("data")));
        const std::string c =
            core->add_torrent_file(s(make_torrent(*core, "c.bin", 10000, 9)), s(path("data")));
        // The records come in the order in which the torrents were added, and dropping one closes
        // the gap without moving the others.
        auto order = [&] {
            std::vector<std::string> hashes;
            for (const auto& st : core->get_status_snapshot())
                hashes.push_back(st.info_hash);
            return hashes;
        };
        QCOMPARE(order(), (std::vector<std::string>{a, b, c}));
        // Takes the torrent out of libtorrent but leaves it registered in the engine. The two
        // views then differ: the status snapshot goes down to two records, while the debug
        // snapshot keeps three with b still in the middle.
        core->_drop_from_session(b);
        QTRY_COMPARE_WITH_TIMEOUT(order(), (std::vector<std::string>{a, c}), 10000);
        // The library lets go of the dropped torrent in its own time.
        std::vector<TorrentDebugInfo> debug;
        // The comma expression takes a new debug snapshot at each poll before it is tested, and
        // its parentheses keep the macro from reading the comma as the next argument. The size is
        // compared first, so that debug[1] is only touched when it exists.
        QTRY_VERIFY_WITH_TIMEOUT(
            (debug = core->get_debug_snapshot(), debug.size() == 3 && !debug[1].error.empty()),
            10000);
        QCOMPARE(debug.size(), std::size_t(3));
        QCOMPARE(debug[1].info_hash, b);
        // rfind() with position 0 can only match at the very start, so the text has to begin with
        // this prefix; what follows is the library's own message and is left open.
        QVERIFY2(debug[1].error.rfind("status() failed: ", 0) == 0, debug[1].error.c_str());
        QVERIFY(!debug[1].name);
        QCOMPARE(debug[0].name.value_or(""), std::string("a.bin"));
        QCOMPARE(debug[0].trackers.value_or(-1), 0);
        QCOMPARE(debug[0].auto_managed.value_or(true), false);
    }

    void tracker_status_from_endpoints() {
        Config config = config_with();
        auto core = engine(config);
        // Nothing listens on the port, so the announce is refused on the machine itself and no
        // outside tracker is needed. The announce runs in the background, hence the polling for
        // "fail".
        const int closed = testing::free_port();
        const QString torrent =
            make_torrent(*core, "tracked.bin", 10000, 10,
                         {"http://127.0.0.1:" + std::to_string(closed) + "/announce"});
        const std::string hash = core->add_torrent_file(s(torrent), s(path("data")));
        QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(core->get_trackers(hash).at(0).status),
                                  QString("fail"), 30000);
        const auto debug = core->get_debug_snapshot();
        QCOMPARE(debug[0].trackers.value_or(0), 1);
        QVERIFY(debug[0].trackers_info.at(0).fails > 0);
        QVERIFY(!debug[0].trackers_info.at(0).verified);
        QVERIFY(!debug[0].trackers_info.at(0).last_error.empty());
    }

    // The watchdog's announce must reach a tracker that asked for an hour's pause.
    void forced_announce_ignores_min_interval() {
        // Declared before the engine, so that the tracker still answers announces the engine may
        // send while it shuts down. The handler runs on the server's own thread, which is why the
        // counter is atomic.
        testing::LocalServer tracker;
        std::atomic<int> announces{0};
        tracker.server.Get("/announce", [&](const httplib::Request&, httplib::Response& res) {
            ++announces;
            // A valid but empty answer: an interval and a minimum interval of 3600 seconds each
            // and no peers. After it libtorrent would not come back by itself for an hour, so a
            // later rise of the count can be put down to the forced announce.
            res.set_content("d8:intervali3600e12:min intervali3600e5:peers0:e", "text/plain");
        });
        tracker.start();
        Config config = config_with();
        auto core = engine(config);
        const QString torrent =
            make_torrent(*core, "announced.bin", 20000, 12, {tracker.url("/announce")});
        core->add_torrent_file(s(torrent), s(path("data")), true);
        QTRY_VERIFY_WITH_TIMEOUT(announces > 0, 20000);
        // The start-up announces are over once the count holds still for a while.
        int settled = -1;
        // The start value -1 cannot equal a count, so the loop runs at least once. If the count is
        // 2, settled becomes 2 and the loop ends when it is still 2 two seconds later; an announce
        // in between starts another round.
        while (settled != announces) {
            settled = announces;
            QTest::qWait(2000);
        }
        core->force_announce_all();
        QTRY_VERIFY_WITH_TIMEOUT(announces > settled, 10000);
    }

    void pieces_capped() {
        Config config = config_with();
        auto core = engine(config);
        // Well over 200 pieces, none of them on disk.
        const QString torrent = make_torrent(*core, "pieces.bin", 48 * 1024 * 1024, 11);
        // The save path holds no data, so the pieces stay incomplete and the list has something to
        // show. A limit far above the number of pieces lifts the cap in the first check, which
        // proves that more than 200 exist before the default is tested.
        const std::string hash = core->add_torrent_file(s(torrent), s(path("empty")));
        QTRY_VERIFY_WITH_TIMEOUT(core->get_pieces(hash, 100000).size() > 200, 20000);
        QCOMPARE(core->get_pieces(hash).size(), std::size_t(200));
        QCOMPARE(core->get_pieces(hash, 10).size(), std::size_t(10));
        // The last of the 200 has index 199, so the cap keeps the first pieces from index 0 on in
        // order and does not take a sample from the whole torrent.
        QCOMPARE(core->get_pieces(hash)[199].index, 199);
        QVERIFY(core->get_peers(hash).empty());
    }

    // Every torrent's resume file is written whole, without temporary files left behind.
    void resume_data_saved_atomically() {
        Config config = config_with();
        auto core = engine(config);
        const QString resume = QString::fromStdString(TorrentCore::resume_dir());
        // Earlier tests have left their files in the same folder. It is removed so that the
        // listing below can be compared exactly, and so that the save has to create the folder
        // even with no torrent to save.
        QDir(resume).removeRecursively();

        QElapsedTimer timer;
        timer.start();
        core->save_resume_data_all();
        QVERIFY(timer.elapsed() < 1000);
        QVERIFY(QDir(resume).exists());

        const std::string a =
            core->add_torrent_file(s(make_torrent(*core, "r1.bin", 10000, 12)), s(path("data")));
        const std::string m =
            core->add_magnet("magnet:?xt=urn:btih:1111111111111111111111111111111111111111");
        core->save_resume_data_all();
        // The pair holds how many torrents the library was asked about and how many answered. Both
        // new torrents count, the magnet without metadata included, so it survives a restart even
        // if no metadata ever came.
        QCOMPARE(core->_settle_resume(), std::make_pair(2, 2));
        QStringList files = QDir(resume).entryList(QDir::Files);
        files.sort();
        QStringList expected{QString::fromStdString(a) + ".fastresume",
                             QString::fromStdString(m) + ".fastresume"};
        expected.sort();
        QCOMPARE(files, expected);
        for (const std::string& hash : {a, m})
            QVERIFY(whole_resume_file(hash));
    }

    // Nothing that changes in an idle session is worth a file: the library marks running
    // torrents as modified and its clocks tick, but the files stay as they are. A real
    // change writes that torrent's file only.
    void idlePeriodicSaveWritesNoResumeFile() {
        Config config = config_with();
        auto core = engine(config);
        const auto hashes = seeding_torrents(*core, 4, "idle");
        core->pause_torrent(hashes[0]);
        QTRY_VERIFY_WITH_TIMEOUT(all_settled(*core), 20000);
        // The first save writes a file for each of the four torrents, and settling waits until
        // they are on disk. Only then can the times be set back and the counter taken as the base
        // for what follows.
        core->save_resume_data_all();
        core->_settle_resume();
        const auto long_ago = age_resume_files(hashes);
        const int written = core->_resume_files_written();

        for (int round = 0; round < 3; ++round) {
            // The pause the window asserts again and again, as it does every second.
            core->pause_torrent(hashes[0]);
            // A little over a second, so that counters kept in whole seconds move on between two
            // saves and the resume data has a reason to look different.
            QTest::qWait(1100);
            core->get_status_snapshot();
            core->save_resume_data_all();
            // Asking and writing are separate steps: in each round one torrent's data is requested
            // and delivered, yet the count of written files stays the same. A comparison with what
            // was saved before must come between the two, and the changes here are not enough to
            // pass it.
            const auto [asked, answered] = core->_settle_resume();
            QCOMPARE(asked, 1);
            QCOMPARE(answered, 1);
        }
        QCOMPARE(core->_resume_files_written(), written);
        for (const std::string& hash : hashes)
            QVERIFY(std::filesystem::last_write_time(resume_file(hash)) == long_ago);

        // Pausing a running torrent changes something that has to be restored later. The pause
        // takes effect in the background, so it is awaited before the save; exactly one file may
        // then be added to the count.
        core->pause_torrent(hashes[1]);
        QTRY_VERIFY_WITH_TIMEOUT(status_of(*core, hashes[1]).paused, 10000);
        core->save_resume_data_all();
        core->_settle_resume();
        QCOMPARE(core->_resume_files_written(), written + 1);
        QVERIFY(std::filesystem::last_write_time(resume_file(hashes[1])) > long_ago);
        QVERIFY(std::filesystem::last_write_time(resume_file(hashes[2])) == long_ago);
    }

    // A peer that comes and goes changes rates and counts, nothing the resume data keeps:
    // the next save asks the library for no resume data at all. Its handshake is protocol
    // traffic, which the library's own rate counts and the records never show as upload.
    void peer_visit_fades_out_and_needs_no_resume_save() {
        Config config = config_with();
        auto core = engine(config);
        const auto hashes = seeding_torrents(*core, 1, "visit");
        QTRY_VERIFY_WITH_TIMEOUT(all_settled(*core), 20000);
        core->save_resume_data_all();
        core->_settle_resume();
        const int port = core->get_session_debug().listen_port.value_or(0);
        QVERIFY(port > 0);
        // Reads the rate from the debug snapshot, which shows the library's own figure with
        // protocol traffic in it. The records leave that traffic out, so the two are compared side
        // by side below.
        auto library_rate = [&] {
            for (const TorrentDebugInfo& info : core->get_debug_snapshot())
                if (info.info_hash == hashes[0])
                    return info.upload_rate.value_or(0);
            return 0LL;
        };
        {
            // The visit lasts as long as this object, so the connection ends with the block.
            // Waiting for a peer in the record before that makes sure the engine noticed it.
            const testing::PeerVisit visit(port, hashes[0]);
            QVERIFY(visit.answered);
            QTRY_VERIFY_WITH_TIMEOUT(status_of(*core, hashes[0]).num_peers > 0, 10000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(library_rate() > 0, 10000);
        QCOMPARE(status_of(*core, hashes[0]).upload_rate, 0LL);
        // The save comes while the library's rate is still above 0, the moment at which a rate
        // counted as a change would cause a request. A first value of 0 means that no torrent was
        // asked about.
        core->save_resume_data_all();
        QCOMPARE(core->_settle_resume().first, 0);
        QTRY_VERIFY_WITH_TIMEOUT(library_rate() == 0, 60000);
        QCOMPARE(status_of(*core, hashes[0]).upload_rate, 0LL);
        QCOMPARE(status_of(*core, hashes[0]).total_uploaded, 0LL);
    }

    // Quit saves only what changed since the periodic saves, leaves every torrent with a
    // whole file, and a second quit does nothing at all.
    void shutdownSavesChangedOnceAndLeavesEveryFileWhole() {
        Config config = config_with();
        auto core = engine(config);
        const auto hashes = seeding_torrents(*core, 4, "quit");
        QTRY_VERIFY_WITH_TIMEOUT(all_settled(*core), 20000);
        core->save_resume_data_all();
        core->_settle_resume();
        const auto long_ago = age_resume_files(hashes);
        const std::string m =
            core->add_magnet("magnet:?xt=urn:btih:2222222222222222222222222222222222222222");
        // Three reasons for a new file are prepared: hashes[0] is paused, hashes[3] has lost its
        // file and the magnet has never been saved. The other two torrents are unchanged, so the
        // quit has to write exactly written + 3.
        core->pause_torrent(hashes[0]);
        QVERIFY(std::filesystem::remove(resume_file(hashes[3])));
        core->get_status_snapshot();
        const int written = core->_resume_files_written();

        core->shutdown();
        QCOMPARE(core->_resume_files_written(), written + 3);
        QVERIFY(std::filesystem::last_write_time(resume_file(hashes[0])) > long_ago);
        QVERIFY(std::filesystem::last_write_time(resume_file(hashes[1])) == long_ago);
        for (const std::string& hash : {hashes[0], hashes[1], hashes[2], hashes[3], m})
            QVERIFY2(whole_resume_file(hash), hash.c_str());

        // The file is removed again as a probe: had the second shutdown looked for missing files
        // as the first did, it would be back. It stays away, the count stays at three and the call
        // returns at once.
        QVERIFY(std::filesystem::remove(resume_file(hashes[3])));
        QElapsedTimer timer;
        timer.start();
        core->shutdown();
        QVERIFY(timer.elapsed() < 100);
        QVERIFY(!std::filesystem::exists(resume_file(hashes[3])));
        QCOMPARE(core->_resume_files_written(), written + 3);
    }

    // A change query answers with only the torrents that changed and the ones removed; a
    // sequence the engine cannot answer for gets everything.
    // Thousands registered at once are read in shares; every one of them gets its record.
    void manyNewTorrentsAllGetRecords() {
        Config config = config_with();
        auto core = engine(config);
        std::set<std::string> added;
        char btih[41];
        for (int i = 0; i < 3000; ++i) {
            // The number is padded with zeros to 40 hex digits, the length of a v1 hash, and the
            // buffer has one byte more for the terminator. i = 0 gives 39 zeros and a 1, i = 9
            // ends in "a", so the 3000 hashes all differ.
            std::snprintf(btih, sizeof btih, "%040x", i + 1);
            added.insert(core->add_magnet(std::string("magnet:?xt=urn:btih:") + btih));
        }
        QCOMPARE(added.size(), size_t(3000));
        std::set<std::string> seen;
        long long since = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // Each poll asks only for what came after the previous answer, so the sequence has
                // to be carried on and the hashes collected over several answers. A record skipped
                // by one answer and not delivered by a later one would keep the two sets apart
                // until the time runs out.
                StatusChanges changes = core->get_status_changes(since);
                since = changes.sequence;
                for (const TorrentStatus& s : changes.changed)
                    seen.insert(s.info_hash);
                return seen == added;
            }(),
            10000);
    }

    void statusChangesOnlyChanged() {
        Config config = config_with();
        auto core = engine(config);
        const auto hashes = seeding_torrents(*core, 3, "changes");
        StatusChanges first = core->get_status_changes(0);
        QVERIFY(first.full);
        QCOMPARE(first.changed.size(), std::size_t(3));
        // A copy kept up to date from the answers alone, as a client would do it. At the end it
        // has to equal a full snapshot, which shows that no change was lost or applied in the
        // wrong place.
        std::vector<TorrentStatus> mirror = first.changed;
        long long since = first.sequence;
        // Until checking and the first rates have settled, records still change.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                // Each answer is applied and its sequence taken over even while things are still
                // moving. Otherwise the changes of the unsettled phase would be missing from the
                // mirror, or would turn up in the answer to the pause.
                StatusChanges quiet = core->get_status_changes(since);
                apply_status_changes(mirror, quiet);
                since = quiet.sequence;
                return all_settled(*core) && quiet.changed.empty() && !quiet.full;
            }(),
            20000);

        core->pause_torrent(hashes[1]);
        StatusChanges paused;
        // The question is repeated from the same sequence until the pause shows; empty answers
        // lose nothing. The answer may then hold only the paused torrent, as the others have been
        // quiet.
        QTRY_VERIFY_WITH_TIMEOUT(
            (paused = core->get_status_changes(since), !paused.changed.empty()), 10000);
        QVERIFY(!paused.full);
        QCOMPARE(paused.changed.size(), std::size_t(1));
        QCOMPARE(paused.changed[0].info_hash, hashes[1]);
        QVERIFY(paused.changed[0].paused);
        QVERIFY(paused.removed.empty());
        apply_status_changes(mirror, paused);

        core->remove_torrent(hashes[2]);
        // A removed torrent is reported by its hash alone and must not appear among the changed
        // records too, or a client applying both parts could bring it back.
        const StatusChanges removed = core->get_status_changes(paused.sequence);
        QVERIFY(!removed.full);
        QCOMPARE(removed.removed, std::vector<std::string>{hashes[2]});
        for (const TorrentStatus& record : removed.changed)
            QVERIFY(record.info_hash != hashes[2]);
        apply_status_changes(mirror, removed);
        QCOMPARE(mirror, core->get_status_snapshot());

        // Nothing since the last answer; a number no answer of this engine gave: all of it.
        const StatusChanges none = core->get_status_changes(removed.sequence);
        QVERIFY(none.changed.empty() && none.removed.empty() && !none.full);
        // Neither 0 nor a number far ahead of the last answer can be matched to a known state, so
        // the engine sends everything. A client that was connected to another engine thus recovers
        // by itself.
        for (long long foreign : {0LL, removed.sequence + 1000})
            QVERIFY(core->get_status_changes(foreign).full);
    }

    void key_text_and_digest_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("is_key");
        // A key is exactly 40 hex digits in lower case. Upper case is refused although it means
        // the same bytes, so one torrent cannot be looked up under two spellings; 39 digits or a
        // "g" fail as well.
        QTest::newRow("a key") << "00ff10a0b1c2d3e4f5968778695a4b3c2d1e0f9a" << true;
        QTest::newRow("upper case") << "00FF10A0B1C2D3E4F5968778695A4B3C2D1E0F9A" << false;
        QTest::newRow("too short") << "00ff10a0b1c2d3e4f5968778695a4b3c2d1e0f9" << false;
        QTest::newRow("not hex") << "00ff10a0b1c2d3e4f5968778695a4b3c2d1e0f9g" << false;
        QTest::newRow("empty") << "" << false;
    }

    void key_text_and_digest() {
        QFETCH(QString, key);
        QFETCH(bool, is_key);
        const std::optional<lt::sha1_hash> digest = digest_of_key(key.toStdString());
        QCOMPARE(digest.has_value(), is_key);
        // The digest is turned back into text and has to give the same key, so the two conversions
        // must stay the inverse of each other.
        if (digest)
            QCOMPARE(hash_text(lt::info_hash_t(*digest)), key.toStdString());
    }

    // A folder that cannot be written even as root: the torrent stops with the library's
    // error in its record, and runs again once the folder is fixed and it is resumed.
    void diskErrorStopsTheTorrentWithItsText() {
        Config config = config_with();
        auto core = engine(config);
        const QString torrent = make_torrent(*core, "blocked.bin", 40000, 21);
        // A regular file stands where the save path needs a folder, so "blocker/sub" cannot be
        // created by any user. Taking away permissions would not stop root, under which tests may
        // run.
        QFile blocker(path("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.write("a regular file");
        blocker.close();
        const std::string hash = core->add_torrent_file(s(torrent), s(path("blocker/sub")), true);
        QTRY_VERIFY_WITH_TIMEOUT(!status_of(*core, hash).error.empty(), 10000);
        // The record is copied at the moment of the error, and its state is used again in the
        // failure message further down. The text must carry the system's reason and the name of
        // the file, and the torrent has to be paused and not left trying again.
        const TorrentStatus failed = status_of(*core, hash);
        QVERIFY2(failed.error.find("Not a directory") != std::string::npos, failed.error.c_str());
        QVERIFY2(failed.error.find("blocked.bin") != std::string::npos, failed.error.c_str());
        QVERIFY(failed.paused);

        QVERIFY(QFile::remove(path("blocker")));
        QVERIFY(QDir().mkpath(path("blocker/sub")));
        // The data is copied in, so the torrent can become a seed by checking alone; there are no
        // peers it could fetch from. Resuming has to clear the error and start that check.
        QVERIFY(QFile::copy(path("data/blocked.bin"), path("blocker/sub/blocked.bin")));
        core->resume_torrent(hash);
        // The check runs again first; a loaded machine takes its time.
        QTRY_VERIFY2_WITH_TIMEOUT(
            status_of(*core, hash).is_seed,
            ("at the error " + failed.state + ", now " + shown(*core, hash)).c_str(), 60000);
        QVERIFY(status_of(*core, hash).error.empty());
    }

    // A recheck while the torrent's folder is broken (a disk not mounted, say) fails; once
    // the folder is back, resuming checks the data again and the torrent seeds as it was.
    void recheckWithABrokenFolderRunsAgainOnceFixed() {
        Config config = config_with();
        auto core = engine(config);
        const QString torrent = make_torrent(*core, "shelved.bin", 40000, 22);
        QVERIFY(QDir().mkpath(path("shelf")));
        // The data is moved, not copied, so the renamed folder further down is the only place that
        // holds it.
        QVERIFY(QFile::rename(path("data/shelved.bin"), path("shelf/shelved.bin")));
        const std::string hash = core->add_torrent_file(s(torrent), s(path("shelf")), true);
        QTRY_VERIFY_WITH_TIMEOUT(status_of(*core, hash).is_seed, 60000);
        // Set as a mark that is checked at the end: resuming after the failed recheck must bring
        // back the same torrent with its options, in one record, however the engine restarts it.
        core->set_sequential(hash, true);

        // The folder is moved aside and a regular file put in its place, so the path exists but
        // the files below it cannot be reached.
        QVERIFY(QFile::rename(path("shelf"), path("shelf.away")));
        QFile blocker(path("shelf"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.write("not a folder");
        blocker.close();
        // A check would find nothing there and the torrent fetch it all again: it is held.
        QVERIFY_THROWS_EXCEPTION(EngineError, core->force_recheck(hash));
        QTRY_VERIFY2_WITH_TIMEOUT(!status_of(*core, hash).error.empty(), shown(*core, hash).c_str(),
                                  10000);

        QVERIFY(QFile::remove(path("shelf")));
        QVERIFY(QFile::rename(path("shelf.away"), path("shelf")));
        core->resume_torrent(hash);
        QTRY_VERIFY2_WITH_TIMEOUT(status_of(*core, hash).is_seed, shown(*core, hash).c_str(),
                                  60000);
        QVERIFY(status_of(*core, hash).error.empty());
        QCOMPARE(core->get_status_snapshot().size(), size_t(1));
        QVERIFY(core->_probe(hash)->sequential);
    }

    // A damaged resume file, or one of another torrent, counts as no resume data.
    void damaged_resume_file_ignored() {
        Config config = config_with();
        auto core = engine(config);
        const QString target = make_torrent(*core, "target.bin", 20000, 13);
        const QString other = make_torrent(*core, "other.bin", 20000, 14);
        // Its resume file is valid in form but belongs to another torrent, which makes it the
        // hardest of the three contents below: only the hash inside gives it away.
        const std::string other_hash = core->add_torrent_file(s(other), s(path("data")));
        core->save_resume_data_all();
        core->_settle_resume();
        const std::filesystem::path dir = TorrentCore::resume_dir();
        std::string other_bytes;
        QVERIFY(read_file(dir / (other_hash + ".fastresume"), other_bytes));

        // Added and removed once just to learn the hash under which the engine will look for the
        // resume file.
        const std::string target_hash = core->add_torrent_file(s(target), s(path("data")));
        core->remove_torrent(target_hash);
        for (const std::string& content : {other_bytes, std::string("d4:junk"), std::string()}) {
            // Removal finishes in the background. Waiting until only the other torrent is left
            // keeps the next add from meeting the old entry, which would be returned as it is
            // without reading the resume file.
            QTRY_VERIFY_WITH_TIMEOUT(core->get_status_snapshot().size() == 1, 10000);
            // The function returns the error text, so an empty string means that the file was
            // written. Each content is put there after the removal and before the next add, since
            // the add is what reads it.
            QVERIFY(write_file_atomically(dir / (target_hash + ".fastresume"), content).empty());
            QCOMPARE(core->add_torrent_file(s(target), s(path("data"))), target_hash);
            QTRY_VERIFY_WITH_TIMEOUT(core->get_status_snapshot().size() == 2, 10000);
            core->remove_torrent(target_hash);
        }
    }

    void status_built_from_raw_fields_data() {
        QTest::addColumn<qlonglong>("wanted");
        QTest::addColumn<qlonglong>("done");
        QTest::addColumn<qlonglong>("rate");
        QTest::addColumn<qlonglong>("eta");
        QTest::newRow("no rate") << 1000000LL << 400000LL << 0LL << -1LL;
        // The time left is what is still wanted divided by the rate: (1000000 - 400000) / 150000 =
        // 4 seconds. Without a rate or with nothing wanted the answer is -1 for unknown, and
        // having more than was wanted, 200 of 100, gives 0 and not a negative time.
        QTest::newRow("rounded down") << 1000000LL << 400000LL << 150000LL << 4LL;
        QTest::newRow("nothing wanted") << 0LL << 0LL << 1000LL << -1LL;
        QTest::newRow("over-complete") << 100LL << 200LL << 10LL << 0LL;
    }
    void status_built_from_raw_fields() {
        QFETCH(qlonglong, wanted);
        QFETCH(qlonglong, done);
        QFETCH(qlonglong, rate);
        QFETCH(qlonglong, eta);
        RawTorrentStatus raw;
        raw.name = "x";
        raw.total_wanted = wanted;
        raw.total_wanted_done = done;
        raw.download_rate = rate;
        raw.state = 3;
        QCOMPARE(build_status("h", raw, std::nullopt).eta_seconds, static_cast<long long>(eta));
    }

    void ratio_and_totals() {
        RawTorrentStatus raw;
        QCOMPARE(build_status("h", raw, std::nullopt).ratio, 0.0);
        raw.all_time_upload = 500;
        // With nothing downloaded the ratio is the upload in bytes, as if one byte had come in,
        // which avoids a division by zero: 500 gives 500.0. With 1000 bytes downloaded it is 500 /
        // 1000 = 0.5.
        QCOMPARE(build_status("h", raw, std::nullopt).ratio, 500.0);
        raw.all_time_download = 1000;
        QCOMPARE(build_status("h", raw, std::nullopt).ratio, 0.5);
        // The all-time figure lags behind this run's payload total: the largest counts.
        raw.total_upload = 400;
        raw.total_payload_upload = 900;
        QCOMPARE(build_status("h", raw, std::nullopt).total_uploaded, 900LL);
        raw.upload_rate = 10;
        raw.upload_payload_rate = 25;
        // The payload rate of 25 is shown and not the 10 of the other field. The last line covers
        // a status without a name, which is shown as a torrent waiting for its metadata.
        QCOMPARE(build_status("h", raw, std::nullopt).upload_rate, 25LL);
        QCOMPARE(build_status("h", raw, std::nullopt).name, std::string("(loading metadata)"));
    }

    void peers_and_seeds() {
        RawTorrentStatus raw;
        raw.num_peers = 3;
        raw.num_incomplete = 40;
        raw.num_connections = 3;
        // The first value of a RawPeer tells whether it is a seed, the second is its upload rate.
        // The tracker's 40 incomplete peers outweigh the three connections, while the one seed is
        // counted from the list.
        auto st = build_status("h", raw, std::vector<RawPeer>{{false, 0}, {false, 0}, {true, 0}});
        QCOMPARE(st.num_peers, 40);
        QCOMPARE(st.num_seeds, 1);

        RawTorrentStatus quiet;  // no counts, tracker unknown (-1), yet two connections
        quiet.num_connections = 2;
        QCOMPARE(build_status("h", quiet, std::nullopt).num_peers, 2);
        QCOMPARE(build_status("h", quiet, std::nullopt).num_seeds, 0);
        // With a peer list its length replaces the bare number of connections, so two becomes
        // three, and its two seeds are counted. The torrent reports no rate itself, so the peers'
        // rates are added up: 300 + 200 = 500.
        st = build_status("h", quiet, std::vector<RawPeer>{{true, 300}, {true, 200}, {false, 0}});
        QCOMPARE(st.num_peers, 3);
        QCOMPARE(st.num_seeds, 2);
        QCOMPARE(st.upload_rate, 500LL);  // only when the torrent's own rate is 0

        // Of the seeds known from the peer list and those reported by the tracker the larger
        // number counts, 9 over 4. Once seeds are known in this way, the two connections no longer
        // stand in for peers, and the number of peers is 0.
        quiet.list_seeds = 4;
        quiet.num_complete = 9;
        QCOMPARE(build_status("h", quiet, std::nullopt).num_seeds, 9);
        QCOMPARE(build_status("h", quiet, std::nullopt).num_peers, 0);
    }

    // The codes follow libtorrent's state numbers. Codes 0, 1, 6 and 7 count as checking. A
    // torrent is a seed in states 4 and 5, or when the library's own flag says so: the flagged row
    // keeps the name "downloading" and is a seed all the same.
    void states_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("flag");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("checking");
        QTest::addColumn<bool>("is_seed");
        QTest::newRow("0") << 0 << false << "queued_for_checking" << true << false;
        QTest::newRow("1") << 1 << false << "checking_files" << true << false;
        QTest::newRow("2") << 2 << false << "downloading_metadata" << false << false;
        QTest::newRow("3") << 3 << false << "downloading" << false << false;
        QTest::newRow("3 flagged") << 3 << true << "downloading" << false << true;
        QTest::newRow("4") << 4 << false << "finished" << false << true;
        QTest::newRow("5") << 5 << false << "seeding" << false << true;
        QTest::newRow("6") << 6 << false << "allocating" << true << false;
        QTest::newRow("7") << 7 << false << "checking_resume_data" << true << false;
    }
    void states() {
        QFETCH(int, code);
        QFETCH(bool, flag);
        QFETCH(QString, name);
        QFETCH(bool, checking);
        QFETCH(bool, is_seed);
        // Only the two fields under test are set; the rest keep their defaults, so the name and
        // both flags are derived from the code and the flag alone.
        RawTorrentStatus raw;
        raw.state = code;
        raw.is_seeding = flag;
        const TorrentStatus st = build_status("h", raw, std::nullopt);
        QCOMPARE(QString::fromStdString(st.state), name);
        QCOMPARE(st.checking, checking);
        QCOMPARE(st.is_seed, is_seed);
    }
};

// The test class is declared in a source file and uses Q_OBJECT, so the moc output has to be
// included after it; without that include its meta-object code would be missing at link time.
TALVORO_TEST_MAIN(TestTorrentCore)
#include "test_torrent_core.moc"
