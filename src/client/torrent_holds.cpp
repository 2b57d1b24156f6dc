/*
 * Carries a hold to the engine first and to the user's recorded choices second, falling back from
 * stop to pause where needed.
 */
#include "client/torrent_holds.h"

#include "core/log.h"
#include "engine/core_interface.h"

namespace talvoro {

void stop_or_pause(CoreInterface& core, const std::string& info_hash) {
    try {
        core.stop_torrent(info_hash);
    } catch (...) {
        log_caught("Stop of " + info_hash + " (pausing instead)");
        // This call is not guarded: if the pause throws too, the exception leaves apply_hold
        // before its record is written.
        core.pause_torrent(info_hash);
    }
}

void apply_hold(CoreInterface& core, UserChoices& choices, const std::string& info_hash,
                UserChoices::Hold hold, ResumeFailure on_resume_failure) {
    switch (hold) {
        case UserChoices::Hold::stopped:
            stop_or_pause(core, info_hash);
            break;
        case UserChoices::Hold::paused:
            core.pause_torrent(info_hash);
            break;
        case UserChoices::Hold::none:
            if (on_resume_failure == ResumeFailure::pass_on)
                core.resume_torrent(info_hash);
            else
                try_logged("Resume of " + info_hash, [&] { core.resume_torrent(info_hash); });
            break;
    }
    // Records the hold asked for, so a stop that became a pause still counts as stopped.
    choices.set(info_hash, hold);
}

}  // namespace talvoro
