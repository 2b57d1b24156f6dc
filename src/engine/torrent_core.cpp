#include <libtorrent/version.hpp>

#include "engine/engine_info.h"

namespace talvoro {

std::string libtorrent_version() { return lt::version(); }

}  // namespace talvoro
