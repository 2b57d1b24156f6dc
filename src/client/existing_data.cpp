/*
 * Works out where a torrent's files lie on disk. The free search functions try an ordered list of
 * likely folders, first for the complete file list and then, for a one-file torrent, by a bounded
 * directory walk; a hit outside the chosen folder must also pass a piece check. The class builds
 * on them: it takes a base folder from the session entry, the database or the configuration, and
 * starts the search when a file is absent there. A successful search is written back to both
 * stores, so a lookup can change them.
 */
#include "client/existing_data.h"

#include <QString>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "client/path_text.h"
#include "client/save_paths.h"
#include "client/session_keeper.h"
#include "client/torrent_pieces.h"
#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/storage.h"
#include "engine/core_interface.h"

namespace talvoro {

namespace {

// Both kinds of slash separate and empty pieces are dropped, so "a\b//c/" gives a, b, c. An empty
// path, or one made of separators, gives an empty list.
std::vector<std::string> split_torrent_path(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t cut = path.find('/', start);
        if (cut == std::string::npos)
            cut = path.size();
        if (cut > start)
            parts.push_back(path.substr(start, cut - start));
        // Without a further separator, cut is the size, so start becomes size + 1 and the loop
        // ends.
        start = cut + 1;
    }
    return parts;
}

std::string join_parts(const std::vector<std::string>& parts, size_t from) {
    std::string out;
    for (size_t i = from; i < parts.size(); ++i) {
        if (!out.empty())
            out += '/';
        out += parts[i];
    }
    return out;
}

// A listed size of 0 asks for no more than a regular file of that name. For other sizes an
// unreadable file fails by itself, because path_file_size then answers -1.
bool file_matches(const std::string& folder, const std::string& rel, long long size) {
    std::string full = path_join(folder, rel);
    if (!path_is_file(full))
        return false;
    if (size == 0)
        return true;
    return path_file_size(full) == size;
}

// With root "Show", "Show/s1/a.mkv" becomes "s1/a.mkv". A path of one component is returned whole,
// since for a one-file torrent the root is the file name and removing it would leave nothing.
std::string without_root(const std::string& path, const std::string& root) {
    std::vector<std::string> parts = split_torrent_path(path);
    if (parts.size() == 1)
        return parts[0];
    if (!parts.empty() && parts[0] == root)
        return join_parts(parts, 1);
    return join_parts(parts, 0);
}

// State of one search, passed down the recursion. The reference members point at the caller's
// variables, which must outlive it. The counter and the exhausted flag carry over between
// candidates, which makes max_dirs a budget for the whole search.
struct Walk {
    const std::string& target;
    long long target_size;
    const QString& inner_folded;
    int inner_length;
    DataSearchLimits limits;
    const std::function<bool(const std::string&)>& accept;
    int visited = 0;
    bool exhausted = false;
};

// Turns the directory holding the file into the folder the torrent's path is relative to. With
// inner folder "Show", a file in "/d/show" yields "/d"; a directory that does not end in the inner
// folder is returned itself.
std::optional<std::string> found_at(const fs::path& dir, const Walk& walk) {
    std::string text = utf8_of(dir);
    if (walk.inner_length == 0)
        return text;
    QString qdir = QString::fromStdString(path_normalize(text));
    QString folded = qdir.toCaseFolded();
    // The match must begin at a component. "/d/myshow" ends with "show", but the character before
    // it, at index 9 - 4 - 1 = 4, is "y", so nothing is cut off.
    bool at_boundary = folded.size() == walk.inner_folded.size() ||
                       (folded.size() > walk.inner_folded.size() &&
                        (folded[folded.size() - walk.inner_folded.size() - 1] == '/' ||
                         folded[folded.size() - walk.inner_folded.size() - 1] == '\\'));
    if (!folded.endsWith(walk.inner_folded) || !at_boundary)
        return text;
    // Comparison used the folded texts, but the cut is made on the unfolded one with the unfolded
    // length, so the result keeps the letter case found on disk.
    QString cut = qdir.left(qdir.size() - walk.inner_length);
    // "/d/show" leaves "/d/", which loses its separator here; stopping at one character preserves
    // a bare "/".
    while (cut.size() > 1 && (cut.endsWith('/') || cut.endsWith('\\')))
        cut.chop(1);
    return cut.isEmpty() ? text : cut.toStdString();
}

// Top-down, in listing order, like a plain directory walk; symbolic links to folders are
// not followed.
std::optional<std::string> walk_dir(const fs::path& dir, int depth, Walk& walk) {
    // Counted before the depth test and before opening, so directories that are too deep or
    // unreadable use up the budget too. With max_dirs at 4000, the 4001st visit sets the flag.
    if (++walk.visited > walk.limits.max_dirs) {
        walk.exhausted = true;
        return std::nullopt;
    }
    // The candidate itself is depth 0, so a max_depth of 4 still looks at files four levels below
    // it.
    if (depth > walk.limits.max_depth)
        return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
        return std::nullopt;
    // Subfolders are gathered first and entered after this directory's own file has been tested,
    // so a match here wins over a deeper one.
    std::vector<fs::path> subdirs;
    bool has_target = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        // is_directory follows links, so a link to a folder would pass as a folder without this
        // separate test, and a link cycle could then be walked round and round.
        bool is_link = entry.is_symlink(type_ec);
        if (entry.is_directory(type_ec) && !type_ec) {
            if (!is_link)
                subdirs.push_back(entry.path());
        } else if (utf8_of(entry.path().filename()) == walk.target) {
            has_target = true;
        }
    }
    if (has_target) {
        long long size = path_file_size(utf8_of(dir / path_from_utf8(walk.target)));
        // The size >= 0 test is needed for a target size of 0, which would otherwise accept a file
        // whose size cannot be read.
        if (size >= 0 && (walk.target_size == 0 || size == walk.target_size)) {
            std::optional<std::string> found = found_at(dir, walk);
            // A refused folder does not end the walk; the search goes on into the subfolders.
            if (found && walk.accept(*found))
                return found;
        }
    }
    for (const fs::path& sub : subdirs) {
        std::optional<std::string> found = walk_dir(sub, depth + 1, walk);
        // An empty result alone cannot tell "not here" from "budget spent", so the flag is checked
        // as well to unwind the whole recursion.
        if (found || walk.exhausted)
            return found;
    }
    return std::nullopt;
}

}  // namespace

// "Show/a" and "Show/b" give "Show"; "Show/a" and "Other/b" give an empty text. The comparison is
// case-sensitive, and a lone "a.mkv" yields the file name itself as root.
std::string root_name_of(const std::vector<FileEntry>& files) {
    std::optional<std::string> root;
    bool any = false;
    for (const FileEntry& file : files) {
        std::vector<std::string> parts = split_torrent_path(file.path);
        if (parts.empty())
            continue;
        any = true;
        if (!root)
            root = parts[0];
        else if (*root != parts[0])
            return {};
    }
    return any && root ? *root : std::string();
}

// The order is significant: find_existing_data_path takes the first folder that qualifies, and it
// also treats the front entry as the chosen folder when a preferred one is given.
std::vector<std::string> existing_data_candidates(const SavePaths& paths,
                                                  const std::optional<std::string>& preferred,
                                                  const std::optional<std::string>& torrent_path) {
    std::vector<std::string> out;
    // Repeats are detected by exact text and the first position is kept; two different spellings
    // of one folder both stay in the list.
    auto add = [&](const std::string& text) {
        if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end())
            out.push_back(text);
    };
    if (preferred && !preferred->empty()) {
        std::string folder = paths._normalize_save_path(*preferred);
        // The preferred path may name a file, in which case the folder containing it is searched.
        add(path_is_file(folder) ? path_dirname(folder) : folder);
    }
    if (torrent_path && !torrent_path->empty())
        add(path_dirname(path_absolute(*torrent_path)));
    add(paths.normalized_configured_save_path());
    add(paths._default_save_path());
    std::string home = utf8_of(home_dir());
    add(path_join(path_join(home, "Documents"), "Semrik Torrent"));
    for (const char* name : {"Downloads", "Desktop", "Videos", "Music"})
        add(path_join(home, name));
    std::string onedrive = env_value("OneDrive");
    // The second variable is a fallback, read when the first is empty; with neither set, no
    // OneDrive folders are added.
    if (onedrive.empty())
        onedrive = env_value("OneDriveCommercial");
    if (!onedrive.empty()) {
        add(path_join(path_join(onedrive, "Documents"), "Semrik Torrent"));
        for (const char* name : {"Downloads", "Desktop", "Videos", "Music"})
            add(path_join(onedrive, name));
    }
    return out;
}

// Tries the complete file list in every existing candidate before any walking starts, so an exact
// layout in a late candidate beats a deeper find in an early one.
std::optional<std::string> find_existing_data_path(const SavePaths& paths,
                                                   const std::vector<FileEntry>& files,
                                                   const std::optional<std::string>& preferred,
                                                   const std::optional<std::string>& torrent_path,
                                                   DataSearchLimits limits) {
    if (files.empty())
        return std::nullopt;
    std::string root = root_name_of(files);
    std::vector<std::string> candidates = existing_data_candidates(paths, preferred, torrent_path);

    // The download would write into whatever it is pointed at, so a same-named file of the
    // user's own outside the chosen folder must never become the torrent's: such data is
    // taken only when its pieces hash right.
    const std::string chosen =
        path_normalize(preferred && !preferred->empty() && !candidates.empty()
                           ? candidates.front()
                           : paths.normalized_configured_save_path());
    // The outer optional says whether the .torrent has been read yet, the inner one whether that
    // gave usable pieces. The file is thus read at most once per search, and not at all while hits
    // stay in the chosen folder.
    std::optional<std::optional<TorrentPieces>> pieces;
    const std::function<bool(const std::string&)> accept = [&](const std::string& folder) {
        if (path_normalize(folder) == chosen)
            return true;
        if (!pieces)
            pieces = TorrentPieces::read(torrent_path.value_or(std::string()));
        // Without usable pieces, every folder other than the chosen one is refused.
        return pieces->has_value() && (*pieces)->sample_matches(folder);
    };

    for (const std::string& candidate : candidates) {
        if (!path_is_dir(candidate))
            continue;
        bool all = std::all_of(files.begin(), files.end(), [&](const FileEntry& file) {
            return file_matches(candidate, file.path, file.size);
        });
        if (all && accept(candidate))
            return candidate;
        // Second layout: the candidate may itself be the torrent's top folder, perhaps renamed.
        // For "Show/a.mkv" this looks for "a.mkv" directly in the candidate.
        if (!root.empty()) {
            bool all_rootless = std::all_of(files.begin(), files.end(), [&](const FileEntry& f) {
                return file_matches(candidate, without_root(f.path, root), f.size);
            });
            if (all_rootless && accept(candidate))
                return candidate;
        }
    }

    // The walk looks for a single name and size, so a torrent of several files ends here.
    if (files.size() != 1)
        return std::nullopt;
    std::string rel = files[0].path;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    std::string target = path_basename(rel);
    if (target.empty())
        return std::nullopt;
    // "Show/s1/a.mkv" splits into target "a.mkv" and inner folder "Show/s1", the part found_at
    // later removes from the end of the directory.
    std::string inner = path_dirname(rel);
    if (!inner.empty())
        inner = path_normalize(inner);
    // path_normalize writes an empty folder as "."; clearing it makes the inner length 0, which
    // found_at reads as nothing to cut.
    if (inner == ".")
        inner.clear();
    QString inner_q = QString::fromStdString(inner);
    QString inner_folded = inner_q.toCaseFolded();
    // Built once outside the loop so that the visit count is shared by the candidates.
    Walk walk{target, files[0].size, inner_folded, static_cast<int>(inner_q.size()),
              limits, accept};
    for (const std::string& candidate : candidates) {
        if (!path_is_dir(candidate))
            continue;
        std::optional<std::string> found = walk_dir(path_from_utf8(candidate), 0, walk);
        if (found)
            return found;
        // A spent budget ends the search at once, as the next candidate would exceed it on its
        // first visit.
        if (walk.exhausted)
            return std::nullopt;
    }
    return std::nullopt;
}

ExistingData::ExistingData(const SavePaths& paths, CoreInterface& core, Storage& storage,
                           SessionKeeper& session)
    : _paths(paths), _core(core), _storage(storage), _session(session) {}

std::optional<std::string> ExistingData::_find_existing_data_path(
    const std::optional<TorrentSummary>& meta, const std::optional<std::string>& preferred,
    const std::optional<std::string>& torrent_path) const {
    if (!meta)
        return std::nullopt;
    return find_existing_data_path(_paths, meta->files, preferred, torrent_path, limits);
}

std::optional<std::string> ExistingData::_find_existing_data_path(
    const std::vector<FileEntry>& files, const std::optional<std::string>& preferred,
    const std::optional<std::string>& torrent_path) const {
    return find_existing_data_path(_paths, files, preferred, torrent_path, limits);
}

std::optional<std::string> ExistingData::_pick_primary_file(const std::string& info_hash) {
    std::vector<FileEntry> files;
    try {
        files = _core.get_files(info_hash);
    } catch (...) {
        log_caught("ExistingData::_pick_primary_file");
        return std::nullopt;
    }
    if (files.empty())
        return std::nullopt;
    // Sizes 5, 9, 9 bring the first 9 to the front; an unstable sort could pick either.
    std::stable_sort(files.begin(), files.end(),
                     [](const FileEntry& a, const FileEntry& b) { return a.size > b.size; });
    return files.front().path;
}

std::optional<std::string> ExistingData::_recorded_folder(const std::string& info_hash) {
    try {
        return _storage.get_torrent_path(info_hash);
    } catch (...) {
        log_caught("ExistingData::_recorded_folder");
        return std::nullopt;  // a broken database counts as no record
    }
}

// The database is asked when the session entry has no folder and a hash is given; the configured
// folder is the last resort.
std::string ExistingData::_base_folder_text(const std::string& info_hash) {
    std::string folder = _session.entry_save_path(info_hash);
    if (folder.empty() && !info_hash.empty())
        folder = _recorded_folder(info_hash).value_or("");
    if (folder.empty())
        folder = _paths.configured_save_path();
    return folder;
}

// The memo is keyed by the text before normalisation, so torrents sharing a folder text pay for
// _normalize_save_path once. Without a memo it runs on each call.
std::string ExistingData::_torrent_base_folder(const std::string& info_hash, FolderMemo* folders) {
    if (!folders)
        return _paths._normalize_save_path(_base_folder_text(info_hash));
    auto [folder, fresh] = folders->try_emplace(_base_folder_text(info_hash));
    if (fresh)
        folder->second = _paths._normalize_save_path(folder->first);
    return folder->second;
}

// `moved` has three states: unset means not searched yet, an inner nullopt means searched without
// success, and a value is the folder found. The caller keeps it across calls so that many absent
// files cause one search, not one each.
std::optional<ExistingData::Location> ExistingData::_find_file(const std::string& rel_path,
                                                               const std::string& info_hash,
                                                               const std::string& base,
                                                               MovedBase& moved) {
    // The base is left empty for an absolute path, as no folder was joined to it.
    if (path_is_absolute(rel_path))
        return path_exists(rel_path) ? std::optional(Location{rel_path, {}}) : std::nullopt;
    std::string candidate = path_normalize(path_join(base, rel_path));
    if (path_exists(candidate))
        return Location{candidate, base};
    if (info_hash.empty())
        return std::nullopt;
    if (!moved)
        moved = _resolve_existing_base_for_hash(info_hash);
    if (!*moved)
        return std::nullopt;
    std::string elsewhere = path_normalize(path_join(**moved, rel_path));
    if (!path_exists(elsewhere))
        return std::nullopt;
    return Location{elsewhere, **moved};
}

// Unlike _find_file, this answers with the expected place under the base folder when the file is
// nowhere on disk, so callers still get a path. An absolute path is returned without asking the
// disk.
std::optional<ExistingData::Location> ExistingData::_resolve_file_location(
    const std::string& rel_path, const std::string& info_hash) {
    if (rel_path.empty())
        return std::nullopt;
    std::string base = _torrent_base_folder(info_hash);
    if (path_is_absolute(rel_path))
        return Location{rel_path, {}};
    MovedBase moved;
    if (std::optional<Location> found = _find_file(rel_path, info_hash, base, moved))
        return found;
    return Location{path_normalize(path_join(base, rel_path)), base};
}

std::optional<std::string> ExistingData::_resolve_file_path(const std::string& rel_path,
                                                            const std::string& info_hash) {
    std::optional<Location> location = _resolve_file_location(rel_path, info_hash);
    if (!location)
        return std::nullopt;
    return location->path;
}

// Stops at the first absent file; an empty list counts as present. The base folder and the search
// result are shared by the whole loop, and a file absent from the base can trigger the search and
// its write-back.
bool ExistingData::_files_present(const std::string& info_hash,
                                  const std::vector<std::string>& rel_paths, FolderMemo* folders) {
    const std::string base = _torrent_base_folder(info_hash, folders);
    MovedBase moved;
    for (const std::string& rel : rel_paths)
        if (!rel.empty() && !_find_file(rel, info_hash, base, moved))
            return false;
    return true;
}

std::optional<std::string> ExistingData::_resolve_existing_base_for_hash(
    const std::string& info_hash) {
    if (info_hash.empty())
        return std::nullopt;
    std::vector<FileEntry> files;
    try {
        files = _core.get_files(info_hash);
    } catch (...) {
        log_caught("ExistingData::_resolve_existing_base_for_hash");
        return std::nullopt;
    }
    if (files.empty())
        return std::nullopt;
    // The current base folder is passed as the preferred one, so data still lying there is
    // accepted without the piece check.
    std::string preferred = _torrent_base_folder(info_hash);
    std::optional<std::string> torrent_path = _session.entry_torrent_path(info_hash);
    std::optional<std::string> found;
    try {
        found = find_existing_data_path(_paths, files, preferred, torrent_path, limits);
    } catch (...) {
        log_caught("ExistingData::_resolve_existing_base_for_hash");
        found.reset();
    }
    if (!found)
        return std::nullopt;
    // Each store is updated in its own try block: a failure in one neither skips the other nor
    // loses the folder already found.
    try {
        _storage.record_torrent(info_hash, "", *found);
    } catch (...) {
        log_caught("ExistingData::_resolve_existing_base_for_hash");
    }
    try {
        if (_session.has_entry(info_hash))
            _session.set_entry_save_path(info_hash, *found);
    } catch (...) {
        log_caught("ExistingData::_resolve_existing_base_for_hash");
    }
    return found;
}

}  // namespace talvoro
