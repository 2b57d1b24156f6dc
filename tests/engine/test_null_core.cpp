// The null engine, and the JSON form every engine's records travel in.

#include <QtTest>
#include <nlohmann/json.hpp>

#include "engine/null_core.h"
#include "engine/records.h"
#include "support/test_home.h"

using namespace talvoro;

// Two subjects share this class: the engine that does nothing, called through the interface as its
// users would, and the conversion of the records to JSON and back.
class TestNullCore : public QObject {
    Q_OBJECT

private slots:
    void every_operation() {
        NullCore core("no engine here");
        // Calls go through the base reference, so the default arguments in the calls below are
        // those of the interface.
        CoreInterface& c = core;
        c.set_global_limits(10, 10);
        c.restore_global_limits();
        c.apply_updated_settings();
        // The plus sign turns each lambda into a plain function pointer. The three lambdas have
        // different types, and the list in braces needs one common type.
        for (auto add : {+[](CoreInterface& e) { e.add_torrent_file("/tmp/x.torrent"); },
                         +[](CoreInterface& e) { e.add_magnet("magnet:?xt=urn:btih:abc"); },
                         +[](CoreInterface& e) { e.create_torrent("/tmp", "/tmp/out.torrent"); }}) {
            try {
                add(c);
                QFAIL("did not fail");
            } catch (const EngineError& e) {
                QCOMPARE(QString(e.what()), QString("no engine here"));
            }
        }
        QVERIFY(!c.inspect_torrent_file("/tmp/x.torrent"));
        const std::string h(40, 'a');
        c.remove_torrent(h, true);
        c.pause_torrent(h);
        c.resume_torrent(h);
        c.stop_torrent(h);
        c.set_torrent_limits(h, 1, 1);
        c.set_sequential(h);
        c.set_file_priorities(h, {1, 0});
        QVERIFY(c.get_files(h).empty());
        QVERIFY(c.get_status_snapshot().empty());
        // The answer is marked full even for a sequence number other than 0, so a caller that kept
        // a list replaces it with an empty one.
        const StatusChanges changes = c.get_status_changes(5);
        QVERIFY(changes.full && changes.changed.empty() && changes.removed.empty());
        QVERIFY(c.get_debug_snapshot().empty());
        const JsonValue session = c.get_session_debug();
        // Fields without a value are left out, so a record with nothing set becomes an empty
        // object and not a list of nulls.
        QCOMPARE(session, JsonValue::object());
        c.force_announce_all();
        QVERIFY(c.get_trackers(h).empty());
        QCOMPARE(c.make_magnet(h), std::string());
        c.save_resume_data_all();
        c.shutdown();
        // The second call checks that shutting down twice is allowed.
        c.shutdown();
        QVERIFY(c.get_peers(h).empty());
        QVERIFY(c.get_pieces(h).empty());
        QCOMPARE(NullCore().reason, std::string("Torrent core is disabled"));
    }

    void status_fields_in_order() {
        TorrentStatus st;
        st.info_hash = "ab";
        st.name = "n";
        const JsonValue j = st;
        QStringList keys;
        for (auto it = j.begin(); it != j.end(); ++it)
            keys << QString::fromStdString(it.key());
        // The names are not in alphabetical order, so this holds only while JsonValue keeps the
        // order of insertion. A plain sorted JSON object would fail here.
        QCOMPARE(keys, (QStringList{"info_hash", "name", "total_size", "progress", "download_rate",
                                    "upload_rate", "num_peers", "num_seeds", "eta_seconds", "state",
                                    "ratio", "paused", "total_uploaded", "checking", "is_seed",
                                    "error"}));
        QCOMPARE(j.get<TorrentStatus>().name, std::string("n"));
    }

    // Records are rebuilt by field name: missing or mistyped fields keep their defaults.
    void missing_fields_keep_defaults() {
        const auto st =
            JsonValue::parse(R"({"info_hash": "x", "num_peers": "many", "paused": true})")
                .get<TorrentStatus>();
        QCOMPARE(st.info_hash, std::string("x"));
        // "many" is text where a number belongs: the field falls back to its default of 0, and
        // reading the other fields goes on.
        QCOMPARE(st.num_peers, 0);
        // The default is -1, meaning no estimate; 0 would read as finished.
        QCOMPARE(st.eta_seconds, -1LL);
        QVERIFY(st.paused);
        QCOMPARE(st.total_uploaded, 0LL);
        QVERIFY(!st.checking && !st.is_seed);
        QVERIFY(st.error.empty());

        const auto summary =
            JsonValue::parse(R"({"name": "n", "files": [{"index": 2, "path": "a"}]})")
                .get<TorrentSummary>();
        QCOMPARE(summary.files.size(), std::size_t(1));
        QCOMPARE(summary.files[0].index, 2);
        QCOMPARE(summary.files[0].size, 0LL);
        // An array in place of an object gives a record full of defaults and does not throw.
        QCOMPARE(JsonValue::parse("[1]").get<PeerRow>().ip, std::string());
    }

    void debug_records() {
        TorrentDebugInfo unreadable;
        unreadable.info_hash = "h";
        unreadable.error = "status() failed: boom";
        // A torrent that could not be read travels as its hash and the error alone, so readers
        // cannot take unset fields for real values.
        QCOMPARE(JsonValue(unreadable),
                 JsonValue::parse(R"({"info_hash": "h", "error": "status() failed: boom"})"));

        SessionDebugInfo info;
        // Kept as text in the record but sent as a JSON boolean, and read back as the text
        // "false". The empty user agent is a value that was set and is therefore sent, unlike the
        // fields that were not touched.
        info.enable_dht = "false";
        info.user_agent = "";
        info.dht_nodes = 3;
        const JsonValue j = info;
        QCOMPARE(j, JsonValue::parse(R"({"dht_nodes": 3, "enable_dht": false, "user_agent": ""})"));
        const auto back = j.get<SessionDebugInfo>();
        QCOMPARE(back.enable_dht.value_or(""), std::string("false"));
        QVERIFY(!back.is_listening);

        // An error displaces everything else: dht_nodes is set here and must still be lacking in
        // the JSON.
        SessionDebugInfo failed;
        failed.error = "dead session";
        failed.dht_nodes = 1;
        QCOMPARE(JsonValue(failed), JsonValue::parse(R"({"error": "dead session"})"));

        TorrentDebugInfo full;
        full.info_hash = "h";
        full.name = "n";
        full.state = "seeding";
        full.progress = 1.0;
        // Filled by position, so a new field in the middle of the struct would shift the values.
        // The checks below read back the one true flag and the error text.
        full.trackers_info.push_back({"u", 2, false, true, "system:111", "m"});
        const auto round = JsonValue(full).get<TorrentDebugInfo>();
        QCOMPARE(round.trackers_info.at(0).last_error, std::string("system:111"));
        QVERIFY(round.trackers_info.at(0).updating);
        QVERIFY(!round.auto_managed);
    }
};

TALVORO_TEST_MAIN(TestNullCore)
#include "test_null_core.moc"
