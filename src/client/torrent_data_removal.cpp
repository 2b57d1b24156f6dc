#include "client/torrent_data_removal.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "client/existing_data.h"
#include "client/path_text.h"
#include "core/log.h"
#include "core/paths.h"
#include "engine/core_interface.h"

namespace talvoro {

namespace {

// `inner` lies strictly below `folder`, after symbolic links in both are resolved.
bool lies_below(const fs::path& inner, const fs::path& folder) {
    std::error_code ec;
    fs::path base = fs::weakly_canonical(folder, ec);
    if (ec || base.empty())
        return false;
    fs::path target = fs::weakly_canonical(inner, ec);
    if (ec)
        return false;
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (b->empty())
            continue;  // a trailing separator
        if (t == target.end() || *t != *b)
            return false;
    }
    return t != target.end();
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
        try {
            list = _core.get_files(info_hash);
        } catch (...) {
            log_caught("TorrentDataRemoval::_delete_torrent_data");
            list.clear();
        }
    }
    if (list.empty())
        return false;

    bool deleted_any = false;
    std::set<std::string> held;
    std::set<std::string> bases;
    for (const FileEntry& file : list) {
        if (!is_safe_relative_path(file.path))
            continue;
        try {
            std::optional<ExistingData::Location> location =
                _existing._resolve_file_location(file.path, info_hash);
            if (!location || location->base.empty() || !path_exists(location->path))
                continue;
            fs::path target = path_from_utf8(location->path);
            // The file itself may be a link; what must lie inside is the folder holding it.
            fs::path parent = target.parent_path();
            fs::path base = path_from_utf8(location->base);
            std::error_code ec;
            bool inside = fs::equivalent(parent, base, ec) || lies_below(parent, base);
            if (!inside)
                continue;
            std::error_code type_ec;
            auto status = fs::symlink_status(target, type_ec);
            if (type_ec || fs::is_directory(status))
                continue;
            if (fs::remove(target, ec) && !ec) {
                deleted_any = true;
                held.insert(utf8_of(parent));
                bases.insert(utf8_of(fs::weakly_canonical(base, ec)));
            }
        } catch (...) {
            log_caught("TorrentDataRemoval::_delete_torrent_data");
        }
    }

    std::vector<std::string> folders(held.begin(), held.end());
    std::stable_sort(
        folders.begin(), folders.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& folder : folders) {
        std::error_code ec;
        fs::path p = path_from_utf8(folder);
        if (bases.count(utf8_of(fs::weakly_canonical(p, ec))))
            continue;  // the torrent's own download folder stays
        if (fs::is_directory(p, ec) && fs::is_empty(p, ec) && !ec)
            fs::remove(p, ec);
    }
    return deleted_any;
}

}  // namespace talvoro
