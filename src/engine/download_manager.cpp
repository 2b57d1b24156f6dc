/*
 * Forwards each tick to a scheduler that applies its limits to whichever engine is current.
 */
#include "engine/download_manager.h"

#include <utility>

namespace talvoro {

// The scheduler is built on the held reference, so the caller's Config must outlive this object.
DownloadManager::DownloadManager(CoreInterface& core, const Config& config, Scheduler::Clock clock)
    : _core(&core), _config(config), _scheduler(_config, std::move(clock)) {}

void DownloadManager::tick() {
    _scheduler.apply(*_core);
}

void DownloadManager::reset_schedule() {
    _scheduler.reset();
    _scheduler.apply(*_core);
}

}  // namespace talvoro
