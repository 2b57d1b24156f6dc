#pragma once

#include <optional>
#include <string>

#include "engine/core_interface.h"

namespace talvoro::testing {

// The engine's record of one torrent now; nullopt while it does not know the torrent.
inline std::optional<TorrentStatus> status_of(CoreInterface& core, const std::string& hash) {
    for (const TorrentStatus& status : core.get_status_snapshot())
        if (status.info_hash == hash)
            return status;
    return std::nullopt;
}

}  // namespace talvoro::testing
