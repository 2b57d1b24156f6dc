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

// Deletes a torrent's data from the client's side once the engine has let go of it.
class TorrentDataRemoval {
public:
    TorrentDataRemoval(CoreInterface& core, ExistingData& existing);

    // Deletes the listed files below the torrent's folder (its session entry's, the
    // database's or the configured folder), each only when it is a regular file reached
    // through real folders: a symbolic link, to a file or a folder, is never followed and
    // never deleted. The torrent's own folders that this empties go too, never the
    // torrent's folder itself. Without `files` the engine's list is used. Returns whether
    // any file was deleted. Never throws.
    bool _delete_torrent_data(const std::string& info_hash,
                              const std::optional<std::vector<FileEntry>>& files = std::nullopt);

private:
    CoreInterface& _core;
    ExistingData& _existing;
};

}  // namespace talvoro
