#include <QSignalSpy>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "client/client.h"
#include "client/refresh_pass.h"
#include "client/session_keeper.h"
#include "core/config.h"
#include "core/session_store.h"
#include "support/test_core.h"
#include "support/test_home.h"

using namespace talvoro;
using talvoro::testing::hash_for;
using talvoro::testing::make_status;
using talvoro::testing::TestCore;
namespace fs = std::filesystem;

namespace {

struct ClientFixture {
    Config config{[] {
        Json tree = default_config();
        tree["ui"]["language"] = "en";
        return tree;
    }()};
    TestCore* core = nullptr;
    std::unique_ptr<Client> client;
    std::vector<RowData> rows;

    ClientFixture() {
        auto engine = std::make_unique<TestCore>();
        core = engine.get();
        client = std::make_unique<Client>(config, std::move(engine), std::string(), false);
    }
    // One pass as the window runs it; `drawn` false stands for a window that failed to
    // draw it, so the pass never finishes.
    TablePass pass(bool drawn = true) {
        RefreshPass::Outcome out = client->pass().run(rows);
        if (drawn)
            client->pass().finish();
        return out.table;
    }
    std::vector<std::string> rewritten(const TablePass& pass) const {
        std::vector<std::string> out;
        for (size_t i : pass.rewritten)
            out.push_back(rows[i].name);
        return out;
    }
};

}  // namespace

class RefreshPassTest : public QObject {
    Q_OBJECT
private slots:
    // Thousands of new torrents join a share per pass. One removed while it waited never
    // shows; one that changed meanwhile shows as it is now.
    void many_new_torrents_join_a_share_per_pass() {
        ClientFixture f;
        for (int i = 0; i < 1500; ++i)
            f.core->statuses.push_back(make_status("t" + std::to_string(i), 1.0));
        f.pass();
        QCOMPARE(f.rows.size(), size_t(1000));
        f.core->statuses.pop_back();
        f.core->statuses[1000].name = "renamed";
        f.pass();
        QCOMPARE(f.rows.size(), size_t(1499));
        std::set<std::string> names;
        for (const RowData& row : f.rows)
            names.insert(row.name);
        QCOMPARE(names.size(), size_t(1499));
        QVERIFY(names.count("renamed") && !names.count("t1000") && !names.count("t1499"));
    }

    void completions_are_held_back_until_a_whole_pass_went_through() {
        ClientFixture f;
        QSignalSpy notices(&f.client->pass(), &RefreshPass::notice);
        f.core->statuses = {make_status("ready", 1.0), make_status("film", 0.5)};
        f.pass(false);
        QVERIFY(f.client->pass().completions_held_back());
        f.core->status(hash_for("film")).progress = 1.0;
        f.pass();
        QCOMPARE(notices.count(), 1);
        QCOMPARE(notices.at(0).at(0).toString(), QString("Download Complete"));
        QCOMPARE(notices.at(0).at(1).toString(), QString("film"));
        QVERIFY(!f.client->pass().completions_held_back());
        f.pass();
        QCOMPARE(notices.count(), 1);
        // Once released, a completion is told in its own pass.
        f.core->statuses.push_back(make_status("late", 0.5));
        f.pass();
        f.core->status(hash_for("late")).progress = 1.0;
        f.pass();
        QCOMPARE(notices.count(), 2);
        QCOMPARE(notices.at(1).at(1).toString(), QString("late"));
    }

    // A pass writes the rows of torrents that changed in the engine or in the user's
    // holds, and those that show a rate; an idle session costs it nothing else.
    void a_pass_writes_only_rows_that_changed() {
        ClientFixture f;
        auto busy = make_status("busy", 1.0);
        busy.upload_rate = 2000;
        f.core->statuses = {make_status("idle", 1.0), busy, make_status("quiet", 1.0)};
        QCOMPARE(f.pass().rewritten.size(), size_t(3));
        using Names = std::vector<std::string>;

        f.core->clear_calls();
        TablePass pass = f.pass();
        QCOMPARE(f.rewritten(pass), Names{"busy"});
        QVERIFY(!pass.rebuilt);
        QCOMPARE(f.core->calls.size(), size_t(1));  // the change query alone

        f.core->status(hash_for("busy")).upload_rate = 0;
        f.core->status(hash_for("quiet")).num_peers = 2;
        QCOMPARE(f.rewritten(f.pass()), (Names{"busy", "quiet"}));
        QCOMPARE(f.rewritten(f.pass()), Names{});

        // A hold the user set moves the row, without any change in the engine.
        f.client->choices().pause(hash_for("idle"));
        pass = f.pass();
        QVERIFY(pass.rebuilt);
        QCOMPARE(f.rows.back().name, std::string("idle"));
        QCOMPARE(f.rows.back().state, RowState::paused);
        QCOMPARE(f.core->hashes_of("pause_torrent"), Names{hash_for("idle")});
    }

    // The window takes in the engine's changes in one turn and writes the rows in a later
    // one: what the user did in between shows in those rows, and an invalidation in between
    // rewrites every row.
    void a_pass_in_two_turns_shows_what_came_between() {
        ClientFixture f;
        f.core->statuses = {make_status("a", 1.0), make_status("b", 1.0)};
        f.pass();
        f.core->status(hash_for("a")).num_peers = 3;
        f.client->pass().take_in();
        QVERIFY(f.client->pass().taken_in());
        f.client->choices().pause(hash_for("a"));
        f.client->pass().take_in();  // a second tick before the rest: nothing more is asked
        QCOMPARE(f.core->count("get_status_changes"), 2);
        TablePass pass = f.pass();
        QVERIFY(!f.client->pass().taken_in());
        QVERIFY(pass.rebuilt);
        QCOMPARE(f.rows.back().name, std::string("a"));
        QCOMPARE(f.rows.back().state, RowState::paused);
        QCOMPARE(f.rows.back().peers, 3);

        f.client->pass().take_in();
        f.client->pass().invalidate();
        QCOMPARE(f.pass().rewritten.size(), size_t(2));
    }

    // A finished torrent whose file was deleted is marked without any change in the engine.
    void vanished_files_are_found_without_an_engine_change() {
        ClientFixture f;
        double now = 1000.0;
        f.client->set_clock([&now] { return now; });
        const fs::path save = f.config.get_string({"save_path"}, "");
        fs::create_directories(save);
        const fs::path file = save / "song.flac";
        std::ofstream(file) << "music";
        f.core->statuses = {make_status("song.flac", 1.0)};
        f.core->files[hash_for("song.flac")] = {{0, "song.flac", 5}};
        f.pass();
        QCOMPARE(f.rows[0].state, RowState::seeding);
        fs::remove(file);
        now += 16;
        f.pass();
        QCOMPARE(f.rows[0].state, RowState::removed);
    }

    void shutdown_saves_and_stops_the_engine_once() {
        ClientFixture f;
        const std::string hash = hash_for("kept");
        f.client->session()._remember_torrent(hash, {}, "magnet:?xt=urn:btih:" + hash);
        f.client->shutdown();
        f.client->shutdown();
        QCOMPARE(f.core->shutdown_calls, 1);
        QVERIFY(f.client->shut_down());
        QVERIFY(SessionStore().load().contains(hash));
    }
};

TALVORO_CORE_TEST_MAIN(RefreshPassTest)
#include "test_refresh_pass.moc"
