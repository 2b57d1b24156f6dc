#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/core_interface.h"

namespace talvoro {

class Config;
struct CommandLine;

// The outcome handed to the main window: whether an engine runs, why not, and which.
struct EngineSelection {
    bool core_enabled = false;
    std::optional<std::string> core_reason;
    std::unique_ptr<CoreInterface> core_instance;
};

// Builds the engine before any window exists: in this process first (or the worker child
// first with --core-proxy), each the other's fall-back, nothing with --no-core. Logs each
// outcome; never throws.
EngineSelection _select_engine(Config& config, const CommandLine& options);

}  // namespace talvoro
