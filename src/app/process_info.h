#pragma once

#include <string>

namespace talvoro {

// The running program's own executable, as an absolute path.
std::string executable_path();

}  // namespace talvoro
