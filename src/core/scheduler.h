#pragma once

#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/config.h"

namespace talvoro {

// A schedule entry that cannot be read (a time that is not "H:M", a limit that is not an
// integer).
class SchedulerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
};

struct SpeedLimits {
    int dl_kb = 0;
    int ul_kb = 0;
    bool operator==(const SpeedLimits&) const = default;
};

// Quiet hours: while a window of scheduler/quiet_hours is open, its limits replace the
// configured global limits. The configuration is read afresh at every evaluation.
class Scheduler {
public:
    // The local time of day; the system clock unless a test sets another one.
    using Clock = std::function<TimeOfDay()>;

    explicit Scheduler(const Config& config, Clock clock = {});

    // The limits of the first open window; nullopt when the schedule is off or no window
    // is open. An entry it cannot read is skipped and logged once.
    std::optional<SpeedLimits> get_limits_now() const;

    // Brings the engine's global limits in line with get_limits_now(), calling the engine
    // only on a change. State changes only after the engine call returned, so a failed
    // call is made again at the next apply. `Core` is any engine with
    // set_global_limits(dl_kb, ul_kb) and restore_global_limits().
    template <class Core>
    void apply(Core& core) {
        std::optional<SpeedLimits> limits = get_limits_now();
        if (limits && (!_active || limits != _last_limits)) {
            core.set_global_limits(limits->dl_kb, limits->ul_kb);
            _active = true;
            _last_limits = limits;
        } else if (!limits && _active) {
            core.restore_global_limits();
            _active = false;
            _last_limits.reset();
        }
    }

    // Forgets what the engine was given, so the next apply hands an open window's limits
    // over again (after the settings dialog has put the configured limits back).
    void reset() {
        _active = false;
        _last_limits.reset();
    }

    bool active() const { return _active; }
    const std::optional<SpeedLimits>& last_limits() const { return _last_limits; }

    // "H:M" to (hours, minutes); parts after the second are ignored, ranges are not checked.
    static std::pair<int, int> _parse_time(const std::string& text);
    // Whether `window` (an object with from/to) is open at `now`; wraps past midnight when
    // from is later than to, and is never open when both are equal.
    static bool _in_window(TimeOfDay now, const Json& window);

    static TimeOfDay local_time_now();

private:
    void _report_unreadable(const Json& entry, const std::string& reason) const;

    const Config& _config;
    Clock _clock;
    mutable std::set<std::string> _reported;
    bool _active = false;
    std::optional<SpeedLimits> _last_limits;
};

}  // namespace talvoro
