#include "client/torrent_data_removal.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>

#include "client/existing_data.h"
#include "core/log.h"
#include "core/paths.h"
#include "engine/core_interface.h"

namespace talvoro {

namespace {

// The torrent's file below `base` when every step down to it is a real folder and the file
// itself a regular file: no symbolic link is followed, so nothing outside `base` is reached.
std::optional<fs::path> plain_file_below(const fs::path& base, const std::string& rel_path) {
    fs::path at = base;
    const fs::path rel = path_from_utf8(rel_path);
    for (auto part = rel.begin(); part != rel.end(); ++part) {
        if (part->empty() || *part == ".")
            continue;
        at /= *part;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(at, ec);
        if (ec)
            return std::nullopt;
        const bool last = std::next(part) == rel.end();
        if (last ? !fs::is_regular_file(status) : !fs::is_directory(status))
            return std::nullopt;
    }
    if (at == base)
        return std::nullopt;
    return at;
}

// A folder of the torrent's own that the deletion emptied (never a link to one).
void remove_if_empty_folder(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(folder, ec)) && fs::is_empty(folder, ec) && !ec)
        fs::remove(folder, ec);
}

}  // namespace

bool is_safe_relative_path(const std::string& rel_path) {
    if (rel_path.empty())
        return false;
    std::string text = rel_path;
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text[0] == '/')
        return false;
    if (text.size() >= 2 && text[1] == ':')
        return false;  // a drive, on any system
    fs::path p = path_from_utf8(text);
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory())
        return false;
    for (const fs::path& part : p)
        if (part == "..")
            return false;
    return true;
}

TorrentDataRemoval::TorrentDataRemoval(CoreInterface& core, ExistingData& existing)
    : _core(core), _existing(existing) {}

bool TorrentDataRemoval::_delete_torrent_data(const std::string& info_hash,
                                              const std::optional<std::vector<FileEntry>>& files) {
    std::vector<FileEntry> list;
    if (files) {
        list = *files;
    } else {
        try_logged("File list for deleting " + info_hash,
                   [&] { list = _core.get_files(info_hash); });
    }
    if (list.empty())
        return false;

    // The torrent's folder as the user knows it; a link there is the user's own choice.
    std::error_code ec;
    const fs::path base =
        fs::weakly_canonical(path_from_utf8(_existing._torrent_base_folder(info_hash)), ec);
    if (ec || base.empty() || !fs::is_directory(base, ec))
        return false;

    bool deleted_any = false;
    std::set<fs::path> folders;
    for (const FileEntry& file : list) {
        if (!is_safe_relative_path(file.path))
            continue;
        std::optional<fs::path> target = plain_file_below(base, file.path);
        if (!target || !fs::remove(*target, ec) || ec)
            continue;
        deleted_any = true;
        for (fs::path folder = target->parent_path(); folder != base && folder.has_relative_path();
             folder = folder.parent_path())
            folders.insert(folder);
    }
    // Pieces of files that were not wanted, kept by the engine beside the data.
    if (std::optional<fs::path> parts = plain_file_below(base, "." + info_hash + ".parts"))
        fs::remove(*parts, ec);

    std::vector<fs::path> deepest_first(folders.begin(), folders.end());
    std::stable_sort(
        deepest_first.begin(), deepest_first.end(), [](const fs::path& a, const fs::path& b) {
            return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
        });
    for (const fs::path& folder : deepest_first)
        remove_if_empty_folder(folder);
    return deleted_any;
}

}  // namespace talvoro
