#pragma once

#include <string>

namespace talvoro {

// The info hash a magnet link names, written as the engine writes a torrent's hash (40
// lower-case hex digits of the v1 hash, else of the v2 hash cut to 20 bytes); empty when
// the link names none it can read.
std::string magnet_info_hash(const std::string& magnet_uri);

}  // namespace talvoro
