#pragma once

#include <string>

namespace talvoro {

// The running program's own executable as an absolute path; empty when it cannot be told.
std::string running_executable_path();

}  // namespace talvoro
