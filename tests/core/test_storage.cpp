/*
 * Tests the SQLite-backed store for cached search results and torrent rows. Tests typically write
 * through Storage and then read the file through RawDb, a separate connection that can also plant
 * bad rows or hold a lock. Where ages matter, Storage gets a clock that reads _now, so a test
 * moves time by assigning to it. For a lock held by another process the test program starts itself
 * again, and g_lock_holder takes over in that child before main() runs. Each test function starts
 * without a data directory, but _now keeps its value from one to the next.
 */
#include <sqlite3.h>

#include <QProcess>
#include <QScopeGuard>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/atomic_file.h"
#include "core/damaged_file.h"
#include "core/paths.h"
#include "core/storage.h"
#include "support/test_home.h"

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

// A second, independent connection to the file, for looking behind Storage's back.
class RawDb {
public:
    explicit RawDb(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &_db) != SQLITE_OK)
            qFatal("cannot open %s", path.c_str());
        // Lets a query wait up to ten seconds for a lock held by a Storage connection instead of
        // failing at once.
        sqlite3_busy_timeout(_db, 10000);
    }
    ~RawDb() { sqlite3_close(_db); }

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            // SQLite allocates the message, so it is copied before sqlite3_free() releases it.
            std::string text = error ? error : "?";
            sqlite3_free(error);
            qFatal("%s: %s", sql.c_str(), text.c_str());
        }
    }
    // First column of the first row as text; "<none>" without a row.
    std::string text(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(_db, sql.c_str(), -1, &stmt, nullptr);
        std::string out = "<none>";
        if (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* value = sqlite3_column_text(stmt, 0);
            out = value ? reinterpret_cast<const char*>(value) : "<null>";
        }
        // The column text belongs to the statement, so it must already be copied into out.
        // Finalizing a null statement does nothing.
        sqlite3_finalize(stmt);
        return out;
    }

private:
    sqlite3* _db = nullptr;
};

// Title and source vary and the other fields are fixed, so a test can tell from the title which
// stored row it got back.
Json hit(const std::string& title, const std::string& source) {
    return Json{{"title", title},     {"size", "1.4 GB"},
                {"seeders", 12},      {"leechers", 3},
                {"published_at", ""}, {"quality", "1080p"},
                {"language", "ru"},   {"magnet", "magnet:?xt=urn:btih:" + std::string(40, 'a')},
                {"torrent_url", ""},  {"source", source},
                {"category", "video"}};
}

// Started again by database_locked_by_another_process_leaves_no_cache: another process
// that holds the database's exclusive lock until its standard input closes.
const bool g_lock_holder = [] {
    // This runs during static initialization. Without the variable it returns false and the tests
    // start normally; with it the process ends in here and never reaches them.
    const QByteArray path = qgetenv("TALVORO_HOLD_DB_LOCK");
    if (path.isEmpty())
        return false;
    sqlite3* db = nullptr;
    // BEGIN EXCLUSIVE takes the lock at once rather than at the first write. On failure the child
    // exits without printing, so the parent's wait for output fails.
    if (sqlite3_open(path.constData(), &db) != SQLITE_OK ||
        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
        std::_Exit(1);
    std::fputs("held\n", stdout);
    // Output to a pipe is buffered, so without the flush the parent would not see the line while
    // this process sits in the loop below.
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    // Ends the process without running destructors or main(). The open transaction changed
    // nothing, and the system drops the file lock with the process.
    std::_Exit(0);
}();

}  // namespace

class StorageTest : public QObject {
    Q_OBJECT

    long long _now = 1'700'000'000;
    // The lambda reads _now on each call, so a Storage built earlier sees later changes. It
    // captures this, so the Storage must not outlive the test object.
    Storage::Clock clock() {
        return [this] { return _now; };
    }
    fs::path db_path() const { return data_dir() / "app.db"; }

private slots:
    void init() { fs::remove_all(data_dir()); }

    void constructor_creates_folder_and_both_tables() {
        QVERIFY(!fs::exists(data_dir()));
        Storage storage;
        QCOMPARE(storage.path(), db_path());
        RawDb raw(db_path());
        // The inner query sorts the names before they are joined, so the result does not depend on
        // creation order.
        QCOMPARE(raw.text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                          "WHERE type = 'table' ORDER BY name)"),
                 std::string("search_cache,torrents"));
        // A second construction over an existing file keeps its rows.
        storage.record_torrent("h", "n", "/p");
        Storage again;
        QCOMPARE(again.get_torrent_path("h"), std::optional<std::string>("/p"));
    }

    void cache_age_limit_is_inclusive_data() {
        QTest::addColumn<int>("age");
        QTest::addColumn<bool>("hit");
        QTest::newRow("599") << 599 << true;
        // With a limit of 600 seconds, a row aged exactly 600 is still a hit and one aged 601 is a
        // miss.
        QTest::newRow("600") << 600 << true;
        QTest::newRow("601") << 601 << false;
        QTest::newRow("same second") << 0 << true;
    }
    void cache_age_limit_is_inclusive() {
        QFETCH(int, age);
        QFETCH(bool, hit);
        Storage storage(db_path(), clock());
        // The leading :: is needed because the local bool hit hides the helper function of the
        // same name.
        const Json results = Json::array({::hit("one", "static")});
        const long long stored_at = _now;
        storage.cache_search("static", "ubuntu|", results);
        _now = stored_at + age;
        auto cached = storage.get_cached_search("static", "ubuntu|", 600);
        QCOMPARE(cached.has_value(), hit);
        if (hit)
            QCOMPARE(*cached, results);

        // A stale row stays until the next store for the key replaces it.
        RawDb raw(db_path());
        QCOMPARE(raw.text("SELECT count(*) FROM search_cache"), std::string("1"));
        storage.cache_search("static", "ubuntu|", Json::array());
        QCOMPARE(raw.text("SELECT count(*) FROM search_cache"), std::string("1"));
        // The second store replaced the row, so its timestamp is the moved time and no longer
        // stored_at.
        QCOMPARE(raw.text("SELECT ts FROM search_cache"), std::to_string(_now));
        // An empty array is a real cached answer, distinct from the empty optional that stands for
        // a miss.
        QCOMPARE(storage.get_cached_search("static", "ubuntu|", 600), Json::array());
        // The same test object serves the next data row, so the clock is put back.
        _now = stored_at;
    }

    void cache_rows_keyed_by_source_and_query() {
        Storage storage(db_path(), clock());
        storage.cache_search("first", "q|", Json::array({hit("a", "first")}));
        storage.cache_search("second", "q|", Json::array({hit("b", "second")}));
        storage.cache_search("first", "q|video", Json::array());
        RawDb raw(db_path());
        // The source and the whole query text together form the key: two sources with "q|" and one
        // more query for the first source make three rows. The match is exact, so "Q|" finds
        // nothing.
        QCOMPARE(raw.text("SELECT count(*) FROM search_cache"), std::string("3"));
        QCOMPARE((*storage.get_cached_search("first", "q|", 600))[0]["title"], Json("a"));
        QCOMPARE((*storage.get_cached_search("second", "q|", 600))[0]["title"], Json("b"));
        QVERIFY(!storage.get_cached_search("third", "q|", 600));
        QVERIFY(!storage.get_cached_search("first", "Q|", 600));
    }

    void cyrillic_results_stored_escaped_and_read_back() {
        Storage storage(db_path(), clock());
        const Json results =
            Json::array({hit("Фильм «Ёлки» 2024", "трекер"), hit("Second — ✓", "x")});
        storage.cache_search("трекер", "ёлки|", results);
        RawDb raw(db_path());
        const std::string text = raw.text("SELECT results FROM search_cache");
        QCOMPARE(text, dump_spaced(results));
        QVERIFY(text.find("\\u0424") != std::string::npos);  // Ф
        QVERIFY(text.find("}, {") != std::string::npos);
        QVERIFY(text.find("\"title\": ") != std::string::npos);
        // Rejects line breaks and zero bytes and, where char is signed, non-ASCII bytes too, as
        // they are negative there.
        QVERIFY(std::all_of(text.begin(), text.end(), [](char c) { return c > 0 && c != '\n'; }));
        // Escaping applies to the results column; the source is stored as plain UTF-8.
        QCOMPARE(raw.text("SELECT source FROM search_cache"), std::string("трекер"));
        QCOMPARE(storage.get_cached_search("трекер", "ёлки|", 600), results);
    }

    void unparsable_results_count_as_missing() {
        Storage storage(db_path(), clock());
        RawDb raw(db_path());
        // Both rows carry the current time, so age cannot be why they are missed. The first holds
        // JSON that breaks off, the second valid JSON that is an object instead of an array.
        raw.exec("INSERT INTO search_cache VALUES ('s', 'broken', " + std::to_string(_now) +
                 ", '[{\"title\": ')");
        raw.exec("INSERT INTO search_cache VALUES ('s', 'object', " + std::to_string(_now) +
                 ", '{\"title\": \"x\"}')");
        QVERIFY(!storage.get_cached_search("s", "broken", 600));
        QVERIFY(!storage.get_cached_search("s", "object", 600));
    }

    void torrent_rows() {
        Storage storage(db_path(), clock());
        const std::string hash(40, 'c');
        QVERIFY(!storage.get_torrent_path(hash));
        storage.touch_torrent(hash);  // no row: nothing happens
        RawDb raw(db_path());
        QCOMPARE(raw.text("SELECT count(*) FROM torrents"), std::string("0"));

        storage.record_torrent(hash, "Дистрибутив", "/downloads/старое");
        const long long first = _now;
        _now += 50;
        storage.touch_torrent(hash);
        // Touching moves last_seen forward by 50 and leaves added_at and the name alone.
        QCOMPARE(raw.text("SELECT added_at || ' ' || last_seen || ' ' || name FROM torrents"),
                 std::to_string(first) + " " + std::to_string(_now) + " Дистрибутив");

        _now += 50;
        storage.record_torrent(hash, "", "/downloads/новое");  // replaces the whole row
        // Recording the same hash again resets both times to the new now and overwrites the name
        // even with an empty one.
        QCOMPARE(raw.text("SELECT added_at || ' ' || last_seen || '|' || name FROM torrents"),
                 std::to_string(_now) + " " + std::to_string(_now) + "|");
        QCOMPARE(storage.get_torrent_path(hash), std::optional<std::string>("/downloads/новое"));
    }

    void values_are_data_not_sql() {
        Storage storage(db_path(), clock());
        // If these values were pasted into the SQL text, the quotes would end the literal and the
        // rest would run as a statement. Each must instead come back unchanged, and the lookups
        // with OR conditions must match no row.
        const std::string hash = "x'); DROP TABLE torrents; --";
        const std::string folder = "/tmp/it's \"quoted\"; DELETE FROM torrents";
        storage.record_torrent(hash, hash, folder);
        storage.cache_search("' OR 1=1 --", "a'b", Json::array({hit("'", "'")}));
        QCOMPARE(storage.get_torrent_path(hash), std::optional<std::string>(folder));
        QVERIFY(!storage.get_torrent_path("' OR '1'='1"));
        QVERIFY(storage.get_cached_search("' OR 1=1 --", "a'b", 600));
        QVERIFY(!storage.get_cached_search("x", "' OR ''='", 600));
    }

    void concurrent_writers_wait_for_a_held_lock() {
        Storage storage;
        RawDb holder(db_path());
        // Storage is built before the lock is taken, because its constructor needs the database
        // too.
        holder.exec("BEGIN EXCLUSIVE");
        std::atomic<int> failures{0};
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        // As many threads as the search pool, a few operations each: more rounds only
        // measure the disk, and on a busy machine a writer can then starve past the 5 s wait.
        constexpr int kThreads = 8, kRounds = 3;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop goes on changing it. Errors are caught
            // inside the thread, since an exception leaving it would end the program, and are
            // counted in an atomic for the main thread to check.
            threads.emplace_back([&, t] {
                ++started;
                for (int i = 0; i < kRounds; ++i) {
                    try {
                        const std::string key = std::to_string(t) + "/" + std::to_string(i);
                        storage.cache_search("plugin" + std::to_string(t), key,
                                             Json::array({hit(key, "p")}));
                        storage.record_torrent(key, "n", "/p/" + key);
                        if (!storage.get_cached_search("plugin" + std::to_string(t), key, 600) ||
                            storage.get_torrent_path(key) != "/p/" + key)
                            ++failures;
                    } catch (const StorageError& e) {
                        qWarning("writer %d: %s", t, e.what());
                        ++failures;
                    }
                }
            });
        }
        // The counter goes up before a thread's first write, so the pause that follows gives the
        // threads time to run into the lock. It lasts 1.5 s, well within their 5 s wait.
        QTRY_COMPARE_WITH_TIMEOUT(started.load(), kThreads, 10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // writers are blocked
        holder.exec("COMMIT");
        for (auto& thread : threads)
            thread.join();
        QCOMPARE(failures.load(), 0);
        // Keys have the form thread/round and never repeat, so 8 times 3 gives 24 rows in each
        // table.
        QCOMPARE(holder.text("SELECT count(*) FROM search_cache"),
                 std::to_string(kThreads * kRounds));
        QCOMPARE(holder.text("SELECT count(*) FROM torrents"), std::to_string(kThreads * kRounds));
    }

    void lock_held_too_long_fails_after_the_wait() {
        Storage storage;
        RawDb holder(db_path());
        holder.exec("BEGIN EXCLUSIVE");
        const auto start = std::chrono::steady_clock::now();
        QVERIFY_THROWS_EXCEPTION(StorageError, storage.record_torrent("h", "n", "/p"));
        const auto waited = std::chrono::steady_clock::now() - start;
        // The bound lies below the full 5 s wait, so small timing differences do not fail the
        // test, while giving up at once still does.
        QVERIFY(waited >= std::chrono::milliseconds(4500));
        holder.exec("ROLLBACK");
        // Nothing half-written: the next operation works and sees no row.
        QVERIFY(!storage.get_torrent_path("h"));
    }

    void damaged_database_is_kept_aside_and_made_anew() {
        fs::create_directories(data_dir());
        std::string junk(8192, '\0');
        // Values run from 1 to 251 and are never zero: index 0 gives 1 and index 1 gives 139. The
        // first byte already differs from the "S" that opens an SQLite header, so the file is not
        // accepted as a database.
        for (size_t i = 0; i < junk.size(); ++i)
            junk[i] = static_cast<char>((i * 7919) % 251 + 1);
        QCOMPARE(write_file_atomically(db_path(), junk), std::string());
        std::vector<std::pair<fs::path, fs::path>> told;
        set_damaged_copy_listener([&](const fs::path& file, const fs::path& copy, bool moved) {
            // Here the damaged file itself is moved away, unlike the settings file, which is
            // reported with moved set to false.
            QVERIFY(moved);
            told.emplace_back(file, copy);
        });
        // The guard also runs when a failing check returns early. Being declared after told, it
        // clears the listener before that list is destroyed.
        auto forget = qScopeGuard([] { set_damaged_copy_listener({}); });

        Storage storage;
        QVERIFY(storage.available());
        storage.record_torrent("h", "n", "/p");
        QCOMPARE(storage.get_torrent_path("h"), std::optional<std::string>("/p"));
        QCOMPARE(told.size(), size_t(1));
        QCOMPARE(told[0].first, db_path());
        const std::string copy_name = told[0].second.filename().string();
        QVERIFY2(copy_name.rfind("app.db.damaged-", 0) == 0, copy_name.c_str());
        std::string kept;
        QVERIFY(read_file(told[0].second, kept));
        QCOMPARE(kept, junk);  // the user's file is left for them to inspect
    }

    void database_locked_by_another_process_leaves_no_cache() {
        {
            Storage first;
            first.cache_search("p", "q", Json::array({hit("kept", "p")}));
        }
        QProcess holder;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("TALVORO_HOLD_DB_LOCK", QString::fromStdString(utf8_of(db_path())));
        holder.setProcessEnvironment(env);
        holder.start(QCoreApplication::applicationFilePath());
        // The child prints after it has the lock, so once this output arrives the Storage built
        // below is sure to meet a locked database.
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readAll(), QByteArray("held\n"));
        // If a check fails early, closing the child's input still lets it finish. The normal path
        // dismisses the guard and does the same with a checked wait.
        auto release = qScopeGuard([&] {
            holder.closeWriteChannel();
            holder.waitForFinished(10000);
        });

        Storage storage;  // waits out the lock, then does without
        QVERIFY(!storage.available());
        QVERIFY(!storage.get_cached_search("p", "q", 600));
        // Without a database, writes return without throwing and reads find nothing. The counts at
        // the end show that neither write reached the file.
        storage.cache_search("p", "other", Json::array());
        storage.record_torrent("h", "n", "/p");
        QVERIFY(!storage.get_torrent_path("h"));

        release.dismiss();
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));
        // The file itself was left alone.
        RawDb raw(db_path());
        QCOMPARE(raw.text("SELECT count(*) FROM search_cache"), std::string("1"));
        QCOMPARE(raw.text("SELECT count(*) FROM torrents"), std::string("0"));
    }

    void unopenable_path_fails_construction() {
        fs::create_directories(db_path());  // a folder where the file should be
        // A path that cannot be opened makes the constructor throw, whereas a locked database
        // leaves an unavailable Storage and a damaged one is replaced.
        QVERIFY_THROWS_EXCEPTION(StorageError, Storage{});
    }
};

TALVORO_TEST_MAIN(StorageTest)
#include "test_storage.moc"
