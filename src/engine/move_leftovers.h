#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace talvoro {

// What a failed move of a torrent's data may leave in the target folder: the copies it made
// there and the folders it created, never a file or folder that was there before.
class MoveLeftovers {
public:
    MoveLeftovers() = default;
    // Notes which of `files` (paths relative to both folders) and of the folders on their way
    // are missing below `target` now: only those may be taken away later.
    MoveLeftovers(std::filesystem::path source, std::filesystem::path target,
                  const std::vector<std::string>& files);

    // Why the target takes no writes now (read-only, no permission, full); empty when it may.
    std::string target_refusal() const;
    // Where the move would have put a file of the source folder.
    std::filesystem::path in_target(const std::filesystem::path& source_file) const;

    // Removes each noted file the move put below the target whose original still lies below
    // the source (a file only the target holds is the data itself), then the noted folders
    // left empty, deepest first. Returns how many entries it removed.
    int remove() const;

private:
    std::filesystem::path _source;
    std::filesystem::path _target;
    std::vector<std::filesystem::path> _files;    // relative
    std::vector<std::filesystem::path> _folders;  // below the target, deepest first
};

}  // namespace talvoro
