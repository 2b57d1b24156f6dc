#pragma once

#include <cstddef>

namespace talvoro {

class CoreInterface;

// After five passes with nothing moving, announces every torrent again (at most every
// 30 s) and, with diagnostics on, logs the engine's state (at most every 10 s).
class ZeroSpeedWatchdog {
public:
    ZeroSpeedWatchdog(CoreInterface& core, bool debug) : _core(&core), _debug(debug) {}

    // `idle`: no torrent of the `torrents` fetches or has a peer.
    void observe(size_t torrents, bool idle, double now);

private:
    CoreInterface* _core;
    bool _debug;
    int _zero_ticks = 0;
    double _last_diag = 0.0;
    double _last_announce = 0.0;
};

}  // namespace talvoro
