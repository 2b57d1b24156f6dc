#pragma once

#include <vector>

#include "engine/records.h"

namespace talvoro {

class CoreInterface;

// After five passes with nothing moving, announces every torrent again (at most every
// 30 s) and, with diagnostics on, logs the engine's state (at most every 10 s).
class ZeroSpeedWatchdog {
public:
    ZeroSpeedWatchdog(CoreInterface& core, bool debug) : _core(&core), _debug(debug) {}

    void observe(const std::vector<TorrentStatus>& statuses, double now);
    void set_core(CoreInterface& core) { _core = &core; }

private:
    CoreInterface* _core;
    bool _debug;
    int _zero_ticks = 0;
    double _last_diag = 0.0;
    double _last_announce = 0.0;
};

}  // namespace talvoro
