#include <QSignalSpy>
#include <QtTest>
#include <nlohmann/json.hpp>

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
    void pass(bool drawn = true) {
        client->pass().run(rows);
        if (drawn)
            client->pass().finish();
    }
};

}  // namespace

class RefreshPassTest : public QObject {
    Q_OBJECT
private slots:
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
