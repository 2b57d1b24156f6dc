/*
 * Forwards to the core's `running_executable_path` and keeps no state.
 */
#include "app/process_info.h"

#include "core/process_path.h"

namespace talvoro {

std::string executable_path() {
    return running_executable_path();
}

}  // namespace talvoro
