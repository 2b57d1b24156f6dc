#pragma once

#include <string>
#include <vector>

#include "core/log.h"

namespace talvoro {

// What the single-instance channel needs from the running window: bring it to the front
// and open a path or magnet link handed over by a second start.
class InstanceTarget {
public:
    virtual ~InstanceTarget() = default;
    // Shows the window normally when minimized, otherwise shows it; then raises and
    // activates it.
    virtual void _ensure_window_visible() = 0;
    virtual void open_torrent_path(const std::string& path) = 0;
    // Several at once, as one start or hand-over brings them: a failure of one is logged
    // and the others still open.
    virtual void open_torrent_paths(const std::vector<std::string>& paths) {
        for (const std::string& path : paths)
            try_logged("Opening " + path, [&] { open_torrent_path(path); });
    }
};

}  // namespace talvoro
