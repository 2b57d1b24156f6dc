/*
 * Counts idle passes in a row and, from the fifth on, runs two actions that each keep their own
 * interval.
 */
#include "client/zero_speed_watchdog.h"

#include <nlohmann/json.hpp>

#include "core/json_format.h"
#include "core/log.h"
#include "engine/core_interface.h"

namespace talvoro {

void ZeroSpeedWatchdog::observe(size_t torrents, bool idle, double now) {
    // An empty table leaves the count as it stands.
    if (torrents == 0)
        return;
    _zero_ticks = idle ? _zero_ticks + 1 : 0;
    // Acting does not reset the count, so a lasting stall repeats both.
    if (_zero_ticks < 5)
        return;
    if (_debug && now - _last_diag > 10.0) {
        _last_diag = now;
        try_logged("Core zero-speed diag", [&] {
            _log("Core zero-speed diag: " + dump_spaced(Json(_core->get_debug_snapshot())));
            _log("Core session debug: " + dump_spaced(Json(_core->get_session_debug())));
        });
    }
    if (now - _last_announce > 30.0) {
        // Stamped before the call, so a failed attempt also waits.
        _last_announce = now;
        if (try_logged("Core force announce all", [&] { _core->force_announce_all(); }) && _debug)
            _log("Core force announce all");
    }
}

}  // namespace talvoro
