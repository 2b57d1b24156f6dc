#pragma once

#include <string>

namespace talvoro {

// Version text of the BitTorrent library the engine is built on.
std::string libtorrent_version();

}  // namespace talvoro
