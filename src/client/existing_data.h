#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/records.h"

namespace talvoro {

class CoreInterface;
class SavePaths;
class SessionKeeper;
class Storage;

// Bounds of the walk that looks for a single-file torrent's file.
struct DataSearchLimits {
    int max_dirs = 4000;  // directories visited in all, shared by every candidate
    int max_depth = 4;    // levels below each candidate
};

// The first component shared by every file path (backslashes read as slashes), or empty.
std::string root_name_of(const std::vector<FileEntry>& files);

// The folders searched for data already on disk, in order, without empty or repeated texts.
std::vector<std::string> existing_data_candidates(const SavePaths& paths,
                                                  const std::optional<std::string>& preferred,
                                                  const std::optional<std::string>& torrent_path);

// The folder under which every listed file already lies with its size (also with the root
// folder left out), or, for a one-file torrent, the folder the bounded walk found it in.
// A folder other than the chosen one (`preferred`, else the configured folder) counts only
// when the data there passes the piece check of the .torrent at `torrent_path`
// (TorrentPieces), so a user's own same-named file is never taken for the torrent's.
std::optional<std::string> find_existing_data_path(const SavePaths& paths,
                                                   const std::vector<FileEntry>& files,
                                                   const std::optional<std::string>& preferred,
                                                   const std::optional<std::string>& torrent_path,
                                                   DataSearchLimits limits = {});

// Where a known torrent's files are on disk, for opening, deleting and the missing-files
// mark. Owned by the main window next to the session keeper whose entries it reads and
// corrects.
class ExistingData {
public:
    ExistingData(const SavePaths& paths, CoreInterface& core, Storage& storage,
                 SessionKeeper& session);

    std::optional<std::string> _find_existing_data_path(
        const std::optional<TorrentSummary>& meta, const std::optional<std::string>& preferred,
        const std::optional<std::string>& torrent_path = std::nullopt) const;
    std::optional<std::string> _find_existing_data_path(
        const std::vector<FileEntry>& files, const std::optional<std::string>& preferred,
        const std::optional<std::string>& torrent_path = std::nullopt) const;

    // Relative path of the torrent's largest file (the first of equal sizes); none without
    // metadata or engine.
    std::optional<std::string> _pick_primary_file(const std::string& info_hash);

    // Absolute path for a file of the torrent (it may not exist); none for an empty input.
    std::optional<std::string> _resolve_file_path(const std::string& rel_path,
                                                  const std::string& info_hash = {});

    // Folder text to its normalised form, for one round of probes over many torrents that
    // share a few folders.
    using FolderMemo = std::unordered_map<std::string, std::string>;
    // Whether every one of the torrent's files (relative paths; empty ones are skipped) lies
    // where _resolve_file_path would find it. Asks the disk once per file in the usual case,
    // and for a folder's place once per `folders` given.
    bool _files_present(const std::string& info_hash, const std::vector<std::string>& rel_paths,
                        FolderMemo* folders = nullptr);

    // Searches for the torrent's data and records a folder that holds it in the database
    // and the session entry.
    std::optional<std::string> _resolve_existing_base_for_hash(const std::string& info_hash);

    // The folder a torrent's files are looked for first: the session entry's save_path, the
    // database's folder or the configured one, normalised; once per `folders` given.
    std::string _torrent_base_folder(const std::string& info_hash, FolderMemo* folders = nullptr);

    // The resolved path together with the folder it was resolved against.
    struct Location {
        std::string path;
        std::string base;
    };
    std::optional<Location> _resolve_file_location(const std::string& rel_path,
                                                   const std::string& info_hash);

    DataSearchLimits limits;

private:
    std::optional<std::string> _recorded_folder(const std::string& info_hash);
    // The folder text before normalisation: the entry's, the database's or the configured one.
    std::string _base_folder_text(const std::string& info_hash);
    // The folder the torrent's data was found in elsewhere, once looked for.
    using MovedBase = std::optional<std::optional<std::string>>;
    // Where a file lies on disk: as given when absolute, in `base`, or in the folder the
    // torrent's data was found in; nothing when it is in none of them.
    std::optional<Location> _find_file(const std::string& rel_path, const std::string& info_hash,
                                       const std::string& base, MovedBase& moved);

    const SavePaths& _paths;
    CoreInterface& _core;
    Storage& _storage;
    SessionKeeper& _session;
};

}  // namespace talvoro
