#pragma once

#include "core/config.h"
#include "core/scheduler.h"
#include "engine/core_interface.h"

namespace talvoro {

// Drives the engine from the window's refresh loop: today the quiet-hours schedule.
class DownloadManager {
public:
    DownloadManager(CoreInterface& core, const Config& config, Scheduler::Clock clock = {});

    // Applies the schedule to the current engine. Failures (an unreadable schedule entry,
    // a failed engine call) reach the caller; the call is made again at the next tick.
    void tick();

    // For the settings dialog, after it has put the configured global limits back: forgets
    // the limits given so far and applies once, so an open window's limits return.
    void reset_schedule();

    // The window may swap its engine (a null engine for a real one).
    void set_core(CoreInterface& core) { _core = &core; }
    CoreInterface& core() const { return *_core; }

    Scheduler& scheduler() { return _scheduler; }
    const Scheduler& scheduler() const { return _scheduler; }

private:
    CoreInterface* _core;
    const Config& _config;
    Scheduler _scheduler;
};

}  // namespace talvoro
