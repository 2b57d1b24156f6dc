/*
 * Checks the logic behind the torrent table: the order of the rows, which downloads the queue
 * pauses or resumes, and the values and notices an update gives. Sorting, planning and updating
 * are separate calls that share one TorrentTableMemory, so what one call leaves there (choices,
 * queue marks, samples, cached answers) decides what the next one does. Tests of shown values go
 * through Pass, which sorts and then updates under a moving clock; queue tests call
 * plan_download_queue directly on a list in the wanted order. Time is a plain number handed in,
 * and the outside world enters through TableHooks, so no test waits or needs an engine.
 */
#include <QtTest>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "client/torrent_table_logic.h"
#include "core/config.h"
#include "support/test_core.h"
#include "support/test_home.h"

using namespace talvoro;
using talvoro::testing::hash_for;
using talvoro::testing::make_status;

namespace {

std::vector<std::string> names_of(const std::vector<TorrentStatus>& statuses) {
    std::vector<std::string> out;
    for (const auto& s : statuses)
        out.push_back(s.name);
    return out;
}

// Gives info hashes in the order of the plan, for one direction only: resume true picks the
// torrents started, false those paused. Compare the result with hashes(), not with plain names.
std::vector<std::string> names_of(const std::vector<QueueCall>& calls, bool resume) {
    std::vector<std::string> out;
    for (const auto& c : calls)
        if (c.resume == resume)
            out.push_back(c.info_hash);
    return out;
}

// Works because make_status gives a torrent the hash that hash_for makes from its name. A test
// that sets info_hash itself has to compare with that value instead.
std::vector<std::string> hashes(std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* n : names)
        out.push_back(hash_for(n));
    return out;
}

// One sort, queue and table update, as a refresh pass runs them.
struct Pass {
    // Lives across runs, so a second run sees the progress, samples and marks of the first. Tests
    // that need a "before" run once just to fill it.
    TorrentTableMemory memory;
    TableHooks hooks;
    std::vector<RowData> rows;
    std::vector<std::string> notified;
    double now = 1000.0;

    // The hook holds this object's address, so a Pass must stay where it was built: in a copy, the
    // hook would still write to the first object's list.
    Pass() {
        hooks.notify_complete = [this](const std::string& name) { notified.push_back(name); };
    }
    // Moves the clock first, so the first run happens at 1001 with the default step. The same rows
    // go in again each time, which lets update_table tell a rebuild from an update in place.
    TablePass run(const std::vector<TorrentStatus>& statuses, double step = 1.0) {
        now += step;
        auto sorted = sort_statuses(statuses, memory, hooks);
        TablePass pass = update_table(memory, sorted, now, hooks, rows);
        // The next run measures its elapsed time from this stamp. Without it the uploaded total
        // could not grow by rate times time.
        memory.last_stat_ts = pass.ts;
        return pass;
    }
    // Null when no row has the name. The pointer goes into rows, so take it anew after each run.
    const RowData* row(const std::string& name) const {
        for (const auto& r : rows)
            if (r.name == name)
                return &r;
        return nullptr;
    }
};

}  // namespace

class TorrentTableLogicTest : public QObject {
    Q_OBJECT
private slots:
    // A torrent stopped by a file error shows the error state with the engine's text, and
    // the user is told once per error.
    void file_error_shows_on_the_row_and_is_told_once() {
        Pass p;
        std::vector<std::pair<std::string, std::string>> told;
        p.hooks.notify_error = [&](const std::string& name, const std::string& error) {
            told.emplace_back(name, error);
        };
        TorrentStatus st = testing::make_status("broken", 0.3);
        st.paused = true;
        st.error = "Not a directory (file_open): /data/broken/a.bin";
        p.run({st});
        // Same error, second pass: the row keeps showing it, but the count below must stay at one.
        p.run({st});
        QCOMPARE(p.row("broken")->state, RowState::error);
        QCOMPARE(p.row("broken")->error, st.error);
        QCOMPARE(told.size(), std::size_t(1));
        QCOMPARE(told[0].first, std::string("broken"));
        QCOMPARE(told[0].second, st.error);

        TorrentStatus fixed = st;
        fixed.error.clear();
        fixed.paused = false;
        p.run({fixed});
        QCOMPARE(p.row("broken")->state, RowState::downloading);
        // The pass without an error ended the first report, so the very same text counts as a new
        // error and is told again.
        p.run({st});
        QCOMPARE(told.size(), std::size_t(2));
    }

    // Where two rules fit, the rows show which wins: a pause beats a running check (2, not 5), a
    // stop beats being complete (3, not 1), and a removal beats a check (4, not 5). A check in
    // turn beats being complete (5, not 1).
    void sort_rank_data() {
        QTest::addColumn<QString>("mark");
        QTest::addColumn<double>("progress");
        QTest::addColumn<bool>("seed");
        QTest::addColumn<bool>("checking");
        QTest::addColumn<int>("rank");
        QTest::newRow("downloading") << "" << 0.4 << false << false << 0;
        QTest::newRow("complete") << "" << 1.0 << false << false << 1;
        QTest::newRow("seed below 100%") << "" << 0.9 << true << false << 1;
        QTest::newRow("user paused") << "paused_user" << 0.4 << false << false << 2;
        QTest::newRow("queue paused") << "paused_queue" << 0.4 << false << false << 2;
        QTest::newRow("paused while checking") << "paused_user" << 0.4 << false << true << 2;
        QTest::newRow("stopped") << "stopped_user" << 1.0 << true << false << 3;
        QTest::newRow("removed") << "removed" << 0.4 << false << true << 4;
        QTest::newRow("checking complete") << "" << 1.0 << true << true << 5;
    }
    void sort_rank() {
        QFETCH(QString, mark);
        QFETCH(double, progress);
        QFETCH(bool, seed);
        QFETCH(bool, checking);
        QFETCH(int, rank);
        TorrentTableMemory m;
        TorrentStatus s = make_status("x", progress);
        s.is_seed = seed;
        s.checking = checking;
        // Each mark lives in a different part of the memory: the user's choices, the queue or the
        // removals. The status itself says nothing of them.
        if (mark == "paused_user")
            m.choices.pause(s.info_hash);
        if (mark == "paused_queue")
            m.queue.mark(s.info_hash);
        if (mark == "stopped_user")
            m.choices.stop(s.info_hash);
        if (mark == "removed")
            m.removed.mark(s.info_hash, 0);
        // The namespace is needed: inside this class the plain name means the test slot, which
        // hides the function under test.
        QCOMPARE(talvoro::sort_rank(s, m), rank);
    }

    void sort_by_rank_then_name_case_blind_and_stable() {
        TorrentTableMemory m;
        TableHooks hooks;
        auto done = make_status("aaa", 1.0);
        auto beta = make_status("beta");
        auto alpha = make_status("Alpha");
        auto zeta_ru = make_status("Яблоко");
        auto a_ru = make_status("арбуз");
        auto twin1 = make_status("twin");
        auto twin2 = make_status("TWIN");
        twin2.info_hash = hash_for("twin2");
        // The order of the input matters: twin1 stands before twin2, and as their names are equal
        // without case, only a stable sort keeps them so. "aaa" would come first by name but is
        // complete, so rank 1 sends it to the end. The Cyrillic pair needs folding beyond ASCII,
        // since by code points the capital "Я" would come before the small "а".
        auto sorted = sort_statuses({done, zeta_ru, beta, twin1, alpha, twin2, a_ru}, m, hooks);
        QCOMPARE(names_of(sorted), (std::vector<std::string>{"Alpha", "beta", "twin", "TWIN",
                                                             "арбуз", "Яблоко", "aaa"}));
        // The display name decides, the engine's name stands in when there is none.
        hooks.display_name = [](const std::string& name, const std::string&) {
            return name == "beta" ? std::string("0 first") : std::string();
        };
        sorted = sort_statuses({alpha, beta}, m, hooks);
        // "beta" sorted as "0 first", yet the status keeps the engine's name, which is what
        // names_of reads.
        QCOMPARE(names_of(sorted), (std::vector<std::string>{"beta", "Alpha"}));
    }

    void names_sort_by_the_numbers_they_carry() {
        // In the order people read them; each line sorts before the next.
        const std::vector<std::string> ordered = {
            "episode",
            "Episode 1",
            "episode 002",
            "episode 9 extra",
            "Episode 10",
            "episode 100",
            "episode 999999999",
            "episode 1000000000",
            "episode 12345678901234567890",
            "episode a",
            "v1.2.9",
            "v1.2.10",
            "v1.10",
            "Эпизод 2",
            "эпизод 11",
        };
        // Comparing neighbours is enough, as the order carries over from pair to pair. The test is
        // strict, so two keys that came out equal would fail too.
        for (size_t i = 0; i + 1 < ordered.size(); ++i)
            QVERIFY2(name_sort_key(ordered[i]) < name_sort_key(ordered[i + 1]),
                     (ordered[i] + " / " + ordered[i + 1]).c_str());
        // Leading zeros and case leave no trace in the key, so these two are ties, and a stable
        // sort keeps them in the order they came.
        QCOMPARE(name_sort_key("file 007"), name_sort_key("File 7"));
        // The default order reads the same keys.
        TorrentTableMemory m;
        std::vector<TorrentStatus> statuses;
        // Fed backwards, so a sort that left its input alone could not pass.
        for (auto it = ordered.rbegin(); it != ordered.rend(); ++it)
            statuses.push_back(make_status(*it));
        QCOMPARE(names_of(sort_statuses(statuses, m, {})), ordered);
    }

    // A number below zero becomes 0, which makes everything wait, while a value that can't be read
    // as a number gives the default of 3. Text holding a number counts as that number.
    void queue_limit_from_config_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<int>("limit");
        QTest::newRow("missing") << "{}" << 3;
        QTest::newRow("five") << R"({"queue":{"max_active":5}})" << 5;
        QTest::newRow("zero") << R"({"queue":{"max_active":0}})" << 0;
        QTest::newRow("negative") << R"({"queue":{"max_active":-2}})" << 0;
        QTest::newRow("text number") << R"({"queue":{"max_active":"4"}})" << 4;
        QTest::newRow("unreadable") << R"({"queue":{"max_active":"lots"}})" << 3;
        QTest::newRow("null") << R"({"queue":{"max_active":null}})" << 3;
        QTest::newRow("queue not an object") << R"({"queue":7})" << 3;
    }
    void queue_limit_from_config() {
        QFETCH(QString, json);
        QFETCH(int, limit);
        // The parse result is used without a test for failure, so each row's text must be valid
        // JSON.
        Config config(*parse_json(json.toStdString()));
        QCOMPARE(queue_limit(config), limit);
    }

    void queue_limit_three_with_five_downloads() {
        TorrentTableMemory m;
        TableHooks hooks;
        std::vector<TorrentStatus> all = {make_status("e"), make_status("d"), make_status("c"),
                                          make_status("b"), make_status("a")};
        auto sorted = sort_statuses(all, m, hooks);
        // Sorted, the list is a, b, c, d, e. The first three take the places, and d and e are
        // paused and marked in the queue.
        auto calls = plan_download_queue(sorted, 3, m, 0.0);
        QCOMPARE(names_of(calls, false), hashes({"d", "e"}));
        QVERIFY(names_of(calls, true).empty());
        // A second pass with nothing changed makes no engine call.
        sorted = sort_statuses(all, m, hooks);
        // d and e carry the queue's mark by now, so the plan knows they are paused already.
        // Without that memory every refresh would pause them again.
        QVERIFY(plan_download_queue(sorted, 3, m, 0.0).empty());
        // "b" finishes: the first waiting torrent by name takes its place in the same pass.
        all[3].progress = 1.0;
        // Index 3 is "b". Finished, it gives up its place, leaving a and c, so d moves up and only
        // e keeps its mark.
        sorted = sort_statuses(all, m, hooks);
        calls = plan_download_queue(sorted, 3, m, 0.0);
        QCOMPARE(calls, (std::vector<QueueCall>{{true, hash_for("d")}}));
        QCOMPARE(m.queue.size(), size_t(1));
        QVERIFY(m.queue.marked(hash_for("e")));
    }

    void queue_limit_zero_makes_everything_wait() {
        TorrentTableMemory m;
        std::vector<TorrentStatus> all = {make_status("a"), make_status("b"),
                                          make_status("done", 1.0)};
        // With no places at all the finished torrent still runs: the limit is for downloads only.
        auto calls = plan_download_queue(all, 0, m, 0.0);
        QCOMPARE(names_of(calls, false), hashes({"a", "b"}));
    }

    void new_torrent_sorting_first_takes_the_last_place() {
        TorrentTableMemory m;
        TableHooks hooks;
        std::vector<TorrentStatus> all = {make_status("Gamma"), make_status("Beta")};
        QVERIFY(plan_download_queue(sort_statuses(all, m, hooks), 2, m, 0.0).empty());
        all.push_back(make_status("Alpha"));
        auto sorted = sort_statuses(all, m, hooks);
        // All three are running at this point. Alpha and Beta fill the two places by order, so
        // Gamma, though it ran first, is the one to wait; Alpha needs no call because it was never
        // paused.
        auto calls = plan_download_queue(sorted, 2, m, 0.0);
        QCOMPARE(calls, (std::vector<QueueCall>{{false, hash_for("Gamma")}}));
        // Gamma now ranks as paused (2) and was last by name anyway, so the pause does not move
        // it. Its place in the order must not hand it back its slot.
        sorted = sort_statuses(all, m, hooks);
        QCOMPARE(names_of(sorted), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    }

    void finished_and_user_choices_are_left_alone() {
        TorrentTableMemory m;
        auto paused = make_status("paused");
        auto stopped = make_status("stopped");
        auto removed = make_status("removed");
        auto seed = make_status("seed", 0.7);
        seed.is_seed = true;
        m.choices.pause(paused.info_hash);
        m.choices.stop(stopped.info_hash);
        m.removed.mark(removed.info_hash, 5);
        // A queue mark left from before the user paused it is forgotten without a call.
        m.queue.mark(paused.info_hash);
        // A mark whose torrent is not in the list at all. It has to go as well, or the size
        // checked below would stay at one.
        m.queue.mark(hash_for("gone"));
        // The limit of 0 makes this strict: any torrent here that counted as a download would get
        // a pause call.
        auto calls = plan_download_queue({make_status("done", 1.0), seed, paused, stopped, removed},
                                         0, m, 0.0);
        QVERIFY(calls.empty());
        QCOMPARE(m.queue.size(), size_t(0));
    }

    // A torrent that waited in the queue and then finished (its check found all the data)
    // is resumed, so that it seeds; one the user paused meanwhile stays paused.
    void a_waiting_torrent_that_finished_is_resumed() {
        TorrentTableMemory m;
        auto found = make_status("found", 1.0);
        auto held = make_status("held", 1.0);
        m.queue.mark(found.info_hash);
        m.queue.mark(held.info_hash);
        m.choices.pause(held.info_hash);
        // The limit is 0, so the resume can't come from a free place: a finished torrent needs
        // none. The held one loses its mark without a call, because the user's pause stands above
        // the queue.
        const auto calls = plan_download_queue({found, held}, 0, m, 0.0);
        QCOMPARE(calls, (std::vector<QueueCall>{{true, found.info_hash}}));
        QCOMPARE(m.queue.size(), size_t(0));
        // With both marks gone the resume is not sent a second time.
        QVERIFY(plan_download_queue({found, held}, 0, m, 0.0).empty());
    }

    // A check is not paused for a place and takes none: paused, it would never end. One
    // the queue holds already (a paused torrent shows as checking) waits as before.
    void checking_torrents_are_not_paused() {
        TorrentTableMemory m;
        auto checking = make_status("check");
        checking.checking = true;
        auto waiting = make_status("waiting");
        waiting.checking = true;
        m.queue.mark(waiting.info_hash);
        // "a" has the only place. The running check is neither paused nor counted, and the torrent
        // already marked stays marked although it shows as checking.
        QVERIFY(plan_download_queue({make_status("a"), checking, waiting}, 1, m, 0.0).empty());
        QVERIFY(m.queue.marked(waiting.info_hash));
        // "a" is complete and frees the place. If the running check took it, the waiting torrent
        // would get no call.
        const auto calls =
            plan_download_queue({make_status("a", 1.0), checking, waiting}, 1, m, 0.0);
        QCOMPARE(calls, (std::vector<QueueCall>{{true, waiting.info_hash}}));
    }

    // With two places: "a" and "b" fetch nothing for the span and leave their places to
    // "c" and "d"; when "a" moves again it counts again, and the last in order waits.
    void stalled_downloads_leave_their_place() {
        TorrentTableMemory m;
        m.stalls.set_span(60.0);
        std::vector<TorrentStatus> all = {make_status("a"), make_status("b"), make_status("c"),
                                          make_status("d")};
        // "a" and "b" start here, so their spans run from 0 to 60. The paused ones have no span
        // running.
        QCOMPARE(names_of(plan_download_queue(all, 2, m, 0.0), false), hashes({"c", "d"}));
        // The return value says whether any torrent's standing changed, which is the sign that a
        // new plan is worth making.
        QVERIFY(!m.stalls.advance(59.0));
        // A report of zero speed is no movement: it changes nothing and does not start the span
        // again, or "b" would not be stalled at 60.
        QVERIFY(m.stalls.observe(hash_for("b"), 0, 59.5) == false);
        QVERIFY(m.stalls.advance(60.0));
        auto calls = plan_download_queue(all, 2, m, 60.0);
        // Stalled torrents are not paused. They go on running beside the two resumed ones, so four
        // run with a limit of two.
        QCOMPARE(names_of(calls, true), hashes({"c", "d"}));
        QVERIFY(names_of(calls, false).empty());
        QVERIFY(plan_download_queue(all, 2, m, 61.0).empty());

        // Moving below the rate changes nothing; above it, "a" counts again.
        QVERIFY(!m.stalls.observe(hash_for("a"), StalledDownloads::kMovingRate - 1, 70.0));
        // The rate itself already counts as moving; one less, as above, does not.
        QVERIFY(m.stalls.observe(hash_for("a"), StalledDownloads::kMovingRate, 71.0));
        // The counted ones are now a, c and d, while "b" is still stalled. Two places go to a and
        // c by order, so d waits.
        calls = plan_download_queue(all, 2, m, 71.0);
        QCOMPARE(calls, (std::vector<QueueCall>{{false, hash_for("d")}}));
        // "c" started at 60 and fetched nothing since: its span ends at 120, "a"'s at 131.
        QVERIFY(m.stalls.advance(120.0));
        QVERIFY(m.stalls.stalled(hash_for("c")));
        QVERIFY(!m.stalls.stalled(hash_for("a")));
        // "a" alone counts now, so one place is free again and d gets it.
        QCOMPARE(plan_download_queue(all, 2, m, 120.0),
                 (std::vector<QueueCall>{{true, hash_for("d")}}));
    }

    // The queue is checked by how many torrents wait in the end. With the rule off and one place,
    // two of three wait. With a span of 60, all three are stalled by 100, so none takes the place
    // and none is paused. A limit of 0 pauses even the stalled.
    void stall_rule_edges_data() {
        QTest::addColumn<double>("span");
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("waiting");  // after the span, of three downloads
        QTest::newRow("span 0: the rule is off") << 0.0 << 1 << 2;
        QTest::newRow("limit 0: everything waits, stalled or not") << 60.0 << 0 << 3;
        QTest::newRow("limit 1: two stalled make room for the third") << 60.0 << 1 << 0;
    }

    void stall_rule_edges() {
        QFETCH(double, span);
        QFETCH(int, limit);
        QFETCH(int, waiting);
        TorrentTableMemory m;
        m.stalls.set_span(span);
        std::vector<TorrentStatus> all = {make_status("a"), make_status("b"), make_status("c")};
        // Nine places for three torrents, so all of them start and their spans begin at 0. By 100
        // a span of 60 is well over.
        plan_download_queue(all, 9, m, 0.0);  // all three run for the span
        m.stalls.advance(100.0);
        plan_download_queue(all, limit, m, 100.0);
        // A second round, so that the count is read after the queue has had a chance to undo its
        // first answer.
        m.stalls.advance(200.0);
        plan_download_queue(all, limit, m, 200.0);
        QCOMPARE(static_cast<int>(m.queue.size()), waiting);
    }

    // The places a plan leaves free go to torrents added before the next plan; before the
    // first plan nothing is known and every torrent starts.
    void added_torrents_take_the_free_places() {
        TorrentTableMemory m;
        QVERIFY(m.queue.take_place());
        // One download in three places leaves two free. Each take_place uses one up, so the third
        // call is refused.
        plan_download_queue({make_status("a")}, 3, m, 0.0);
        QVERIFY(m.queue.take_place());
        QVERIFY(m.queue.take_place());
        QVERIFY(!m.queue.take_place());
        // A new plan replaces the count of free places. With a limit of 0 there are none to take.
        plan_download_queue({make_status("a"), make_status("b")}, 0, m, 0.0);
        QVERIFY(!m.queue.take_place());
    }

    // Zero is a real setting that turns the rule off, so it must not be mistaken for a missing
    // value, which gives 60. Text that is no number gives 60 too.
    void queue_stall_span_from_config_data() {
        QTest::addColumn<QString>("json");
        QTest::addColumn<double>("span");
        QTest::newRow("missing") << "{}" << 60.0;
        QTest::newRow("set") << R"({"queue": {"stalled_after_seconds": 300}})" << 300.0;
        QTest::newRow("off") << R"({"queue": {"stalled_after_seconds": 0}})" << 0.0;
        QTest::newRow("text") << R"({"queue": {"stalled_after_seconds": "x"}})" << 60.0;
    }

    void queue_stall_span_from_config() {
        QFETCH(QString, json);
        QFETCH(double, span);
        Config config(*parse_json(json.toStdString()));
        QCOMPARE(queue_stall_span(config), span);
    }

    void completion_reported_once_when_downloaded() {
        Pass p;
        // Notices are held back unless this is cleared; completion_held_back_goes_to_pending shows
        // the other side.
        p.memory.suppress_complete_notifications = false;
        auto s = make_status("movie", 0.9);
        // This pass records the torrent as unfinished. The notice depends on having seen it so,
        // then complete.
        p.run({s});
        QVERIFY(p.notified.empty());
        s.progress = 1.0;
        s.is_seed = true;
        p.run({s});
        p.run({s});
        QCOMPARE(p.notified, (std::vector<std::string>{"movie"}));
    }

    void no_completion_for_checked_data_or_complete_at_start() {
        Pass p;
        p.memory.suppress_complete_notifications = false;
        auto checked = make_status("checked", 0.0);
        checked.checking = true;
        // Already complete when first seen, so there is no earlier unfinished state and nothing to
        // report.
        auto ready = make_status("ready", 1.0);
        p.run({checked, ready});
        checked.progress = 0.6;
        p.run({checked, ready});
        // The check ends and the torrent is whole in the same pass. The memory still knows it was
        // checking, and that is what keeps this from being reported.
        checked.checking = false;
        checked.progress = 1.0;
        p.run({checked, ready});
        p.run({checked, ready});
        QVERIFY(p.notified.empty());
        // The note that it was checking must not outlive the check, or a later real download would
        // go unreported.
        QVERIFY(!p.memory.checking_hashes.count(checked.info_hash));
    }

    // The engine's own states, as after a restart with a recheck: the check flag is not set
    // for every checking state, and the data may be found whole between two passes.
    void data_found_by_a_check_is_neither_speed_nor_a_download() {
        Pass p;
        p.memory.suppress_complete_notifications = false;
        // Large on purpose: the jump from 0.4 to 1.0 below is 60,000,000 bytes in one second,
        // which could not be overlooked if it were counted as speed.
        auto s = make_status("rechecked", 0.0, 100000000);
        // Only the state text tells of the check here; the checking flag stays false throughout.
        s.state = "checking_resume_data";
        p.run({s});
        s.state = "checking_files";
        s.progress = 0.4;
        p.run({s});
        s.state = "seeding";
        s.progress = 1.0;
        s.is_seed = true;
        // The critical pass: the state is no longer a checking one, but the progress made since
        // the last pass still came from the check.
        const TablePass pass = p.run({s});
        QCOMPARE(p.rows[0].down, 0LL);
        QCOMPARE(pass.down_total, 0.0);
        p.run({s});
        QVERIFY(p.notified.empty());

        // Part found, the rest fetched: that completion is a download.
        auto partial = make_status("partial", 0.0, 1000);
        partial.state = "checking_files";
        p.run({s, partial});
        partial.state = "downloading";
        // These 500 of 1,000 bytes were found on disk, so the speed stays 0. The later step to 1.0
        // happens outside a check and does count as a download.
        partial.progress = 0.5;
        p.run({s, partial});
        QCOMPARE(p.row("partial")->down, 0LL);
        partial.progress = 1.0;
        partial.state = "seeding";
        p.run({s, partial});
        QCOMPARE(p.notified, (std::vector<std::string>{"partial"}));
    }

    void completion_held_back_goes_to_pending() {
        Pass p;
        auto s = make_status("held", 0.5);
        p.run({s});
        s.progress = 1.0;
        p.run({s});
        QVERIFY(p.notified.empty());
        // Held by info hash, not by the name that the notice itself uses.
        QCOMPARE(p.memory.pending_complete_notifications, (std::set<std::string>{s.info_hash}));
    }

    void rates_estimated_from_progress_and_upload_totals() {
        Pass p;
        auto s = make_status("est", 0.10, 1000000);
        s.total_uploaded = 1000;
        p.run({s});
        s.progress = 0.30;         // 200,000 bytes more in 2 s
        s.total_uploaded = 41000;  // 40,000 bytes more in 2 s
        s.upload_rate = 5000;
        p.run({s}, 2.0);
        // From 10% to 30% of 1,000,000 bytes is 200,000 bytes, over 2 seconds 100,000 a second.
        // The engine gave no download rate, so this estimate is shown.
        QCOMPARE(p.rows[0].down, 100000LL);
        // 40,000 bytes in 2 seconds. The estimate is shown although the engine reports 5,000.
        QCOMPARE(p.rows[0].up, 20000LL);
        // An engine rate above zero is shown as it is.
        s.progress = 0.31;
        s.download_rate = 7;
        s.upload_rate = 999999;
        p.run({s});
        // Progress alone would give 10,000 bytes in this second, but the engine's 7 is kept.
        QCOMPARE(p.rows[0].down, 7LL);
        QCOMPARE(p.rows[0].up, 999999LL);
        // No estimate while checking, yet the sample moves on.
        s.download_rate = 0;
        s.upload_rate = 0;
        s.checking = true;
        s.progress = 0.9;
        p.run({s});
        QCOMPARE(p.rows[0].down, 0LL);
        // 90% of 1,000,000. If the sample stood still during the check, the first pass after it
        // would take all the checked bytes for speed.
        QCOMPARE(p.memory.last_rate_sample[s.info_hash].done, 900000LL);
    }

    void last_nonzero_peer_counts_stay_shown() {
        Pass p;
        auto s = make_status("peers");
        s.num_seeds = 3;
        s.num_peers = 12;
        p.run({s});
        s.num_seeds = s.num_peers = 0;
        p.run({s});
        // Both counts fell to zero together, so the last pair is shown again.
        QCOMPARE(std::make_pair(p.rows[0].seeds, p.rows[0].peers), std::make_pair(3, 12));
        s.num_peers = 1;
        p.run({s});
        // One count above zero is enough to take the new pair whole: the seeds go to 0 and do not
        // stay at 3.
        QCOMPARE(std::make_pair(p.rows[0].seeds, p.rows[0].peers), std::make_pair(0, 1));
    }

    // All three get the same engine rates and counts, so any difference in the rows comes from the
    // overrides. A stop and a check clear everything; a pause clears only the download rate and
    // leaves upload and peers as reported.
    void overrides_of_shown_values() {
        Pass p;
        auto stopped = make_status("stopped");
        auto paused = make_status("paused");
        auto checking = make_status("checking");
        for (auto* s : {&stopped, &paused, &checking}) {
            s->download_rate = 500;
            s->upload_rate = 400;
            s->num_peers = 2;
            s->num_seeds = 1;
        }
        checking.checking = true;
        p.memory.choices.stop(stopped.info_hash);
        p.memory.choices.pause(paused.info_hash);
        TablePass pass = p.run({stopped, paused, checking});
        const RowData* r = p.row("stopped");
        QCOMPARE(std::make_tuple(r->down, r->up, r->seeds, r->peers),
                 std::make_tuple(0LL, 0LL, 0, 0));
        QCOMPARE(p.row("stopped")->state, RowState::stopped);
        r = p.row("paused");
        QCOMPARE(std::make_tuple(r->down, r->up, r->peers), std::make_tuple(0LL, 400LL, 2));
        QCOMPARE(std::string(r->bar_state), std::string("paused"));
        r = p.row("checking");
        QCOMPARE(std::make_tuple(r->down, r->up, r->peers), std::make_tuple(0LL, 0LL, 0));
        QCOMPARE(r->state, RowState::checking);
        // The totals add up the shown values, not the engine's: 400 from the paused torrent alone,
        // where the raw rates would give 1,200.
        QCOMPARE(pass.up_total, 400.0);
        QCOMPARE(pass.down_total, 0.0);
    }

    void uploaded_total_grows_from_the_saved_value() {
        Pass p;
        long long saved = 5000;
        int reads = 0;
        p.hooks.saved_uploaded = [&](const std::string&) {
            ++reads;
            return saved;
        };
        auto s = make_status("up");
        s.upload_rate = 100;
        // Gives the first run a time to count from, so its 2 seconds already add to the total.
        p.memory.last_stat_ts = p.now;
        p.run({s}, 2.0);
        // The saved 5,000 plus 100 a second for 2 seconds. The next run adds 50 for its half
        // second.
        QCOMPARE(p.rows[0].uploaded, 5200LL);
        p.run({s}, 0.5);
        QCOMPARE(p.rows[0].uploaded, 5250LL);
        // The saved value is read on the first pass and then kept, so a refresh does not go back
        // to the session data each time.
        QCOMPARE(reads, 1);
        // Never less than what the session file holds, once it says the counter was set.
        saved = 9000;
        s.upload_rate = 0;
        // Naming the hash here is what makes the next pass read again. The 9,000 it finds is above
        // the 5,250 counted so far and replaces it.
        p.memory.saved_uploaded_changed.insert(s.info_hash);
        p.run({s});
        QCOMPARE(p.rows[0].uploaded, 9000LL);
        QCOMPARE(reads, 2);
        // The entry is used up by the pass; left in place, it would cause a read on every refresh.
        QVERIFY(p.memory.saved_uploaded_changed.empty());
    }

    // -1 stands for no time left to show. An engine value of 0 means unknown and becomes -1, and
    // so does any value on a torrent that is checking or complete.
    void eta_shown_only_for_running_downloads() {
        Pass p;
        auto running = make_status("run");
        running.eta_seconds = 90;
        auto unknown = make_status("unknown");
        unknown.eta_seconds = 0;
        auto checking = make_status("check");
        checking.eta_seconds = 90;
        checking.checking = true;
        auto seed = make_status("seed", 1.0);
        seed.eta_seconds = 90;
        p.run({running, unknown, checking, seed});
        QCOMPARE(p.row("run")->eta, 90LL);
        QCOMPARE(p.row("unknown")->eta, -1LL);
        QCOMPARE(p.row("check")->eta, -1LL);
        QCOMPARE(p.row("seed")->eta, -1LL);
    }

    void order_change_rebuilds_and_forgets_departed_torrents() {
        Pass p;
        auto a = make_status("a");
        auto b = make_status("b");
        // Gives the memory a peer count for b, so that the test below has something to see
        // forgotten.
        b.num_peers = 4;
        // The first run starts with no rows, so it has to build them; the second finds the same
        // order and updates in place.
        QVERIFY(p.run({a, b}).rebuilt);
        QVERIFY(!p.run({a, b}).rebuilt);
        p.memory.choices.pause(a.info_hash);  // rank 0 -> 2 changes the order
        QVERIFY(p.run({a, b}).rebuilt);
        QCOMPARE(p.rows[0].name, std::string("b"));
        QVERIFY(p.run({a}).rebuilt);
        QVERIFY(!p.memory.last_peer_stats.count(b.info_hash));
        QVERIFY(!p.memory.last_progress.count(b.info_hash));
        // Unlike the peer counts and the progress, the rate sample is kept when its torrent leaves
        // the list.
        QVERIFY(p.memory.last_rate_sample.count(b.info_hash));
    }

    // Up to 200 files every one is tested, so a gap at 57 is found. From 201 on only the first,
    // middle and last are: 0, 100 and 200. A gap at 57 then goes unseen, which is the price of few
    // disk probes. The -1 matches no file name, so nothing is missing.
    void missing_files_sampling_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("removed");
        QTest::addColumn<bool>("missing");
        QTest::newRow("200 files, one gone") << 200 << 57 << true;
        QTest::newRow("201 files, first gone") << 201 << 0 << true;
        QTest::newRow("201 files, middle gone") << 201 << 100 << true;
        QTest::newRow("201 files, last gone") << 201 << 200 << true;
        QTest::newRow("201 files, unsampled gone") << 201 << 57 << false;
        QTest::newRow("all there") << 3 << -1 << false;
    }
    void missing_files_sampling() {
        QFETCH(int, count);
        QFETCH(int, removed);
        QFETCH(bool, missing);
        TorrentTableMemory m;
        TableHooks hooks;
        auto s = make_status("many", 1.0);
        std::vector<FileEntry> files;
        for (int i = 0; i < count; ++i)
            files.push_back({i, "dir/f" + std::to_string(i), 1});
        int probes = 0;
        hooks.get_files = [&](const std::string&) { return files; };
        // Answers for the whole list at once: true unless the removed file is among those asked
        // about. A file that is not asked about can't be noticed.
        hooks.files_present = [&](const std::string&, const std::vector<std::string>& rels) {
            probes += static_cast<int>(rels.size());
            return std::find(rels.begin(), rels.end(), "dir/f" + std::to_string(removed)) ==
                   rels.end();
        };
        QCOMPARE(check_files_missing(m, s, 100.0, hooks), missing);
        // The returned answer and the mark kept in the memory must agree, in both directions.
        QCOMPARE(m.missing_files.count(s.info_hash) == 1, missing);
        if (count > 200)
            QVERIFY(probes <= 3);
    }

    void missing_mark_cached_for_15_seconds_with_one_file_list() {
        talvoro::testing::TestCore core;
        auto s = make_status("gone", 1.0);
        const std::filesystem::path dir = talvoro::testing::test_workdir().toStdString();
        const std::filesystem::path file = dir / "gone.bin";
        std::ofstream(file) << "x";
        core.files[s.info_hash] = {{0, "gone.bin", 1}};
        TorrentTableMemory m;
        TableHooks hooks;
        hooks.get_files = [&](const std::string& h) { return core.get_files(h); };
        hooks.files_present = [&](const std::string&, const std::vector<std::string>& rels) {
            return std::all_of(rels.begin(), rels.end(), [&](const std::string& rel) {
                return std::filesystem::exists(dir / rel);
            });
        };
        QVERIFY(!check_files_missing(m, s, 0.0, hooks));
        std::filesystem::remove(file);
        // The file is gone, but the answer from 0.0 is less than 15 seconds old and still stands.
        QVERIFY(!check_files_missing(m, s, 14.9, hooks));
        // At exactly 15 seconds the answer has run out. The new one holds from here, which is why
        // the restored file is not noticed at 29.0 but is at 30.5.
        QVERIFY(check_files_missing(m, s, 15.0, hooks));
        std::ofstream(file) << "x";
        QVERIFY(check_files_missing(m, s, 29.0, hooks));
        QVERIFY(!check_files_missing(m, s, 30.5, hooks));
        // Three real tests of the disk, at 0.0, 15.0 and 30.5, but the list of files was fetched
        // from the core only once.
        QCOMPARE(core.count("get_files"), 1);
        // An unfinished torrent is never tested and loses its mark.
        m.missing_files.insert(s.info_hash);
        s.progress = 0.5;
        QVERIFY(!check_files_missing(m, s, 100.0, hooks));
        QVERIFY(m.missing_files.empty());
    }

    void failing_file_list_counts_as_nothing_missing() {
        TorrentTableMemory m;
        TableHooks hooks;
        int asked = 0;
        hooks.get_files = [&](const std::string&) -> std::vector<FileEntry> {
            ++asked;
            throw EngineError("no engine");
        };
        // Would report every file as missing if asked, so a false result below shows that the
        // failed list ended the check before this point.
        hooks.files_present = [](const std::string&, const std::vector<std::string>&) {
            return false;
        };
        auto s = make_status("x", 1.0);
        QVERIFY(!check_files_missing(m, s, 0.0, hooks));
        // The failure is remembered for the 15 seconds as well, so a broken engine is not asked on
        // every refresh. Unlike a list once received, it is asked for again afterwards.
        QVERIFY(!check_files_missing(m, s, 10.0, hooks));
        QCOMPARE(asked, 1);
        QVERIFY(!check_files_missing(m, s, 16.0, hooks));
        QCOMPARE(asked, 2);
    }

    void missing_torrent_shows_removed_with_zero_values() {
        Pass p;
        // Complete, because an unfinished torrent is not tested for missing files.
        auto s = make_status("lost", 1.0);
        s.upload_rate = 300;
        s.num_peers = 3;
        p.hooks.get_files = [](const std::string&) { return std::vector<FileEntry>{{0, "a", 1}}; };
        p.hooks.files_present = [](const std::string&, const std::vector<std::string>&) {
            return false;
        };
        p.run({s});
        const RowData& r = p.rows[0];
        // The row state is the same as for a removed torrent; the bar state and the missing flag
        // tell the two apart.
        QCOMPARE(r.state, RowState::removed);
        QCOMPARE(std::string(r.bar_state), std::string("missing"));
        QVERIFY(r.missing);
        // The engine still reports an upload rate of 300 and 3 peers; the missing files override
        // them.
        QCOMPARE(std::make_tuple(r.down, r.up, r.peers), std::make_tuple(0LL, 0LL, 0));
    }
};

TALVORO_CORE_TEST_MAIN(TorrentTableLogicTest)
#include "test_torrent_table_logic.moc"
