#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/records.h"

namespace talvoro {

class CoreInterface;
class ExistingData;

// Whether a torrent's relative file path may be resolved below its folder: not empty, not
// absolute (no root or drive), and without a ".." component.
bool is_safe_relative_path(const std::string& rel_path);

// Deletes the files a torrent lists, from the window's side, after the engine removed it.
class TorrentDataRemoval {
public:
    TorrentDataRemoval(CoreInterface& core, ExistingData& existing);

    // Only the listed files are deleted, each only when it lies inside the torrent's
    // resolved folder; afterwards the folders that directly held a deleted file go when
    // they are empty, never the torrent's folder itself. Without `files` the engine's list
    // is used. Returns whether any file was deleted. Never throws.
    bool _delete_torrent_data(const std::string& info_hash,
                              const std::optional<std::vector<FileEntry>>& files = std::nullopt);

private:
    CoreInterface& _core;
    ExistingData& _existing;
};

}  // namespace talvoro
