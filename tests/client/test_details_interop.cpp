// The details panel's models against a real engine, a real tracker and aria2c on loopback.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>

#include "../engine/engine_test_config.h"
#include "client/details/details_refresher.h"
#include "client/details/overview_fields.h"
#include "client/details/torrent_controls.h"
#include "client/format.h"
#include "client/save_paths.h"
#include "client/session_keeper.h"
#include "client/user_choices.h"
#include "core/config.h"
#include "core/session_store.h"
#include "core/storage.h"
#include "engine/core_proxy.h"
#include "engine/torrent_core.h"
#include "net/local_server.h"
#include "support/interop.h"
#include "support/test_home.h"

using namespace talvoro;
using talvoro::testing::wait_until;

namespace {

// The engine, the stores and the hashes take std::string while the paths here are QString, so
// every path handed to them goes through this.
std::string s(const QString& text) {
    return text.toStdString();
}

QString s2q(const std::string& text) {
    return QString::fromStdString(text);
}

// The order counts: the tests expect it to be the torrent's own file order. Entry 1 is the one
// inside "sub", so skipping that folder must give the priorities 4, 0, 4.
const QStringList kFiles{"Payload/alpha.bin", "Payload/sub/beta.bin", "Payload/gamma.txt"};

// Each file gets its own third argument (40, 41, 42), so a mix-up between files would show.
// `sizes` needs an entry for each name in kFiles, since the loop runs over the names. The extra 77
// bytes keep the end of beta.bin off a piece boundary: with a scale of 65536 it is 1310797 bytes
// long.
bool make_payload(const QString& parent, qint64 scale) {
    const qint64 sizes[] = {15 * scale, 20 * scale + 77, 12345};
    for (int i = 0; i < kFiles.size(); ++i) {
        if (!testing::write_payload(parent + "/" + kFiles[i], sizes[i], 40 + i))
            return false;
    }
    return true;
}

// Compares one payload file by its relative name under two roots, such as the seeder's folder and
// the download folder.
bool same_file(const QString& a, const QString& b, const QString& name) {
    return testing::same_file(a + "/" + name, b + "/" + name);
}

// Everything a details panel works with: an engine, the session keeper over real files,
// the controls and the refresher.
struct Client {
    // The members are built in the order of their declaration, not of this list. `core` has to
    // come first because the keeper, the controls and the refresher are all built on it. The
    // folder `root` must exist already, as the database and the session file are placed in it.
    Client(Config& config, const QString& root, std::unique_ptr<CoreInterface> engine)
        : core(std::move(engine)),
          paths(config),
          storage(s(root) + "/app.db"),
          store(s(root) + "/session.json", s(root) + "/torrents"),
          keeper(*core, store, storage, paths, choices),
          controls(*core, keeper),
          t(config),
          refresher(*core, t, "en") {
        // The refresher is switched to visible once here, as there is no window in these tests to
        // do it.
        refresher.set_visible(true);
    }

    // Refreshes the tab right now, whatever the last refresh was.
    void show(const std::string& hash, DetailsTab tab) {
        refresher.select(hash);
        refresher.set_tab(tab);
        refresher.invalidate();
        // The time is made up: the first call ticks at 1001.0, the next at 1002.0. It moves
        // forward on every call and does not depend on how fast the test runs.
        refresher.tick(++clock);
    }

    // A missing answer becomes a default TorrentDetails, so the polling conditions can read a
    // field without testing the optional first.
    TorrentDetails details(const std::string& hash) {
        return core->get_torrent_details(hash).value_or(TorrentDetails{});
    }

    // Declared first and so destroyed last: the keeper, the controls and the refresher built on
    // the engine are gone before it.
    std::unique_ptr<CoreInterface> core;
    SavePaths paths;
    Storage storage;
    SessionStore store;
    UserChoices choices;
    SessionKeeper keeper;
    TorrentControls controls;
    Translator t;
    DetailsRefresher refresher;
    double clock = 1000.0;
};

// Looks through the direct children in column 0, not deeper. An invalid parent means the top
// level, and an invalid index comes back when no name matches, so callers check isValid() or go
// down one level at a time.
QModelIndex child_named(const QAbstractItemModel& model, const QModelIndex& parent,
                        const QString& name) {
    for (int row = 0; row < model.rowCount(parent); ++row) {
        const QModelIndex index = model.index(row, 0, parent);
        if (index.data().toString() == name)
            return index;
    }
    return {};
}

}  // namespace

// Each test gets its own folder, tracker and configuration from init(), then builds a Client over
// them and compares what the models show with what the engine reports and what lies on disk.
// Nearly all steps are asynchronous, so a test polls with wait_until and calls show() again
// whenever it needs fresh rows. Clients are locals of the tests, so they are gone before cleanup()
// takes the configuration away.
class DetailsInteropTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _tmp;
    std::unique_ptr<testing::Tracker> _tracker;
    std::unique_ptr<Config> _config;

    // Joins the name to the temporary folder without creating anything; folders that must exist
    // are made with mkpath.
    QString path(const QString& name) const { return _tmp->filePath(name); }

    // Every call uses the same "state" folder, so a second client finds the session the first one
    // stored. Destroy the first before making the second, or two keepers would share the same
    // files.
    std::unique_ptr<Client> make_client() {
        return std::make_unique<Client>(*_config, path("state"),
                                        std::make_unique<TorrentCore>(*_config));
    }

    // A torrent of the payload under `data_parent`, listed on the tracker.
    std::string make_torrent(Client& client, const QString& data_parent, const QString& file) {
        // The hash is read back from the written file rather than taken from the engine, which
        // lets the tests compare it with what add_torrent_file returns. An empty result means the
        // tracker did not accept the hash, and callers check for it.
        client.core->create_torrent(s(data_parent + "/Payload"), s(file),
                                    {s(_tracker->announce_url())});
        const QString hash = testing::info_hash_of(file);
        if (!_tracker->allow(hash))
            return {};
        return s(hash);
    }

private slots:
    // Qt Test runs this before each test function, and again for each data row, so no state
    // carries over from one to the next.
    void init() {
        _tmp = std::make_unique<QTemporaryDir>();
        // Has to exist before a Client is made, because its database and session file go here.
        QDir().mkpath(path("state"));
        _tracker = std::make_unique<testing::Tracker>();
        QVERIFY2(_tracker->launch(), qPrintable(_tracker->output()));
        _config = std::make_unique<Config>(testing::loopback_config(path("downloads")));
        // The tests compare visible words such as "Skip", "Mixed" and "Working", so the language
        // is fixed.
        _config->set({"ui", "language"}, Json("en"));
    }

    // Undoes init() in reverse; the folder goes last because the configuration points into it.
    void cleanup() {
        _config.reset();
        _tracker.reset();
        _tmp.reset();
    }

    // A folder skipped in the Files tree stays off the disk; the choices come back after a
    // restart with a new engine.
    void skippedFilesStayAbsentAndChoicesSurviveARestart() {
        QVERIFY(make_payload(path("seed"), 64 * 1024));
        const QString torrent = path("files.torrent");
        auto client = make_client();
        const std::string hash = make_torrent(*client, path("seed"), torrent);
        QVERIFY(!hash.empty());
        QCOMPARE(client->core->add_torrent_file(s(torrent), s(path("got"))), hash);
        // The torrent was added on the engine directly, so the keeper is told by hand. Without
        // this entry there would be nothing to store the choices in and nothing to restore later.
        client->keeper._remember_torrent(hash, s(torrent), {}, s(path("got")));

        // The tree is filled by a refresh of this tab, so it is shown before any index is looked
        // up.
        client->show(hash, DetailsTab::files);
        FilesModel& files = client->refresher.files();
        const QModelIndex top = child_named(files, {}, "Payload");
        QVERIFY(top.isValid());
        QCOMPARE(files.rowCount(top), 3);  // alpha.bin, sub, gamma.txt
        const QModelIndex sub = child_named(files, top, "sub");
        QVERIFY(sub.isValid());
        // A row in the tree is not a file number: beta.bin sits below "sub", yet its role must
        // give the index the engine uses, that of the second file.
        QCOMPARE(child_named(files, sub, "beta.bin").data(FilesModel::FileIndexRole).toInt(),
                 client->core->get_files(hash)[1].index);
        // Given a folder, priorities_with answers with the list for the whole torrent, here 4, 0,
        // 4. It is applied before a seeder exists, so no part of beta.bin is asked for before the
        // skip takes hold.
        client->controls.set_file_priorities(hash, files.priorities_with(sub, FilePriority::skip));
        client->controls.set_sequential(hash, true);
        client->controls.set_limits(hash, 5000, 40);

        testing::Aria2Peer seeder;
        QVERIFY(seeder.seed(torrent, path("seed")));
        // The state is "finished" and not "seeding": all wanted data is there, but the torrent as
        // a whole is incomplete because of the skipped file.
        QVERIFY2(wait_until([&] { return client->details(hash).state == "finished"; }, 120000),
                 qPrintable(seeder.output()));
        QVERIFY(same_file(path("seed"), path("got"), kFiles[0]));
        QVERIFY(same_file(path("seed"), path("got"), kFiles[2]));
        QVERIFY(!QFile::exists(path("got/") + kFiles[1]));

        client->show(hash, DetailsTab::files);
        // "sub" and the files are looked up again after the refresh, but `top` is kept from before
        // it. That relies on the model updating the tree of the same torrent in place, since a
        // model reset would make the old index invalid.
        const QModelIndex beta = child_named(files, child_named(files, top, "sub"), "beta.bin");
        const QModelIndex alpha = child_named(files, top, "alpha.bin");
        QCOMPARE(alpha.siblingAtColumn(FilesModel::Progress).data(FilesModel::ValueRole).toDouble(),
                 1.0);
        // The check asks for less than 1.0 rather than exactly 0, as a piece that spans two files
        // can bring in some bytes of the skipped one.
        QVERIFY(beta.siblingAtColumn(FilesModel::Progress).data(FilesModel::ValueRole).toDouble() <
                1.0);
        QCOMPARE(beta.siblingAtColumn(FilesModel::Priority).data().toString(), QString("Skip"));
        // The folder holds files with priorities 4, 0 and 4, so it has no single value to show.
        QCOMPARE(top.siblingAtColumn(FilesModel::Priority).data().toString(), QString("Mixed"));

        // The stored entry carries the choices as optional keys next to the old ones.
        const Json stored = client->store.load()[hash];
        QCOMPARE(stored["file_priorities"], Json({4, 0, 4}));
        QCOMPARE(stored["sequential"], Json(true));
        // Stored in KB/s, as passed to set_limits; the engine's own figures further down are in
        // bytes.
        QCOMPARE(stored["limits"], Json({{"dl", 5000}, {"ul", 40}}));
        QCOMPARE(stored["type"], Json("torrent"));

        seeder.stop();
        // The old client has to be gone before the next one opens the same state folder. What the
        // new one knows can then come from disk alone.
        client.reset();
        auto again = make_client();
        const SessionKeeper::RestoreReport report = again->keeper._restore_session();
        QCOMPARE(report.added, 1);
        // The cast holds because make_client() always builds a TorrentCore; _probe is reached
        // through that type, not through the interface.
        auto& engine = static_cast<TorrentCore&>(*again->core);
        // The library hands the priorities to its disk thread first: they read back a moment
        // after the add.
        const std::vector<int> skipped{4, 0, 4};
        QVERIFY(wait_until(
            [&] {
                const auto read = engine._probe(hash);
                return read && read->file_priorities == skipped;
            },
            5000));
        // The reading inside the wait is local to the lambda, so the engine is probed once more
        // for the remaining checks.
        const auto probe = engine._probe(hash);
        QVERIFY(probe);
        QCOMPARE(probe->file_priorities, skipped);
        QVERIFY(probe->sequential);
        // 5000 KB/s must arrive as 5120000 bytes per second, and 40 KB/s as 40960.
        QCOMPARE(probe->download_limit, 5000 * 1024);
        QCOMPARE(probe->upload_limit, 40 * 1024);
        QVERIFY(again->details(hash).sequential);
    }

    // With aria2c as the only seeder: the limit holds, the peer shows, the strip matches
    // the engine's piece list; a corrupted byte is fetched again after a recheck; moved data
    // is still served to a new aria2c leecher.
    void limitsPeersPiecesRecheckAndMove() {
        QVERIFY(make_payload(path("seed"), 100 * 1024));  // about 3.5 MB
        const QString torrent = path("swarm.torrent");
        auto client = make_client();
        const std::string hash = make_torrent(*client, path("seed"), torrent);
        QVERIFY(!hash.empty());
        QCOMPARE(client->core->add_torrent_file(s(torrent), s(path("got"))), hash);
        client->keeper._remember_torrent(hash, s(torrent), {}, s(path("got")));
        // At 160 KB/s the 3596422 bytes take about 22 seconds. That leaves room for the peer and
        // piece checks and the four seconds of measuring while the download still runs; a higher
        // limit or a smaller payload would end it too early.
        const int limit_kb = 160;
        client->controls.set_limits(hash, limit_kb, 0);

        testing::Aria2Peer seeder;
        QVERIFY(seeder.seed(torrent, path("seed")));
        // Once some data has arrived the seeder is certainly connected, which the peer checks
        // below depend on.
        QVERIFY2(wait_until([&] { return client->details(hash).total_wanted_done > 0; }, 60000),
                 qPrintable(seeder.output()));

        client->show(hash, DetailsTab::peers);
        const auto& peers = client->refresher.peers().rows();
        QVERIFY(!peers.empty());
        // The `ip` field carries the port as well, hence the colon in the prefix.
        QVERIFY2(QString::fromStdString(peers.front().ip).startsWith(seeder.address() + ":"),
                 peers.front().ip.c_str());
        QVERIFY(!peers.front().client.empty());
        QVERIFY(!client->refresher.peers().capped());

        client->show(hash, DetailsTab::pieces);
        const PiecesSummary& pieces = client->refresher.pieces();
        QCOMPARE(pieces.num_pieces, client->details(hash).num_pieces);
        const std::vector<PieceRow> rows = client->core->get_pieces(hash, 1 << 20);
        QCOMPARE(rows.size(), pieces.map.availability.size());
        // The rows are asked for later than the summary, and the download goes on in between.
        // Availability can still be compared because the one seeder holds every piece throughout;
        // `have` could not be compared this way.
        for (const PieceRow& row : rows)
            QCOMPARE(pieces.map.availability[static_cast<size_t>(row.index)], row.availability);
        QCOMPARE(pieces.min_availability, 1);
        // Asking for as many cells as there are pieces gives each piece its own cell. With fewer
        // cells, one covering a piece that is there and one that is not would not reach 1.0, and
        // the count would fall short of `have`.
        const std::vector<StripCell> cells = strip_cells(pieces.map, pieces.num_pieces);
        int painted_have = 0;
        for (const StripCell& cell : cells)
            painted_have += cell.have == 1.0;
        QCOMPARE(painted_have, pieces.have);
        QVERIFY(pieces.have < pieces.num_pieces);

        // The rate over a few seconds stays near the limit.
        const long long before = client->details(hash).total_wanted_done;
        QElapsedTimer timer;
        timer.start();
        QTest::qWait(4000);
        const long long after = client->details(hash).total_wanted_done;
        // Divides by the time that really passed, as qWait can run longer than asked. The bound is
        // 160 * 1024 * 1.3 = 212992 bytes per second, which leaves room for uneven arrival in so
        // short a window.
        const double rate = (after - before) / (timer.elapsed() / 1000.0);
        qInfo("limited to %d KB/s: measured %.1f KB/s", limit_kb, rate / 1024.0);
        QVERIFY(rate > 0);
        QVERIFY(rate < limit_kb * 1024 * 1.3);
        // Had the download ended within the window, idle time would have lowered the average and
        // the limit would not have been tested.
        QVERIFY(client->details(hash).progress < 1.0);

        client->controls.set_limits(hash, 0, 0);  // lifted
        QVERIFY2(wait_until([&] { return client->details(hash).state == "seeding"; }, 60000),
                 qPrintable(seeder.output()));
        for (const QString& f : kFiles)
            QVERIFY(same_file(path("seed"), path("got"), f));

        // A fresh seeder for the re-download: the finished swarm has let its connections go.
        seeder.stop();
        {  // one byte changed behind the engine's back
            // The braces matter: the file is closed, and the byte written out, before the recheck
            // reads it.
            QFile file(path("got/") + kFiles[0]);
            QVERIFY(file.open(QIODevice::ReadWrite));
            file.seek(1000);
            const char original = file.read(1).at(0);
            // Reading one byte moved the position to 1001, so it is set back to overwrite the same
            // byte.
            file.seek(1000);
            // XOR with a value other than zero always changes the byte; 0x00, for example, becomes
            // 0x5A.
            file.write(QByteArray(1, static_cast<char>(original ^ 0x5A)));
        }
        client->controls.force_recheck(hash);
        // Wait for the drop first. The state can still read "seeding" from before the recheck, and
        // the later wait for that state would then pass without any repair.
        QVERIFY(wait_until([&] { return client->details(hash).progress < 1.0; }, 30000));
        testing::Aria2Peer second_seeder;
        QVERIFY(second_seeder.seed(torrent, path("seed")));
        // The tracker should know of a seed before the announce below, so that its answer has a
        // peer to offer.
        QVERIFY(wait_until([&] { return _tracker->seeds(s2q(hash)) >= 1; }, 60000));
        client->core->force_reannounce(hash);
        QVERIFY2(wait_until([&] { return client->details(hash).state == "seeding"; }, 120000),
                 qPrintable(second_seeder.output()));
        QVERIFY(same_file(path("seed"), path("got"), kFiles[0]));

        second_seeder.stop();
        QDir().mkpath(path("moved"));
        client->controls.move_data(hash, s(path("moved")));
        // move_data returns before the files are moved; the end is picked up later through
        // poll_moves().
        QVERIFY(client->controls.moving(hash));
        std::vector<TorrentControls::MoveEnd> ended;
        QVERIFY(wait_until(
            [&] {
                // Kept outside the lambda because the checks below need the result of the very
                // poll that ended the wait.
                ended = client->controls.poll_moves();
                return !ended.empty();
            },
            30000, 500));
        QVERIFY2(ended.front().ok, ended.front().error.c_str());
        // The keeper's entry and the engine must both name the new folder: a restart goes by the
        // entry, the running torrent by the engine.
        QCOMPARE(client->keeper.entry_save_path(hash), s(path("moved")));
        QCOMPARE(client->details(hash).save_path, s(path("moved")));
        QVERIFY(!QFile::exists(path("got/") + kFiles[0]));
        for (const QString& f : kFiles)
            QVERIFY(same_file(path("seed"), path("moved"), f));

        // Both aria2c seeders are stopped by now, so the data can come from the engine alone, read
        // from its new folder.
        testing::Aria2Peer leecher;
        QVERIFY(leecher.leech(torrent, path("fetched")));
        // aria2c exits with 0 when its downloads succeeded; the comparison below then checks the
        // content.
        QVERIFY2(wait_until([&] { return leecher.exit_code() == 0; }, 90000),
                 qPrintable(leecher.output()));
        for (const QString& f : kFiles)
            QVERIFY(same_file(path("seed"), path("fetched"), f));
    }

    // The figures of the trackers tab and the Overview say what happened: a tracker that
    // stopped answering is not "Working", the next announce counts down from the tracker's
    // interval, "Downloaded" agrees with the progress when part of the data was on disk, and
    // a torrent that only fetched has uploaded nothing (protocol bytes are no upload).
    void trackerStateAndTotalsMatchWhatHappened() {
        QVERIFY(make_payload(path("seed"), 100 * 1024));
        const QString torrent = path("figures.torrent");
        auto client = make_client();
        // The second tier has nobody listening; it is asked once the first fails.
        const QString dead =
            "http://127.0.0.1:" + QString::number(testing::free_port()) + "/announce";
        // Written out here instead of using make_torrent(), which lists just the one working
        // tracker.
        client->core->create_torrent(s(path("seed/Payload")), s(torrent),
                                     {s(_tracker->announce_url()), s(dead)});
        const std::string hash = s(testing::info_hash_of(torrent));
        QVERIFY(_tracker->allow(s2q(hash)));
        // The first file is on disk already: the check finds it, no peer sent it.
        QVERIFY(QDir().mkpath(path("got/Payload")));
        // QFile::copy does not create folders, so the target folder is made first. alpha.bin is
        // 1536000 of 3596422 bytes, about 0.43 of the whole, which is why progress above 0.2 shows
        // that the check has counted it.
        QVERIFY(QFile::copy(path("seed/") + kFiles[0], path("got/") + kFiles[0]));
        QCOMPARE(client->core->add_torrent_file(s(torrent), s(path("got")), true), hash);
        QVERIFY(wait_until(
            [&] {
                const TorrentDetails d = client->details(hash);
                return d.progress > 0.2 && d.state == "downloading";
            },
            30000));
        client->show(hash, DetailsTab::overview);
        // Builds the Overview lines anew on each call from the last refresh, so show() has to come
        // first. An unknown key gives an empty string, which fails the comparison.
        auto line = [&](const std::string& key) {
            for (const OverviewLine& l :
                 overview_lines(*client->refresher.details(), client->t, "en"))
                if (l.key == key)
                    return l.value;
            return std::string();
        };
        // A copy, so the expected figure comes from the same refresh as the line it is compared
        // with.
        const TorrentDetails found = *client->refresher.details();
        QCOMPARE(line("stat_downloaded"),
                 format_bytes(static_cast<double>(found.total_wanted_done)));
        QCOMPARE(line("stat_uploaded"), format_bytes(0.0));

        TrackersModel& trackers = client->refresher.trackers();
        // Points into the model's own rows, so a result must not be kept across show(); the test
        // looks the row up again each time.
        auto row_of = [&](const QString& url) -> const TrackerRow* {
            for (const TrackerRow& row : trackers.rows())
                if (row.name == s(url))
                    return &row;
            return nullptr;
        };
        // Reads the word the user sees through the model, where row_of() gives the raw status:
        // "ok" is shown as "Working" and "fail" as "Not working".
        auto status_text = [&](const QString& url) {
            for (int r = 0; r < trackers.rowCount(); ++r)
                if (trackers.rows()[static_cast<size_t>(r)].name == s(url))
                    return trackers.index(r, TrackersModel::Status).data().toString();
            return QString();
        };
        auto describe = [&] {
            QStringList out;
            for (const TrackerRow& row : trackers.rows())
                out << s2q(row.name + " " + row.status + " '" + row.message + "' next " +
                           std::to_string(row.next_announce));
            return out.join("; ");
        };
        QVERIFY2(wait_until(
                     [&] {
                         // Each poll refreshes the tab, otherwise the condition would look at the
                         // same old rows until the time ran out.
                         client->show(hash, DetailsTab::trackers);
                         const TrackerRow* ok = row_of(_tracker->announce_url());
                         const TrackerRow* bad = row_of(dead);
                         return ok && bad && ok->status == "ok";
                     },
                     60000, 500),
                 qPrintable(describe()));
        QCOMPARE(status_text(_tracker->announce_url()), QString("Working"));
        QCOMPARE(status_text(dead), QString("Not contacted yet"));
        QVERIFY2(row_of(_tracker->announce_url())->message.empty(), qPrintable(describe()));
        // A few seconds on, the working tracker's next announce is still far off and counts
        // down; it does not sit at 0.
        const long long first = row_of(_tracker->announce_url())->next_announce;
        // Long enough for a countdown in whole seconds to have moved on, so the second value must
        // be strictly smaller.
        QTest::qWait(2500);
        client->show(hash, DetailsTab::trackers);
        const long long later = row_of(_tracker->announce_url())->next_announce;
        QVERIFY2(first > 60 && later > 60 && later < first, qPrintable(describe()));

        testing::Aria2Peer seeder;
        QVERIFY(seeder.seed_listed(*_tracker, torrent, path("seed")));
        client->core->force_reannounce(hash);
        QVERIFY2(wait_until([&] { return client->details(hash).state == "seeding"; }, 90000),
                 qPrintable(seeder.output()));
        // beta.bin was not on disk before, so this one did come from the peer.
        QVERIFY(same_file(path("seed"), path("got"), kFiles[1]));
        // Everything came from a seeder, which takes nothing.
        for (const TorrentStatus& st : client->core->get_status_snapshot()) {
            if (st.info_hash != hash)
                continue;
            QCOMPARE(st.total_uploaded, 0LL);
        }
        client->show(hash, DetailsTab::overview);
        QCOMPARE(line("stat_uploaded"), format_bytes(0.0));
        // With everything fetched, "Downloaded" must equal the full wanted size, including
        // alpha.bin, which no peer sent.
        QCOMPARE(line("stat_downloaded"),
                 format_bytes(static_cast<double>(client->refresher.details()->total_wanted)));

        // The tracker goes away: after the next announce it no longer reads as working, and
        // the second tier is tried and fails too.
        _tracker->stop();
        // Asks at once; waiting for the regular interval would take longer than the test allows.
        client->core->force_reannounce(hash);
        QVERIFY2(wait_until(
                     [&] {
                         client->show(hash, DetailsTab::trackers);
                         const TrackerRow* gone = row_of(_tracker->announce_url());
                         const TrackerRow* bad = row_of(dead);
                         return gone && gone->status == "fail" && !gone->message.empty() && bad &&
                                bad->status == "fail" && !bad->message.empty();
                     },
                     60000, 1000),
                 qPrintable(describe()));
        QCOMPARE(status_text(_tracker->announce_url()), QString("Not working"));
        QCOMPARE(status_text(dead), QString("Not working"));
        client->core->shutdown();
    }

    // Runs the whole test twice, once per engine; both must give the same answers through
    // CoreInterface.
    void trackerRejectionShowsItsReason_data() {
        QTest::addColumn<bool>("worker");
        QTest::newRow("in-process engine") << false;
        QTest::newRow("worker engine") << true;
    }

    // A tracker that refuses every announce: the Trackers tab says why; trackers can be
    // added and removed and announced to at once; a recheck answers through either engine.
    void trackerRejectionShowsItsReason() {
        QFETCH(bool, worker);
        // Atomic because the server's handler counts while the test thread reads. Declared before
        // the server, it also outlives it.
        std::atomic<int> announces{0};
        testing::LocalServer refusing;
        refusing.server.Get("/announce", [&](const httplib::Request&, httplib::Response& res) {
            ++announces;
            // A bencoded dictionary in which each string is preceded by its length: 14 for
            // "failure reason", 19 for "torrent not allowed". Changing the text means changing the
            // number too.
            res.set_content("d14:failure reason19:torrent not allowede", "text/plain");
        });
        refusing.start();
        QVERIFY(make_payload(path("data"), 4 * 1024));
        const QString torrent = path("refused.torrent");

        std::unique_ptr<CoreInterface> engine;
        // The row with the worker needs TALVORO_EXE in the environment, naming the program to
        // start; the other row does without it.
        if (worker)
            engine = std::make_unique<CoreProxy>(*_config,
                                                 qEnvironmentVariable("TALVORO_EXE").toStdString());
        else
            engine = std::make_unique<TorrentCore>(*_config);
        Client client(*_config, path("state"), std::move(engine));
        client.core->create_torrent(s(path("data/Payload")), s(torrent),
                                    {refusing.url("/announce")});
        const std::string hash = s(testing::info_hash_of(torrent));
        // The save path is the payload's own folder, so all data is present and the torrent can
        // reach "seeding" without any peer.
        QCOMPARE(client.core->add_torrent_file(s(torrent), s(path("data")), true), hash);

        TrackersModel& trackers = client.refresher.trackers();
        QVERIFY(wait_until(
            [&] {
                client.show(hash, DetailsTab::trackers);
                return trackers.rowCount() == 1 && trackers.rows()[0].status == "fail";
            },
            30000, 250));
        QCOMPARE(trackers.index(0, TrackersModel::Message).data().toString(),
                 QString("torrent not allowed"));
        QCOMPARE(trackers.index(0, TrackersModel::Status).data().toString(),
                 QString("Not working"));

        const std::string second = _tracker->announce_url().toStdString();
        // with_added() answers with the complete list, old trackers included, and set_trackers()
        // takes that list. The new one gets a tier of its own, 1 after 0.
        client.core->set_trackers(hash, trackers.with_added(second));
        client.show(hash, DetailsTab::trackers);
        QCOMPARE(trackers.rowCount(), 2);
        QCOMPARE(trackers.rows()[1].name, second);
        QCOMPARE(trackers.rows()[1].tier, 1);
        client.core->set_trackers(hash, trackers.with_removed(1));
        client.show(hash, DetailsTab::trackers);
        QCOMPARE(trackers.rowCount(), 1);

        // A forced announce waits for one still in flight, so it is asked for again.
        const int seen = announces.load();
        QVERIFY(wait_until(
            [&] {
                client.core->force_reannounce(hash);
                return announces.load() > seen;
            },
            30000, 3000));

        QVERIFY(wait_until([&] { return client.details(hash).state == "seeding"; }, 30000));
        client.controls.force_recheck(hash);
        QVERIFY(wait_until([&] { return client.details(hash).state == "seeding"; }, 30000));
        // The other tabs' answers come through either engine too.
        client.show(hash, DetailsTab::pieces);
        const PiecesSummary& pieces = client.refresher.pieces();
        QCOMPARE(pieces.num_pieces, client.details(hash).num_pieces);
        QCOMPARE(pieces.have, pieces.num_pieces);
        QCOMPARE(pieces.min_availability, -1);  // a seed needs nobody's copies
        client.show(hash, DetailsTab::files);
        // No choice was made for this torrent, so all three files keep the default priority of 4.
        QCOMPARE(client.refresher.files().priorities(), (std::vector<int>{4, 4, 4}));
        // Row 0 at the top level is the "Payload" folder, so this is the progress of all files
        // together.
        const QModelIndex top = client.refresher.files().index(0, FilesModel::Progress);
        QCOMPARE(top.data(FilesModel::ValueRole).toDouble(), 1.0);
        client.show(hash, DetailsTab::overview);
        QVERIFY(client.refresher.details());
        QCOMPARE(client.refresher.details()->info_hash, hash);
        QVERIFY(client.refresher.magnet().find(hash) != std::string::npos);
        client.core->shutdown();
    }
};

TALVORO_TEST_MAIN(DetailsInteropTest)
#include "test_details_interop.moc"
