/*
 * Records, before a move of torrent data, which files and folders the target lacks, so that a
 * failed move can be undone there. The constructor must therefore run before the move starts;
 * remove() works only from the two lists it filled. When source and target are the same folder, or
 * the object is default-constructed, both lists stay empty and remove() does nothing.
 */
#include "engine/move_leftovers.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "core/log.h"
#include "core/paths.h"

namespace talvoro {

namespace {

// Does not follow links, so a dangling link counts as present. An unreadable status gives false,
// which makes remove() leave that file alone.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

MoveLeftovers::MoveLeftovers(fs::path source, fs::path target,
                             const std::vector<std::string>& files)
    : _source(std::move(source)), _target(std::move(target)) {
    std::error_code ec;
    // Into its own folder a move changes nothing, and every file there is the original.
    if (_source.lexically_normal() == _target.lexically_normal() ||
        fs::equivalent(_source, _target, ec))
        return;
    // Files share parent folders: the set keeps each folder once and sorts parents before
    // children.
    std::set<fs::path> folders;
    if (!present(_target))
        folders.insert(_target);
    for (const std::string& file : files) {
        // relative_path drops a root, since joining an absolute path would replace the target
        // altogether.
        const fs::path relative = path_from_utf8(file).relative_path();
        if (relative.empty() || present(_target / relative))
            continue;
        _files.push_back(relative);
        // For a/b/c.bin this notes a/b, then a. It stops at a folder already noted or present, as
        // those above it were then noted or exist.
        for (fs::path up = relative.parent_path(); !up.empty(); up = up.parent_path()) {
            if (folders.count(_target / up) || present(_target / up))
                break;
            folders.insert(_target / up);
        }
    }
    _folders.assign(folders.begin(), folders.end());
    // A folder sorts before what lies in it: backwards, the deepest come first.
    std::reverse(_folders.begin(), _folders.end());
}

std::string MoveLeftovers::target_refusal() const {
    const std::string reason = write_refusal(_target);
    return reason.empty() ? reason : reason + ": " + utf8_of(_target);
}

// Compares path text only. With source /d/a, /d/a/x/y maps to x/y below the target, while /d/b/z
// gives ../b/z and is returned unchanged.
fs::path MoveLeftovers::in_target(const fs::path& source_file) const {
    const fs::path relative = source_file.lexically_relative(_source);
    if (relative.empty() || *relative.begin() == "..")
        return source_file;
    return _target / relative;
}

int MoveLeftovers::remove() const {
    int removed = 0;
    std::error_code ec;
    for (const fs::path& file : _files) {
        if (!present(_target / file) || !present(_source / file))
            continue;
        // False without an error means the file was already gone, which is not worth a log line.
        if (fs::remove(_target / file, ec))
            ++removed;
        else if (ec)
            _log("Removing a partial copy failed: " + utf8_of(_target / file) + ": " + ec.message());
    }
    // Runs after the files, which would keep their folders from being empty; removing a child
    // folder can in turn empty its parent.
    for (const fs::path& folder : _folders) {
        if (fs::is_directory(folder, ec) && fs::is_empty(folder, ec) && fs::remove(folder, ec))
            ++removed;
    }
    return removed;
}

}  // namespace talvoro
