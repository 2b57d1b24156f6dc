#pragma once

#include <string>

#include "client/user_choices.h"

namespace talvoro {

class CoreInterface;

// A stop the engine refuses becomes a pause, so the torrent is held either way.
void stop_or_pause(CoreInterface& core, const std::string& info_hash);

enum class ResumeFailure { pass_on, log };

// Puts `hold` into effect in the engine, then records it. Engine failures are passed on
// before anything is recorded, except a failed resume under ResumeFailure::log, which is
// logged and recorded all the same.
void apply_hold(CoreInterface& core, UserChoices& choices, const std::string& info_hash,
                UserChoices::Hold hold, ResumeFailure on_resume_failure = ResumeFailure::pass_on);

}  // namespace talvoro
