#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/json_format.h"
#include "core/store_error.h"

namespace talvoro {

// A failed write of the session file, or a bad argument (then without a file).
class SessionStoreError : public StoreError {
public:
    using StoreError::StoreError;
};

// session.json (the torrents to bring back at the next start) and the `torrents` folder of
// private .torrent copies. A thin file layer: nothing is cached between calls.
//
// The entries are one JSON object keyed by info hash, in the order the torrents were first
// recorded; each value is whatever object the file holds for that hash.
class SessionStore {
public:
    // Creates the file's folder and the torrents folder; a failure throws
    // std::filesystem::filesystem_error.
    explicit SessionStore(std::filesystem::path path = default_path(),
                          std::filesystem::path torrents_dir = default_torrents_dir());

    static std::filesystem::path default_path();          // session.json in the data directory
    static std::filesystem::path default_torrents_dir();  // torrents in the data directory

    const std::filesystem::path& path() const { return _path; }
    const std::filesystem::path& torrents_dir() const { return _torrents_dir; }

    // The entries in the file; an empty object when it is missing, unreadable, malformed
    // or not an object at the top level.
    Json load() const;

    // Replaces the whole file with `entries` (an object), atomically: a failed write leaves
    // the old file as it was. Throws SessionStoreError on failure.
    void save(const Json& entries) const;

    // Reads the file again and drops the hash's entry; the file is not rewritten when the
    // hash is not in it.
    void remove(const std::string& info_hash) const;

    // "<torrents folder>/<info hash>.torrent", whether or not the file exists. Throws
    // SessionStoreError for a hash that is not plain letters and digits.
    std::filesystem::path torrent_path_for(const std::string& info_hash) const;

private:
    std::filesystem::path _path;
    std::filesystem::path _torrents_dir;
};

}  // namespace talvoro
