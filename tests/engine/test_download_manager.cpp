/*
 * Steps a DownloadManager through chosen times of day and checks which limit calls reach the
 * engine, and in what order. Each test builds a Config, a recording engine and a manager over
 * both, sets `_now`, calls tick() and compares the whole list of recorded calls, so a surplus call
 * fails as surely as a lacking one. The manager reads the time through the function that clock()
 * returns, which looks at `_now` when it is called. The tests share one fixture object, so `_now`
 * keeps its value from the test before and has to be set ahead of the first tick.
 */
#include <QtTest>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config.h"
#include "engine/download_manager.h"
#include "support/test_home.h"

using namespace talvoro;

namespace {

// Records the global-limit calls; everything else is inert. `fail_next` makes the next
// limit call throw, as a timed-out worker would.
class LimitsRecorder : public CoreInterface {
public:
    // One text per successful call, in the order the calls came in; the tests compare against the
    // list as a whole.
    std::vector<std::string> calls;
    // Counts down: with 2, the next two limit calls throw and the third one is recorded again.
    int fail_next = 0;

    void set_global_limits(int dl_kb, int ul_kb) override {
        // The failure comes before the recording, so a call that threw leaves no entry in the
        // list.
        _maybe_fail();
        calls.push_back("set " + std::to_string(dl_kb) + " " + std::to_string(ul_kb));
    }
    void restore_global_limits() override {
        _maybe_fail();
        calls.push_back("restore");
    }
    // Recorded without the failure check, since only the two limit calls take part in the
    // countdown.
    void apply_updated_settings() override { calls.push_back("settings"); }

    std::string add_torrent_file(const std::string&, const std::string&, bool) override {
        return {};
    }
    std::string add_magnet(const std::string&, const std::string&) override { return {}; }
    std::optional<TorrentSummary> inspect_torrent_file(const std::string&) override {
        return std::nullopt;
    }
    std::string create_torrent(const std::string&, const std::string&,
                               const std::vector<std::string>&) override {
        return {};
    }
    void remove_torrent(const std::string&, bool) override {}
    void pause_torrent(const std::string&) override {}
    void resume_torrent(const std::string&) override {}
    void stop_torrent(const std::string&) override {}
    void set_torrent_limits(const std::string&, int, int) override {}
    void set_sequential(const std::string&, bool) override {}
    void set_file_priorities(const std::string&, const std::vector<int>&) override {}
    std::vector<FileEntry> get_files(const std::string&) override { return {}; }
    std::vector<TorrentStatus> get_status_snapshot() override { return {}; }
    std::vector<TorrentDebugInfo> get_debug_snapshot() override { return {}; }
    SessionDebugInfo get_session_debug() override { return {}; }
    void force_announce_all() override {}
    std::vector<TrackerRow> get_trackers(const std::string&) override { return {}; }
    std::string make_magnet(const std::string&) override { return {}; }
    void save_resume_data_all() override {}
    void shutdown() override {}
    std::vector<PeerRow> get_peers(const std::string&, int) override { return {}; }
    std::vector<PieceRow> get_pieces(const std::string&, int) override { return {}; }
    void force_recheck(const std::string&) override {}
    void move_storage(const std::string&, const std::string&) override {}
    std::optional<TorrentDetails> get_torrent_details(const std::string&) override {
        return std::nullopt;
    }
    std::vector<FileState> get_file_states(const std::string&) override { return {}; }
    PieceMap get_piece_map(const std::string&) override { return {}; }
    void set_trackers(const std::string&, const std::vector<TrackerRow>&) override {}
    void force_reannounce(const std::string&) override {}
    void replace_torrent_limits(const std::string&, int, int) override {}

private:
    void _maybe_fail() {
        if (fail_next > 0) {
            --fail_next;
            throw EngineError("worker did not answer");
        }
    }
};

using Calls = std::vector<std::string>;

// A schedule with a night window (22:00-06:00, 100/30) and a morning one (06:00-08:00, 7/8).
Config night_and_morning() {
    // The two windows touch at 06:00 and the first runs over midnight, its start being later than
    // its end. This lets the tests look at a change of day and at a direct handover from one
    // window to the next.
    return Config(Json{
        {"scheduler",
         {{"enabled", true},
          {"quiet_hours",
           Json::array({{{"from", "22:00"}, {"to", "06:00"}, {"dl_kb", 100}, {"ul_kb", 30}},
                        {{"from", "06:00"}, {"to", "08:00"}, {"dl_kb", 7}, {"ul_kb", 8}}})}}}});
}

}  // namespace

class DownloadManagerTest : public QObject {
    Q_OBJECT

    TimeOfDay _now{12, 0};
    // The lambda holds the fixture's address rather than a copy of the time, so a new `_now` is
    // seen at the next tick without building another manager.
    Scheduler::Clock clock() {
        return [this] { return _now; };
    }

private slots:
    void engine_told_on_entry_once_and_restored_at_close() {
        Config config = night_and_morning();
        LimitsRecorder core;
        DownloadManager manager(core, config, clock());

        _now = {21, 59};
        manager.tick();
        QCOMPARE(core.calls, Calls{});  // inactive and nothing open: nothing to say

        _now = {22, 0};
        manager.tick();
        _now = {23, 30};
        manager.tick();
        _now = {5, 59};
        manager.tick();
        // Three ticks inside the window, on both sides of midnight, gave one call: limits go out
        // when they change, not at each tick. 22:00 already belongs to the window.
        QCOMPARE(core.calls, Calls{"set 100 30"});
        QVERIFY(manager.scheduler().active());

        _now = {6, 0};  // the morning window takes over
        manager.tick();
        manager.tick();
        // The handover at 06:00 sends the new limits directly, with no restore in between, and the
        // second tick at the same minute adds nothing.
        QCOMPARE(core.calls, (Calls{"set 100 30", "set 7 8"}));

        // The end of a window lies outside it: at 08:00 the limits are given back, once for two
        // ticks.
        _now = {8, 0};
        manager.tick();
        manager.tick();
        QCOMPARE(core.calls, (Calls{"set 100 30", "set 7 8", "restore"}));
        QVERIFY(!manager.scheduler().active());
        QVERIFY(!manager.scheduler().last_limits());
    }

    void edits_and_switching_off_take_effect_next_tick() {
        Config config = night_and_morning();
        LimitsRecorder core;
        DownloadManager manager(core, config, clock());
        _now = {23, 0};
        manager.tick();
        // Changes the window in force from 100/30 to 100/31. The times stay the same, so the
        // resend can only come from comparing the limits themselves.
        config.with_tree([](Json& tree) { tree["scheduler"]["quiet_hours"][0]["ul_kb"] = 31; });
        manager.tick();
        manager.tick();
        // Switching the scheduler off in the middle of a window must give the normal limits back,
        // just as the end of the window does.
        config.set({"scheduler", "enabled"}, false);
        manager.tick();
        manager.tick();
        QCOMPARE(core.calls, (Calls{"set 100 30", "set 100 31", "restore"}));
    }

    // A window without dl_kb and ul_kb counts as 0/0. That still is a window with its own limits,
    // so entering it makes a call and leaving it makes a restore; treating 0/0 as "no window"
    // would break both.
    void zero_limits_window_lifts_and_then_restores() {
        Config config(
            Json{{"scheduler",
                  {{"enabled", true},
                   {"quiet_hours", Json::array({{{"from", "01:00"}, {"to", "02:00"}}})}}}});
        LimitsRecorder core;
        DownloadManager manager(core, config, clock());
        _now = {1, 30};
        manager.tick();
        _now = {2, 0};
        manager.tick();
        QCOMPARE(core.calls, (Calls{"set 0 0", "restore"}));
    }

    void failed_engine_call_is_repeated_next_tick() {
        Config config = night_and_morning();
        LimitsRecorder core;
        DownloadManager manager(core, config, clock());
        _now = {23, 0};
        core.fail_next = 1;
        QVERIFY_THROWS_EXCEPTION(EngineError, manager.tick());
        // The limits did not arrive, so the schedule must not count itself as active; otherwise
        // the next tick would see no change and never repeat the call.
        QVERIFY(!manager.scheduler().active());
        manager.tick();
        manager.tick();
        QCOMPARE(core.calls, Calls{"set 100 30"});

        _now = {12, 0};
        core.fail_next = 2;
        QVERIFY_THROWS_EXCEPTION(EngineError, manager.tick());
        QVERIFY_THROWS_EXCEPTION(EngineError, manager.tick());
        // The same rule on the way out: after two failed restores the window still counts as
        // active, and the third tick sends the restore.
        QVERIFY(manager.scheduler().active());
        manager.tick();
        manager.tick();
        QCOMPARE(core.calls, (Calls{"set 100 30", "restore"}));
    }

    void unreadable_window_is_skipped_and_the_tick_goes_on() {
        Config config = night_and_morning();
        LimitsRecorder core;
        DownloadManager manager(core, config, clock());
        _now = {23, 0};
        manager.tick();
        // "7" is no time of day in the HH:MM form the other entries use, so the night window drops
        // out. At 23:00 no window is left and the limits are restored; the morning window goes on
        // working, as 07:00 shows.
        config.with_tree([](Json& tree) { tree["scheduler"]["quiet_hours"][0]["from"] = "7"; });
        manager.tick();
        QVERIFY(!manager.scheduler().active());
        QCOMPARE(core.calls, (Calls{"set 100 30", "restore"}));
        _now = {7, 0};
        manager.tick();
        QCOMPARE(core.calls, (Calls{"set 100 30", "restore", "set 7 8"}));
    }

    void settings_reset_hands_the_window_limits_over_again() {
        Config config = night_and_morning();
        LimitsRecorder core;
        DownloadManager manager(core, config, clock());
        _now = {23, 0};
        manager.tick();
        // What the settings dialog does: configured limits back, then the reset.
        core.apply_updated_settings();
        // The settings call has put the configured limits over those of the window. The reset
        // sends the window's limits again, and the tick after it finds nothing left to send.
        manager.reset_schedule();
        manager.tick();
        QCOMPARE(core.calls, (Calls{"set 100 30", "settings", "set 100 30"}));

        // Outside any window the reset has nothing to hand over.
        _now = {12, 0};
        manager.tick();
        // Drops the earlier entries, among them the restore from the tick at 12:00, so that the
        // comparison sees the reset alone.
        core.calls.clear();
        manager.reset_schedule();
        QCOMPARE(core.calls, Calls{});
    }

    void swapped_engine_gets_the_next_call() {
        Config config = night_and_morning();
        LimitsRecorder placeholder, real;
        DownloadManager manager(placeholder, config, clock());
        _now = {23, 0};
        manager.tick();
        manager.set_core(real);
        // The reset sends the limits in force to the new engine at once, without waiting for a
        // tick. The old engine receives nothing more, not even a restore.
        manager.reset_schedule();
        QCOMPARE(placeholder.calls, Calls{"set 100 30"});
        QCOMPARE(real.calls, Calls{"set 100 30"});
    }
};

TALVORO_TEST_MAIN(DownloadManagerTest)
#include "test_download_manager.moc"
