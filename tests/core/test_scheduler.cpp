/*
 * Tests how the scheduler turns the "quiet_hours" list of the configuration into the speed limits
 * for the current time. _parse_time() reads the ends of a window, _in_window() decides whether it
 * is open, and get_limits_now() walks the list and returns the limits of the first open window, or
 * no value. The scheduler takes its clock as a function, so the tests fix the time and never wait.
 * It looks at the configuration again on later calls, which is why edits show without building a
 * new one.
 */
#include <QtTest>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/scheduler.h"
#include "support/test_home.h"

using namespace talvoro;

// Lets Json be the type of a data column. The macro has to stand at global scope, before the first
// addColumn<Json>.
Q_DECLARE_METATYPE(Json)

namespace {

// The limits are Json and not int so that rows can also pass text, fractions or lists. A brace
// list made up of pairs that start with text becomes a JSON object.
Json window(const char* from, const char* to, Json dl = 0, Json ul = 0) {
    return Json{{"from", from}, {"to", to}, {"dl_kb", dl}, {"ul_kb", ul}};
}

// Both arguments go into the tree unchecked, so a test can store a list that is not a list.
Config schedule(Json windows, Json enabled = true) {
    return Config(Json{{"scheduler", {{"enabled", enabled}, {"quiet_hours", windows}}}});
}

}  // namespace

class SchedulerTest : public QObject {
    Q_OBJECT
private slots:
    // The start of a window belongs to it and the end does not. When the start is later than the
    // end the window runs over midnight: 22:00 to 06:00 is minute 1320 to 360, so 23:30 (1410) and
    // 05:59 (359) are inside, while 06:00 (360) and 12:00 (720) are outside.
    void in_window_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("hour");
        QTest::addColumn<int>("minute");
        QTest::addColumn<bool>("open");
        // Crossing midnight.
        QTest::newRow("22-06 at 23:30") << "22:00"
                                        << "06:00" << 23 << 30 << true;
        QTest::newRow("22-06 at 22:00") << "22:00"
                                        << "06:00" << 22 << 0 << true;
        QTest::newRow("22-06 at 00:00") << "22:00"
                                        << "06:00" << 0 << 0 << true;
        QTest::newRow("22-06 at 05:59") << "22:00"
                                        << "06:00" << 5 << 59 << true;
        QTest::newRow("22-06 at 06:00") << "22:00"
                                        << "06:00" << 6 << 0 << false;
        QTest::newRow("22-06 at 21:59") << "22:00"
                                        << "06:00" << 21 << 59 << false;
        QTest::newRow("22-06 at 12:00") << "22:00"
                                        << "06:00" << 12 << 0 << false;
        // The default window.
        QTest::newRow("00-07 at 00:00") << "00:00"
                                        << "07:00" << 0 << 0 << true;
        QTest::newRow("00-07 at 06:59") << "00:00"
                                        << "07:00" << 6 << 59 << true;
        QTest::newRow("00-07 at 07:00") << "00:00"
                                        << "07:00" << 7 << 0 << false;
        QTest::newRow("00-07 at 23:59") << "00:00"
                                        << "07:00" << 23 << 59 << false;
        // Equal ends: never open.
        QTest::newRow("equal at the time") << "08:00"
                                           << "08:00" << 8 << 0 << false;
        QTest::newRow("equal elsewhere") << "08:00"
                                         << "08:00" << 20 << 0 << false;
        // Loose forms of the text.
        QTest::newRow("single digits") << "7:5"
                                       << "9:0" << 7 << 5 << true;
        // If the seconds counted, 07:00 would fall before the start and the window would still be
        // closed.
        QTest::newRow("seconds ignored") << "07:00:59"
                                         << "08:00:00" << 7 << 0 << true;
        // An hour above 24 is parsed without an error. 25:00 is minute 1500, and the last minute
        // of a day is 1439.
        QTest::newRow("hour past 24 is never reached") << "25:00"
                                                       << "26:00" << 23 << 59 << false;
    }
    void in_window() {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, hour);
        QFETCH(int, minute);
        QFETCH(bool, open);
        // The temporary byte arrays live until the end of this statement, and window() copies the
        // text into the Json value before then.
        Json w = window(from.toUtf8().constData(), to.toUtf8().constData());
        QCOMPARE(Scheduler::_in_window(TimeOfDay{hour, minute}, w), open);
    }

    void missing_ends_read_as_midnight() {
        // from and to both "00:00": never open.
        QVERIFY(!Scheduler::_in_window({0, 0}, Json::object()));
        // The missing end reads as 00:00, which is earlier than 22:00, so the window runs over
        // midnight and 23:00 is inside.
        QVERIFY(Scheduler::_in_window({23, 0}, Json{{"from", "22:00"}}));
        QVERIFY(Scheduler::_in_window({1, 0}, Json{{"to", "02:00"}}));
    }

    // The first two parts between colons count and further ones are ignored; blanks around a
    // number are allowed. A missing colon, letters, an empty part or a number too large to hold is
    // an error. The zeros in the invalid rows are only fillers.
    void parse_time_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("hours");
        QTest::addColumn<int>("minutes");
        QTest::newRow("plain") << "07:30" << true << 7 << 30;
        QTest::newRow("extra parts") << "1:2:3" << true << 1 << 2;
        QTest::newRow("blanks") << " 6 : 05 " << true << 6 << 5;
        QTest::newRow("no colon") << "0700" << false << 0 << 0;
        QTest::newRow("letters") << "ab:cd" << false << 0 << 0;
        QTest::newRow("empty minutes") << "07:" << false << 0 << 0;
        QTest::newRow("empty") << "" << false << 0 << 0;
        QTest::newRow("huge") << "99999999999999999999:00" << false << 0 << 0;
    }
    void parse_time() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const std::string s = text.toStdString();
        // Invalid rows end here, before their filler hours and minutes are fetched.
        if (!valid) {
            QVERIFY_THROWS_EXCEPTION(SchedulerError, Scheduler::_parse_time(s));
            return;
        }
        QFETCH(int, hours);
        QFETCH(int, minutes);
        QCOMPARE(Scheduler::_parse_time(s), std::make_pair(hours, minutes));
    }

    void limits_now_data() {
        QTest::addColumn<Json>("tree");
        QTest::addColumn<int>("hour");
        QTest::addColumn<bool>("present");
        QTest::addColumn<int>("dl");
        QTest::addColumn<int>("ul");
        // The windows overlap from 05:00 to 07:00. At 06:00 both are open and the first in the
        // list wins with 100 and 30; at 08:00 only the second is left.
        const Json two =
            Json::array({window("00:00", "07:00", 100, 30), window("05:00", "09:00", 7, 8)});
        QTest::newRow("first of two overlapping") << schedule(two).copy() << 6 << true << 100 << 30;
        QTest::newRow("second when first closed") << schedule(two).copy() << 8 << true << 7 << 8;
        QTest::newRow("none open") << schedule(two).copy() << 12 << false << 0 << 0;
        QTest::newRow("disabled") << schedule(two, false).copy() << 6 << false << 0 << 0;
        // A missing "enabled" counts as off, even when there is an open window.
        QTest::newRow("enabled missing")
            << Json{{"scheduler", {{"quiet_hours", two}}}} << 6 << false << 0 << 0;
        QTest::newRow("no scheduler group") << Json::object() << 6 << false << 0 << 0;
        QTest::newRow("no windows")
            << Json{{"scheduler", {{"enabled", true}}}} << 6 << false << 0 << 0;
        // Limits of 0 and 0 from an open window are a result of their own and must not be confused
        // with no value, which means that no window applies.
        QTest::newRow("zero limits are a window")
            << schedule(Json::array({window("00:00", "07:00")})).copy() << 1 << true << 0 << 0;
        // Text that holds a number is accepted, and a fraction is cut off: "250" gives 250 and
        // 12.9 gives 12.
        QTest::newRow("limits from text and float")
            << schedule(Json::array({window("00:00", "07:00", "250", 12.9)})).copy() << 1 << true
            << 250 << 12;
        QTest::newRow("missing limits")
            << schedule(Json::array({Json{{"from", "00:00"}, {"to", "07:00"}}})).copy() << 1 << true
            << 0 << 0;
    }
    void limits_now() {
        QFETCH(Json, tree);
        QFETCH(int, hour);
        QFETCH(bool, present);
        Config config(tree);
        Scheduler scheduler(config, [&] { return TimeOfDay{hour, 0}; });
        auto limits = scheduler.get_limits_now();
        QCOMPARE(limits.has_value(), present);
        // An empty optional must not be dereferenced, so the limits are compared only where a
        // value is expected.
        if (present) {
            QFETCH(int, dl);
            QFETCH(int, ul);
            QCOMPARE(*limits, (SpeedLimits{dl, ul}));
        }
    }

    // An entry that cannot be read is passed over, and the search goes on to the next one. The
    // good window that the test appends must therefore still supply the limits.
    void bad_entries_are_skipped_and_logged_once_data() {
        QTest::addColumn<Json>("windows");
        QTest::addColumn<bool>("open_after");  // a good open window follows the bad one
        QTest::newRow("hour only") << Json::array({window("7", "08:00")}) << true;
        QTest::newRow("bad from") << Json::array({window("soon", "07:00")}) << true;
        QTest::newRow("from not text") << Json::array({Json{{"from", 7}, {"to", "08:00"}}}) << true;
        QTest::newRow("dl not integer") << Json::array({window("00:00", "07:00", "fast")}) << true;
        QTest::newRow("ul a list")
            << Json::array({window("00:00", "07:00", 1, Json::array())}) << true;
        // 1 shifted left by 40 is 1099511627776, far above the largest 32-bit int of 2147483647.
        QTest::newRow("dl beyond int")
            << Json::array({window("00:00", "07:00", 1LL << 40)}) << true;
        QTest::newRow("window not an object") << Json::array({"00:00-07:00"}) << true;
        // The whole value is of the wrong type, so no good window can follow it and no limits come
        // back. It still has to leave one log line.
        QTest::newRow("list not a list") << Json{{"from", "00:00"}} << false;
    }
    void bad_entries_are_skipped_and_logged_once() {
        QFETCH(Json, windows);
        QFETCH(bool, open_after);
        // push_back() throws on a JSON object, so the row that stores one is left as it is.
        if (open_after)
            windows.push_back(window("00:00", "07:00", 5, 6));
        Config config = schedule(windows);
        Scheduler scheduler(config, [] { return TimeOfDay{1, 0}; });
        qputenv("TALVORO_LOG", "1");
        // The log is deleted so that the count below covers this row alone. The scheduler is also
        // new for each row and has reported nothing yet.
        std::filesystem::remove(log_path());
        // Three evaluations meet the same bad entry but may log it only once, so the scheduler has
        // to remember what it has reported.
        for (int pass = 0; pass < 3; ++pass) {
            const auto limits = scheduler.get_limits_now();
            QCOMPARE(limits.has_value(), open_after);
            if (open_after)
                QCOMPARE(*limits, (SpeedLimits{5, 6}));
        }
        qunsetenv("TALVORO_LOG");
        std::string log;
        QVERIFY(read_file(log_path(), log));
        QCOMPARE(QString::fromStdString(log).count("Scheduler entry skipped"), 1);
    }

    // The first window is open at 03:00, so its limits are the answer whatever the unreadable
    // entry behind it holds.
    void later_bad_entry_is_not_read() {
        Config config =
            schedule(Json::array({window("00:00", "07:00", 5, 6), window("x", "y", "bad")}));
        Scheduler scheduler(config, [] { return TimeOfDay{3, 0}; });
        QCOMPARE(*scheduler.get_limits_now(), (SpeedLimits{5, 6}));
    }

    // The scheduler is built once, before the edits. A change made inside the tree by with_tree()
    // and one made by set() both show at the next call: the download limit goes from 100 to 50,
    // then switching the group off leaves no limits.
    void config_edits_seen_at_next_evaluation() {
        Config config = schedule(Json::array({window("00:00", "07:00", 100, 30)}));
        Scheduler scheduler(config, [] { return TimeOfDay{2, 0}; });
        QCOMPARE(*scheduler.get_limits_now(), (SpeedLimits{100, 30}));
        config.with_tree([](Json& tree) { tree["scheduler"]["quiet_hours"][0]["dl_kb"] = 50; });
        QCOMPARE(*scheduler.get_limits_now(), (SpeedLimits{50, 30}));
        config.set({"scheduler", "enabled"}, false);
        QVERIFY(!scheduler.get_limits_now());
    }
};

TALVORO_TEST_MAIN(SchedulerTest)
#include "test_scheduler.moc"
