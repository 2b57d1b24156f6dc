/*
 * Loads and saves a JSON object of entries keyed by info hash, and names the .torrent file for a
 * hash. Each call works on the file afresh, so remove loads, erases and saves the whole object.
 * Content that load cannot use is marked there and moved aside by the next save, so starting from
 * an empty list does not destroy it.
 */
#include "core/session_store.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/atomic_file.h"
#include "core/damaged_file.h"
#include "core/paths.h"

namespace talvoro {

namespace fs = std::filesystem;

fs::path SessionStore::default_path() {
    return data_path({"session.json"});
}

fs::path SessionStore::default_torrents_dir() {
    return data_path({"torrents"});
}

SessionStore::SessionStore(fs::path path, fs::path torrents_dir)
    : _path(std::move(path)), _torrents_dir(std::move(torrents_dir)) {
    // A bare file name has no parent, and creating an empty path may fail.
    if (_path.has_parent_path())
        fs::create_directories(_path.parent_path());
    fs::create_directories(_torrents_dir);
}

Json SessionStore::load() const {
    std::error_code ec;
    if (!fs::exists(_path, ec)) {
        clear_damaged_mark(_path);
        return Json::object();
    }
    std::string text;
    std::optional<Json> entries;
    // A failed read leaves `entries` unset, so it takes the same path as malformed JSON.
    if (read_file(_path, text))
        entries = parse_json(text);
    if (!entries || !entries->is_object()) {
        // Told once, now: the list starts empty and the file waits for the first save.
        mark_damaged(_path);
        return Json::object();
    }
    clear_damaged_mark(_path);
    return std::move(*entries);
}

void SessionStore::save(const Json& entries) const {
    if (!entries.is_object())
        throw SessionStoreError("session entries must be a JSON object");
    // The folder may have gone since construction. An error here is ignored because the write
    // below then fails and reports it.
    std::error_code ignored;
    if (_path.has_parent_path())
        fs::create_directories(_path.parent_path(), ignored);
    // Must come before the write: if the damaged file cannot be moved, the write is skipped and
    // the save throws.
    std::string error = move_damaged_aside(_path);
    if (error.empty())
        error = write_file_atomically(_path, dump_pretty(entries));
    if (!error.empty())
        throw SessionStoreError("Cannot save the session file " + utf8_of(_path) + ": " + error,
                                _path, error);
}

void SessionStore::remove(const std::string& info_hash) const {
    Json entries = load();
    // This also covers a damaged file: load gives an empty object, nothing is erased, and the file
    // stays untouched.
    if (entries.erase(info_hash) == 0)
        return;
    save(entries);
}

fs::path SessionStore::torrent_path_for(const std::string& info_hash) const {
    // The name ends up in a path we write to; a key from an edited session file must not
    // lead out of the torrents folder.
    bool plain = !info_hash.empty();
    // unsigned char because isalnum is undefined for negative values. "../x" fails at its first
    // dot.
    for (unsigned char c : info_hash)
        plain = plain && std::isalnum(c);
    if (!plain)
        throw SessionStoreError("not an info hash: " + info_hash);
    return _torrents_dir / path_from_utf8(info_hash + ".torrent");
}

}  // namespace talvoro
