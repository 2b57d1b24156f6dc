/*
 * Keeps cached search results and torrent folders in a SQLite file, with a new connection for each
 * operation. Methods that touch the database put their SQL in a lambda and hand it to
 * in_transaction, which opens a Connection, begins, runs the lambda, commits or rolls back, and
 * closes. Statements live inside the lambda, so they are finalized before the commit and the
 * close. The constructor creates the tables and so finds out whether the cache is usable; the
 * later operations look at _available first and return at once when it is false. SQLite failures
 * travel as StorageError with the primary result code, which the constructor sorts into locked,
 * damaged and other.
 */
#include "core/storage.h"

#include <sqlite3.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/damaged_file.h"
#include "core/log.h"
#include "core/paths.h"

namespace talvoro {

namespace {

// How long SQLite retries on a lock held by another connection before it gives up with
// SQLITE_BUSY. The wait blocks the calling thread.
constexpr int kBusyWaitMs = 5000;

// One connection for one operation; closed when the operation ends.
class Connection {
public:
    explicit Connection(const std::filesystem::path& path) : _path(path) {
        int rc = sqlite3_open_v2(utf8_of(path).c_str(), &_db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            // A failed open usually still yields a handle that holds the error text; it is null
            // only when SQLite could not allocate one. The text is copied before the close frees
            // it, and the close happens here because the destructor does not run when a
            // constructor throws.
            std::string text = _db ? sqlite3_errmsg(_db) : sqlite3_errstr(rc);
            sqlite3_close(_db);
            _db = nullptr;
            throw StorageError("Cannot open the database " + utf8_of(path), text, path, rc & 0xff);
        }
        // Extended codes carry detail above the low byte, so codes are masked with 0xff before
        // they go into StorageError: SQLITE_BUSY_SNAPSHOT, 517, becomes 5, which is SQLITE_BUSY.
        // The constructor of Storage compares against such primary codes.
        sqlite3_extended_result_codes(_db, 1);
        sqlite3_busy_timeout(_db, kBusyWaitMs);
    }
    ~Connection() { sqlite3_close(_db); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* get() const { return _db; }

    [[noreturn]] void fail(const std::string& what) const {
        throw StorageError(what, sqlite3_errmsg(_db), _path, sqlite3_errcode(_db) & 0xff);
    }

    void exec(const char* sql) {
        char* message = nullptr;
        const int rc = sqlite3_exec(_db, sql, nullptr, nullptr, &message);
        if (rc != SQLITE_OK) {
            // The message belongs to SQLite's allocator, so it is copied into a string and
            // released with sqlite3_free before the throw.
            std::string text = message ? message : sqlite3_errmsg(_db);
            sqlite3_free(message);
            throw StorageError("Database statement failed", text, _path, rc & 0xff);
        }
    }

private:
    std::filesystem::path _path;
    sqlite3* _db = nullptr;
};

using Value = std::variant<std::string, long long>;

// A prepared statement whose values are all bound as parameters.
class Statement {
public:
    Statement(Connection& connection, const char* sql, const std::vector<Value>& values)
        : _connection(connection) {
        if (sqlite3_prepare_v2(connection.get(), sql, -1, &_stmt, nullptr) != SQLITE_OK)
            connection.fail("Cannot prepare database statement");
        // SQLite numbers the placeholders from 1, so the first value fills the first question
        // mark. The order of the values must match the order of the placeholders in the SQL.
        int index = 1;
        for (const Value& value : values) {
            int rc;
            // SQLITE_TRANSIENT makes SQLite copy the text. The callers pass a temporary vector
            // that is gone before step() runs, so a borrowed pointer would dangle.
            if (const auto* text = std::get_if<std::string>(&value))
                rc = sqlite3_bind_text(_stmt, index, text->data(), static_cast<int>(text->size()),
                                       SQLITE_TRANSIENT);
            else
                rc = sqlite3_bind_int64(_stmt, index, std::get<long long>(value));
            if (rc != SQLITE_OK)
                connection.fail("Cannot bind database value");
            ++index;
        }
    }
    ~Statement() { sqlite3_finalize(_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // True while a row is there to read.
    bool step() {
        int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        _connection.fail("Database statement failed");
    }

    bool is_null(int column) const { return sqlite3_column_type(_stmt, column) == SQLITE_NULL; }
    long long integer(int column) const { return sqlite3_column_int64(_stmt, column); }
    std::string text(int column) const {
        // The text is fetched before its size, since sqlite3_column_bytes then counts the bytes of
        // the UTF-8 form. A NULL column comes back as an empty string; callers that must tell the
        // two apart ask is_null first.
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, column));
        return data ? std::string(data, sqlite3_column_bytes(_stmt, column)) : std::string();
    }

private:
    Connection& _connection;
    sqlite3_stmt* _stmt = nullptr;
};

enum class Access { read, write };

// Runs body(connection) in one transaction on a fresh connection: committed when the body
// returns, rolled back when it throws. Writers take the write lock up front so that two
// writers never deadlock on a lock upgrade (which SQLite would not wait out).
template <class F>
auto in_transaction(const std::filesystem::path& path, Access access, F&& body) {
    Connection connection(path);
    // BEGIN stands outside the try block: when it fails no transaction is open, so there is
    // nothing to roll back.
    connection.exec(access == Access::write ? "BEGIN IMMEDIATE" : "BEGIN");
    try {
        // A void result cannot be held in a variable, so the two kinds of body need separate
        // branches.
        if constexpr (std::is_void_v<decltype(body(connection))>) {
            body(connection);
            connection.exec("COMMIT");
        } else {
            // The result is kept until COMMIT has succeeded and outlives the connection, so a body
            // must return copies and nothing that points into a statement.
            auto result = body(connection);
            connection.exec("COMMIT");
            return result;
        }
    } catch (...) {
        // The outcome of the rollback is ignored on purpose of keeping the first error: the
        // exception in flight is the one the caller gets. This also covers a COMMIT that failed.
        sqlite3_exec(connection.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

long long wall_clock_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::filesystem::path Storage::default_path() {
    return data_path({"app.db"});
}

Storage::Storage(std::filesystem::path db_path, Clock clock)
    : _db_path(std::move(db_path)), _clock(std::move(clock)) {
    std::error_code error;
    // A bare file name has no parent path, and then there is no folder to create.
    if (_db_path.has_parent_path()) {
        std::filesystem::create_directories(_db_path.parent_path(), error);
        if (error)
            throw StorageError("Cannot create the folder of " + utf8_of(_db_path), error.message(),
                               _db_path);
    }
    try {
        // Opening a file does not yet read it; the write transaction in here does, so a locked or
        // damaged file shows up at this point. By the time the handler runs, unwinding has closed
        // the connection and the file can be moved.
        _create_tables();
    } catch (const StorageError& e) {
        if (e.code() == SQLITE_BUSY || e.code() == SQLITE_LOCKED) {
            _log("Database " + utf8_of(_db_path) +
                 " locked by another process; running without its cache: " + e.reason());
            _available = false;
            return;
        }
        // Other failures, such as a full disk or missing rights, are no proof of damage, so the
        // file stays where it is and the error goes to the caller.
        if (e.code() != SQLITE_NOTADB && e.code() != SQLITE_CORRUPT)
            throw StorageError("Cannot open the database " + utf8_of(_db_path), e.reason(),
                               _db_path, e.code());
        _log("Database " + utf8_of(_db_path) + " damaged: " + e.reason());
        // An empty answer means the way is free to build a new database; any other text becomes
        // the reason of the error thrown.
        const std::string kept = keep_damaged_copy(_db_path);
        if (!kept.empty())
            throw StorageError("Cannot open the database " + utf8_of(_db_path), kept, _db_path);
        _create_tables();
    }
}

void Storage::_create_tables() {
    // IF NOT EXISTS keeps existing tables and their rows. The primary keys are what INSERT OR
    // REPLACE relies on to find the row to replace: source with query, and info_hash.
    in_transaction(_db_path, Access::write, [](Connection& db) {
        db.exec(
            "CREATE TABLE IF NOT EXISTS search_cache ("
            "source TEXT NOT NULL, query TEXT NOT NULL, ts INTEGER NOT NULL, "
            "results TEXT NOT NULL, PRIMARY KEY (source, query))");
        db.exec(
            "CREATE TABLE IF NOT EXISTS torrents ("
            "info_hash TEXT PRIMARY KEY, name TEXT, save_path TEXT, "
            "added_at INTEGER, last_seen INTEGER)");
    });
}

long long Storage::_now() const {
    return _clock ? _clock() : wall_clock_seconds();
}

void Storage::cache_search(const std::string& source, const std::string& query,
                           const Json& results) {
    if (!_available)
        return;
    const std::string text = dump_spaced(results);
    // Read before the transaction begins, so time spent waiting for the lock counts towards the
    // row's age.
    const long long now = _now();
    in_transaction(_db_path, Access::write, [&](Connection& db) {
        // The temporary statement is finalized at the end of this expression, before
        // in_transaction commits. An INSERT yields no row, so the value of step() carries no news.
        Statement(db,
                  "INSERT OR REPLACE INTO search_cache (source, query, ts, results) "
                  "VALUES (?, ?, ?, ?)",
                  {source, query, now, text})
            .step();
    });
}

std::optional<Json> Storage::get_cached_search(const std::string& source, const std::string& query,
                                               long long max_age_seconds) {
    if (!_available)
        return std::nullopt;
    struct Row {
        long long ts;
        std::string results;
    };
    auto row = in_transaction(_db_path, Access::read, [&](Connection& db) -> std::optional<Row> {
        Statement select(db, "SELECT ts, results FROM search_cache WHERE source = ? AND query = ?",
                         {source, query});
        if (!select.step())
            return std::nullopt;
        return Row{select.integer(0), select.text(1)};
    });
    // With ts 1000 and a limit of 60, the row counts at 1060 and is too old at 1061. A row dated
    // in the future, after the clock was set back, gives a negative age and counts as fresh.
    if (!row || _now() - row->ts > max_age_seconds)
        return std::nullopt;
    // Parsing happens after the connection is closed, so a large result holds no lock. Text that
    // is no JSON array is treated as a miss.
    std::optional<Json> results = parse_json(row->results);
    if (!results || !results->is_array())
        return std::nullopt;
    return results;
}

void Storage::record_torrent(const std::string& info_hash, const std::string& name,
                             const std::string& save_path) {
    if (!_available)
        return;
    const long long now = _now();
    in_transaction(_db_path, Access::write, [&](Connection& db) {
        // The whole row is replaced, so recording a known hash again also resets its added_at;
        // touch_torrent leaves that column alone.
        Statement(db,
                  "INSERT OR REPLACE INTO torrents (info_hash, name, save_path, added_at, "
                  "last_seen) VALUES (?, ?, ?, ?, ?)",
                  {info_hash, name, save_path, now, now})
            .step();
    });
}

void Storage::touch_torrent(const std::string& info_hash) {
    if (!_available)
        return;
    const long long now = _now();
    in_transaction(_db_path, Access::write, [&](Connection& db) {
        Statement(db, "UPDATE torrents SET last_seen = ? WHERE info_hash = ?", {now, info_hash})
            .step();
    });
}

std::optional<std::string> Storage::get_torrent_path(const std::string& info_hash) {
    if (!_available)
        return std::nullopt;
    return in_transaction(
        _db_path, Access::read, [&](Connection& db) -> std::optional<std::string> {
            Statement select(db, "SELECT save_path FROM torrents WHERE info_hash = ?", {info_hash});
            // A row whose save_path is NULL is answered like a missing row.
            if (!select.step() || select.is_null(0))
                return std::nullopt;
            return select.text(0);
        });
}

}  // namespace talvoro
