#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/json_format.h"
#include "core/store_error.h"

namespace talvoro {

// A failure of the local database; what() names the step, reason() is SQLite's own text,
// code() SQLite's primary result code (0 when the failure did not come from SQLite).
class StorageError : public StoreError {
public:
    StorageError(const std::string& step, const std::string& reason,
                 std::filesystem::path file = {}, int code = 0)
        : StoreError(step + ": " + reason, std::move(file), reason), _code(code) {}
    int code() const { return _code; }

private:
    int _code;
};

// The local SQLite database app.db: a per-plugin cache of search results and the folder
// each torrent's data was last known to be in.
//
// No connection is kept: every operation opens its own, runs in one transaction and
// closes it again, so any thread may call any operation at the same time. A locked file
// is waited for up to 5 seconds. Every failure is thrown as StorageError.
//
// The database holds only caches, so neither a damaged file nor one another process keeps
// locked stops the program: a file that is not a database is moved aside as a damaged
// copy (told like the other damaged files) and made anew; a file still locked after the
// wait leaves this Storage without a cache for its life, every write skipped and every
// read empty.
class Storage {
public:
    // Seconds since the epoch; the wall clock unless a test sets another one.
    using Clock = std::function<long long()>;

    // Creates the file's folder and both tables when missing. Throws StorageError when
    // the file cannot be created or opened, or a damaged one cannot be moved aside.
    explicit Storage(std::filesystem::path db_path = default_path(), Clock clock = {});

    static std::filesystem::path default_path();  // app.db in the data directory
    const std::filesystem::path& path() const { return _db_path; }

    // False when the file was locked by another process at construction: no cache then.
    bool available() const { return _available; }

    // Stores `results` (a JSON array with one object per search hit) with the current
    // time, replacing the row of the same source and query.
    void cache_search(const std::string& source, const std::string& query, const Json& results);

    // The stored array when the row exists, parses, and is at most max_age_seconds old
    // (a row exactly that old still counts); nullopt otherwise.
    std::optional<Json> get_cached_search(const std::string& source, const std::string& query,
                                          long long max_age_seconds);

    // Inserts or replaces the torrent's row, added_at and last_seen set to now.
    void record_torrent(const std::string& info_hash, const std::string& name,
                        const std::string& save_path);

    // Sets last_seen of an existing row to now; no row, no change.
    void touch_torrent(const std::string& info_hash);

    // The row's save_path; nullopt when the hash was never recorded.
    std::optional<std::string> get_torrent_path(const std::string& info_hash);

private:
    long long _now() const;
    void _create_tables();

    std::filesystem::path _db_path;
    Clock _clock;
    bool _available = true;
};

}  // namespace talvoro
