/*
 * Decides which speed limits hold at a given time of day. get_limits_now walks the configured
 * windows in order and returns the limits of the first open one, reading times and numbers
 * leniently from JSON. The helpers signal an unreadable value with SchedulerError, which the loop
 * catches per window so that the next one still gets its turn. The set of entries already reported
 * changes inside const methods without a lock, so threads sharing a scheduler must take turns.
 */
#include "core/scheduler.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"

namespace talvoro {

namespace {

// A decimal integer as a loosely typed reader takes it: surrounding blanks, an optional
// sign, digits with single underscores between them.
std::optional<long long> parse_integer(std::string_view text) {
    // The cast is needed because isspace is undefined for negative char values.
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    long long value = 0;
    // True only right after a digit, so "1_000" reads as 1000 while "_1", "1__0" and "1_" are
    // refused.
    bool after_digit = false;
    for (char c : text) {
        if (c == '_' && after_digit) {
            after_digit = false;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        // Leaves room for any further digit, so value * 10 + 9 cannot overflow; the last few
        // values up to LLONG_MAX are refused too.
        if (value > (LLONG_MAX - 9) / 10)
            return std::nullopt;
        value = value * 10 + (c - '0');
        after_digit = true;
    }
    if (!after_digit)
        return std::nullopt;
    return negative ? -value : value;
}

int to_int(long long value, const char* what) {
    if (value < INT_MIN || value > INT_MAX)
        throw SchedulerError(std::string("schedule value out of range: ") + what);
    return static_cast<int>(value);
}

// dl_kb / ul_kb: integers, numbers cut toward zero, or text holding an integer.
int limit_of(const Json& window, const char* key) {
    auto found = window.find(key);
    if (found == window.end())
        return 0;
    const Json& value = *found;
    if (value.is_number_integer() || value.is_number_unsigned()) {
        // Tested before the signed read below, which could turn a huge unsigned value negative.
        // LLONG_MAX is passed only to make to_int throw its range error.
        if (value.is_number_unsigned() && value.get<unsigned long long>() > INT_MAX)
            return to_int(LLONG_MAX, key);
        return to_int(value.get<long long>(), key);
    }
    if (value.is_number_float()) {
        // Cuts toward zero, so 99.9 gives 99 and -0.5 gives 0. The range test precedes the cast
        // because casting an out-of-range double is undefined.
        double number = std::trunc(value.get<double>());
        if (!std::isfinite(number) || number < INT_MIN || number > INT_MAX)
            return to_int(LLONG_MAX, key);
        return static_cast<int>(number);
    }
    if (value.is_string()) {
        if (auto parsed = parse_integer(value.get<std::string>()))
            return to_int(*parsed, key);
    }
    throw SchedulerError(std::string("schedule ") + key +
                         " is not an integer: " + dump_spaced(value));
}

int minutes_of(const Json& window, const char* key) {
    // A missing time stands for midnight: a window with only "from" set to "22:00" runs from
    // minute 1320 to 0 and is open until the day ends.
    std::string text = "00:00";
    auto found = window.find(key);
    if (found != window.end()) {
        if (!found->is_string())
            throw SchedulerError(std::string("schedule ") + key +
                                 " is not a time: " + dump_spaced(*found));
        text = found->get<std::string>();
    }
    auto [hours, minutes] = Scheduler::_parse_time(text);
    return hours * 60 + minutes;
}

}  // namespace

Scheduler::Scheduler(const Config& config, Clock clock)
    : _config(config), _clock(std::move(clock)) {}

TimeOfDay Scheduler::local_time_now() {
    const std::tm local = local_time(std::time(nullptr));
    return {local.tm_hour, local.tm_min};
}

std::pair<int, int> Scheduler::_parse_time(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        throw SchedulerError("schedule time is not H:M: \"" + text + "\"");
    const auto next = text.find(':', colon + 1);
    std::string_view view(text);
    auto hours = parse_integer(view.substr(0, colon));
    auto minutes = parse_integer(
        view.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1));
    // Kept small enough that hours * 60 + minutes cannot overflow.
    constexpr long long kLimit = 1'000'000;
    // At the limit the sum is 60,000,000 + 1,000,000 minutes, well within int.
    if (!hours || !minutes || std::llabs(*hours) > kLimit || std::llabs(*minutes) > kLimit)
        throw SchedulerError("schedule time is not H:M: \"" + text + "\"");
    return {static_cast<int>(*hours), static_cast<int>(*minutes)};
}

bool Scheduler::_in_window(TimeOfDay now, const Json& window) {
    if (!window.is_object())
        throw SchedulerError("schedule window is not an object: " + dump_spaced(window));
    const int start = minutes_of(window, "from");
    const int end = minutes_of(window, "to");
    const int current = now.hour * 60 + now.minute;
    if (start <= end)
        return start <= current && current < end;
    // From 22:00 to 06:00 (1320 to 360), 23:00 is open by the first test and 05:00 by the second,
    // while 06:00 itself is already closed.
    return current >= start || current < end;
}

std::optional<SpeedLimits> Scheduler::get_limits_now() const {
    if (!_config.get_bool({"scheduler", "enabled"}, false))
        return std::nullopt;
    const Json windows = _config.get({"scheduler", "quiet_hours"}, Json::array());
    if (!windows.is_array()) {
        _report_unreadable(windows, "scheduler quiet_hours is not a list");
        return std::nullopt;
    }
    // Taken once, so all windows are judged against the same minute.
    const TimeOfDay now = _clock ? _clock() : local_time_now();
    for (const Json& window : windows) {
        // One hand-edited entry must not stop the others, nor the pass that asked.
        try {
            // Limits are read only for an open window, so a bad limit goes unreported while its
            // window is closed. Once open, that window is skipped and a later open one can still
            // supply the limits.
            if (_in_window(now, window))
                return SpeedLimits{limit_of(window, "dl_kb"), limit_of(window, "ul_kb")};
        } catch (const SchedulerError& error) {
            _report_unreadable(window, error.what());
        }
    }
    return std::nullopt;
}

void Scheduler::_report_unreadable(const Json& entry, const std::string& reason) const {
    // The entry's own text is the key: repeated evaluations do not fill the log, but an entry
    // edited into different unreadable text is reported anew.
    if (_reported.insert(dump_spaced(entry)).second)
        _log("Scheduler entry skipped: " + reason);
}

}  // namespace talvoro
