// The bulk restore at start against real libtorrent sessions: in-process, through the
// worker, and through a worker that lacks the bulk commands.

#include <QtTest>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "core/config.h"
#include "engine/core_proxy.h"
#include "engine/restore_data.h"
#include "engine/torrent_core.h"
#include "engine_test_config.h"
#include "support/engine_status.h"
#include "support/interop.h"
#include "support/test_home.h"

using namespace talvoro;
using talvoro::testing::status_of;
namespace fs = std::filesystem;

namespace {

std::string s(const QString& text) {
    return text.toStdString();
}

}  // namespace

// Qt Test pairs each test slot with the slot of the same name ending in _data and runs it once per
// row, so a QFETCH must match its column in name and type. The first test tries data_lies_in on
// plain files with no session. The second takes torrents through a whole restart: one session
// seeds them and is shut down, then another engine gets them back in a single restore_torrents
// call.
class TestBulkRestore : public QObject {
    Q_OBJECT

private slots:
    void data_in_folder_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("broken");   // the file made wrong; -1 none
        QTest::addColumn<QString>("how");  // "missing" or "short"
        QTest::addColumn<bool>("lies_in");
        QTest::newRow("all there") << 3 << -1 << "" << true;
        QTest::newRow("one missing") << 3 << 1 << "missing" << false;
        QTest::newRow("one short") << 3 << 2 << "short" << false;
        // The long rows put the single bad file at the front, in the middle and at the end, so a
        // check that looked only at the first few entries would pass the short rows and fail here.
        QTest::newRow("many, the last missing") << 250 << 249 << "missing" << false;
        QTest::newRow("many, the middle one short") << 250 << 125 << "short" << false;
        QTest::newRow("many, the first missing") << 250 << 0 << "missing" << false;
    }

    void data_in_folder() {
        QFETCH(int, files);
        QFETCH(int, broken);
        QFETCH(QString, how);
        QFETCH(bool, lies_in);
        // The row's tag is part of the path, so a file written for one row cannot stand in for a
        // file that another row leaves out.
        const fs::path folder =
            fs::path(s(testing::test_workdir())) / "lies_in" / QTest::currentDataTag();
        std::vector<FileEntry> entries;
        for (int i = 0; i < files; ++i) {
            const std::string name = "T/" + std::to_string(i) + ".bin";
            entries.push_back({i, name, 10});
            // The entry was listed above before this skip, so data_lies_in is still told about a
            // file that was never written.
            if (i == broken && how == "missing")
                continue;
            fs::create_directories((folder / name).parent_path());
            // The broken file gets 9 bytes against the 10 listed for it. The stream is a
            // temporary, so it is closed, and its bytes written out, by the end of the statement.
            std::ofstream(folder / name) << std::string(i == broken ? 9 : 10, 'x');
        }
        // This file is never created, yet the "all there" row expects true. With three files there
        // are four entries, and the fourth must not count as missing.
        entries.push_back({files, "T/empty.bin", 0});  // no data, never looked for
        QCOMPARE(data_lies_in(folder.string(), entries.size(),
                              [&](std::size_t i) { return entries[i]; }),
                 lies_in);
    }

    void restores_in_bulk_data() {
        QTest::addColumn<QString>("engine");
        QTest::addColumn<int>("salt");  // other bytes, so other torrents, for every row
        QTest::newRow("in-process") << "in-process" << 1;
        QTest::newRow("worker") << "worker" << 2;
        QTest::newRow("worker without the bulk commands") << "old worker" << 3;
    }

    void restores_in_bulk() {
        QFETCH(QString, engine);
        QFETCH(int, salt);
        const QString root = testing::test_workdir() + "/" + engine;
        const QString data = root + "/data";
        // Both sessions of a row are built from this one config, so they share the listen port and
        // the download folder. The first session therefore has to be gone before the second engine
        // starts, which is why it lives in a block of its own.
        Config config(testing::loopback_config(data));

        // A first session seeds every torrent and leaves its resume data behind.
        const QStringList names{"plain", "paused", "stopped", "choices", "moved", "running"};
        std::map<QString, std::string> hash;
        std::map<QString, QString> torrent;
        {
            TorrentCore first(config);
            for (const QString& name : names) {
                const QString source = data + "/" + name;
                // The last argument differs per file and per row: row 2 uses 20 and 21, and 25 for
                // the later change, so no value is used again in another row.
                QVERIFY(testing::write_payload(source + "/a.bin", 40000, 10 * salt));
                QVERIFY(testing::write_payload(source + "/b.bin", 30000, 10 * salt + 1));
                torrent[name] = root + "/" + name + ".torrent";
                first.create_torrent(s(source), s(torrent[name]));
                hash[name] = first.add_torrent_file(s(torrent[name]), s(data), true);
            }
            // The resume data has to describe complete torrents, so nothing is saved until every
            // one of them reports as a seed.
            QVERIFY(testing::wait_until(
                [&] {
                    for (const QString& name : names) {
                        auto status = status_of(first, hash[name]);
                        if (!status || !status->is_seed)
                            return false;
                    }
                    return true;
                },
                60000));
            first.save_resume_data_all();
            // Settling comes between the request and the shutdown, so the resume data is dealt
            // with while the session is still up. The restore below relies on finding it.
            first._settle_resume();
            first.shutdown();
        }
        // Same size, other bytes: only a torrent added with a check would notice.
        QVERIFY(testing::write_payload(data + "/plain/a.bin", 40000, 10 * salt + 5));
        // The request for this torrent still names the old folder as its save path, so its resume
        // data speaks of files that are no longer there.
        fs::rename(s(data + "/moved"), s(root + "/moved"));
        const QString broken = root + "/broken.torrent";
        std::ofstream(s(broken)) << "not bencoded";

        std::unique_ptr<CoreInterface> core;
        if (engine == "in-process") {
            core = std::make_unique<TorrentCore>(config);
        } else {
            // The worker takes over the environment it is started with, so the variable must be
            // set before the proxy is built. It is cleared right after, so that no process started
            // later gets it too.
            if (engine == "old worker")
                qputenv("TEST_NO_CHANGES", "1");
            core = std::make_unique<CoreProxy>(config, TEST_WORKER_HELPER);
            qunsetenv("TEST_NO_CHANGES");
        }
        // Already running and held: the restore must leave it so.
        QCOMPARE(core->add_torrent_file(s(torrent["running"]), s(data)), hash["running"]);
        // The request for this torrent asks for no hold, so the paused state checked at the end
        // can only come from this call.
        core->pause_torrent(hash["running"]);

        // The name doubles as the key by which the answers are told apart. "broken" has no entry
        // in the torrent map, so the count check sends it to the unreadable file instead of
        // inserting an empty path.
        auto request = [&](const QString& name, RestoreRequest::Hold hold) {
            RestoreRequest r;
            r.key = s(name);
            r.source = s(torrent.count(name) ? torrent[name] : broken);
            r.save_path = s(data);
            r.trust_resume_here = true;
            r.hold = hold;
            return r;
        };
        std::vector<RestoreRequest> requests{
            request("plain", RestoreRequest::Hold::none),
            request("paused", RestoreRequest::Hold::paused),
            request("stopped", RestoreRequest::Hold::stopped),
            request("choices", RestoreRequest::Hold::none),
            request("moved", RestoreRequest::Hold::none),
            request("broken", RestoreRequest::Hold::none),
            request("running", RestoreRequest::Hold::none),
        };
        // These indexes follow the order of the list above: 2 is "stopped" and 3 is "choices". A
        // request put in before them would shift the settings to another torrent.
        requests[2].dl_limit_kb = 30;
        requests[2].ul_limit_kb = 40;
        requests[3].sequential = true;
        requests[3].file_priorities = {4, 0};
        core->restore_torrents(requests);

        std::map<std::string, RestoreResult> answers;
        int answered = 0;  // each request once
        // Answers may come spread over several polls, so they are collected until there are
        // enough. Using "at least" ends the wait on a surplus answer too, and the exact comparison
        // below then reports it.
        QVERIFY(testing::wait_until(
            [&] {
                for (RestoreResult& answer : core->take_restore_results()) {
                    ++answered;
                    // emplace keeps the first answer for a key while the counter goes up for each
                    // one. Seven answers with one key repeated would leave six entries, so the two
                    // comparisons below only hold together if every request was answered once.
                    answers.emplace(answer.key, answer);
                }
                return answered >= int(requests.size());
            },
            30000, 50));
        QCOMPARE(answered, int(requests.size()));
        QCOMPARE(answers.size(), requests.size());
        using Outcome = RestoreResult::Outcome;
        // "running" was in the session before the restore and still has to be answered as added,
        // with the hash it already had.
        for (const QString name : {"plain", "paused", "stopped", "choices", "running"}) {
            QCOMPARE(int(answers[s(name)].outcome), int(Outcome::added));
            QCOMPARE(answers[s(name)].info_hash, hash[name]);
        }
        QCOMPARE(int(answers["moved"].outcome), int(Outcome::data_elsewhere));
        QCOMPARE(int(answers["broken"].outcome), int(Outcome::refused));
        QVERIFY(!answers["broken"].error.empty());

        // Seeding from the resume data: the changed bytes went unchecked.
        QVERIFY(testing::wait_until(
            [&] {
                auto plain = status_of(*core, hash["plain"]);
                return plain && plain->is_seed && !plain->checking && plain->progress == 1.0;
            },
            30000));
        // An answer of data_elsewhere must also mean that the torrent was not added to the
        // session.
        QVERIFY(!status_of(*core, hash["moved"]));
        for (const QString name : {"paused", "stopped", "running"})
            QVERIFY2(status_of(*core, hash[name]).value_or(TorrentStatus{}).paused,
                     qPrintable(name));
        QVERIFY(!status_of(*core, hash["choices"])->paused);

        const auto stopped = core->get_torrent_details(hash["stopped"]);
        QVERIFY(stopped);
        // The requests give limits in units of 1024 bytes and the details give bytes, so 30 reads
        // back as 30720 and 40 as 40960.
        QCOMPARE(stopped->download_limit, 30 * 1024);
        QCOMPARE(stopped->upload_limit, 40 * 1024);
        const auto choices = core->get_torrent_details(hash["choices"]);
        QVERIFY(choices && choices->sequential);
        const std::vector<FileState> files = core->get_file_states(hash["choices"]);
        QCOMPARE(files.size(), size_t(2));
        QCOMPARE(files[0].priority, 4);
        QCOMPARE(files[1].priority, 0);
        const std::vector<FileEntry> listed = core->get_files(hash["plain"]);
        QCOMPARE(listed.size(), size_t(2));
        // The sizes are summed, 40000 plus 30000, so this does not depend on the order in which
        // the files are listed.
        QCOMPARE(listed[0].size + listed[1].size, 70000LL);
        // What came back from its resume file has nothing to save; the torrent this
        // session added and paused itself has.
        if (auto* in_process = dynamic_cast<TorrentCore*>(core.get())) {
            // The cast yields null for the proxy, so only the in-process row gets here. The one
            // torrent counted is "running".
            in_process->save_resume_data_all();
            QCOMPARE(in_process->_settle_resume().first, 1);
        }
        core->shutdown();
    }
};

TALVORO_CORE_TEST_MAIN(TestBulkRestore)
#include "test_bulk_restore.moc"
