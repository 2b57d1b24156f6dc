/*
 * Drives the session store against real files in a data folder that is wiped before each test.
 * Tests build entries as JSON, save them, and then compare both the text on disk and what load
 * gives back, so layout and content are checked separately. Bad content is planted with
 * write_file_atomically before the store touches it, and a lowered file size limit makes a save
 * fail halfway. The tests share no state except that folder, so they may run in any order.
 */
#include <signal.h>
#include <sys/resource.h>

#include <QtTest>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/session_store.h"
#include "support/test_home.h"

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

// Drops the success flag of read_file, so it suits places where the text is compared right after;
// a test that must know the read worked calls read_file itself.
std::string read_text(const fs::path& path) {
    std::string text;
    read_file(path, text);
    return text;
}

Json entry(const std::string& save_path, bool paused = false) {
    return Json{{"save_path", save_path}, {"paused", paused},  {"stopped", false},
                {"uploaded_total", 0},    {"type", "torrent"}, {"path", "/t/x.torrent"}};
}

// Forty characters, the length of a SHA-1 hash in hex. The two differ in sort order, which the
// round-trip test relies on.
const std::string kHashA(40, 'a');
const std::string kHashB(40, 'b');

// Files may not grow beyond `bytes` while this lives: a write past it fails with EFBIG,
// as on a full disk, even for root.
class FileSizeLimit {
public:
    // The default action of SIGXFSZ ends the process, so it must be ignored before the limit is
    // lowered; only then does an oversized write return an error. The signal stays ignored after
    // destruction, while the limit is put back.
    explicit FileSizeLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &_old);
        rlimit limit = _old;
        // Only the soft limit is lowered. With the hard limit unchanged, the destructor may raise
        // the soft one again without privileges.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &_old); }

private:
    rlimit _old{};
};

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& item : fs::directory_iterator(folder))
        out.push_back(item.path().filename());
    return out;
}

}  // namespace

class SessionStoreTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls init before each test function and again before each data row, so no row sees
    // files of the row before it.
    void init() { fs::remove_all(data_dir()); }

    void first_start_creates_folder_not_file() {
        SessionStore store;
        QCOMPARE(store.path(), data_dir() / "session.json");
        QVERIFY(fs::is_directory(data_dir() / "torrents"));
        // Construction alone writes no session file, and load takes its absence as an empty
        // object, not as an error.
        QVERIFY(!fs::exists(store.path()));
        QCOMPARE(store.load(), Json::object());
    }

    void save_writes_config_form_and_round_trips() {
        SessionStore store;
        Json entries = Json::object();
        // B goes in before A on purpose: a store that sorted its keys would give A first, and the
        // check on the first loaded key would fail.
        entries[kHashB] = entry("/загрузки", true);
        entries[kHashA] = entry("/data");
        entries[kHashA]["limits"] = {{"dl", 10}, {"ul", 0}};
        store.save(entries);
        const std::string text = read_text(store.path());
        QCOMPARE(text, dump_pretty(entries));
        QVERIFY(text.find("\\u0437") != std::string::npos);  // non-ASCII escaped
        QVERIFY(text.back() == '}');                         // no trailing line break
        QVERIFY(text.find("  \"" + kHashB) != std::string::npos);
        Json loaded = store.load();
        QCOMPARE(loaded, entries);
        QCOMPARE(loaded.begin().key(), kHashB);  // insertion order kept
    }

    void unreadable_files_load_empty_and_are_replaced_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("array") << QByteArray("[{\"save_path\": \"/x\"}]");
        QTest::newRow("truncated") << QByteArray("{\"aaaa\": {\"save_path\": ");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("number") << QByteArray("42");
        // The length is passed because the zero byte would otherwise end the string after two
        // bytes: 3 bytes from the escapes plus 7 letters make 10.
        QTest::newRow("binary") << QByteArray("\xff\xfe\x00garbage", 10);
    }
    void unreadable_files_load_empty_and_are_replaced() {
        QFETCH(QByteArray, content);
        SessionStore store;
        // write_file_atomically returns an error text, so an empty string means success.
        QCOMPARE(write_file_atomically(store.path(), content.toStdString()), std::string());
        QCOMPARE(store.load(), Json::object());
        Json entries = {{kHashA, entry("/x")}};
        store.save(entries);
        QCOMPARE(store.load(), entries);
        // The unreadable file was kept beside the new one, not overwritten.
        std::vector<fs::path> copies;
        for (const auto& file : fs::directory_iterator(data_dir()))
            if (file.path().filename().string().starts_with("session.json.damaged-"))
                copies.push_back(file.path());
        // One load, one save and another load together leave a single copy, so the damaged content
        // is set aside once and not on each access.
        QCOMPARE(copies.size(), size_t(1));
        std::string kept;
        QVERIFY(read_file(copies[0], kept));
        // Compared as byte arrays of full length, so the zero byte in the binary row and what
        // follows it count too.
        QCOMPARE(QByteArray::fromStdString(kept), content);
    }

    void entries_are_handed_over_unchecked() {
        SessionStore store;
        QCOMPARE(write_file_atomically(store.path(), R"({"abc": 5, "def": {"odd": true}})"),
                 std::string());
        Json loaded = store.load();
        // Neither a number in place of an entry nor an unknown key is rejected by load, so its
        // callers have to check the shape of each entry themselves.
        QCOMPARE(loaded["abc"], Json(5));
        QCOMPARE(loaded["def"]["odd"], Json(true));
    }

    void remove_drops_only_a_present_entry() {
        SessionStore store;
        Json entries = {{kHashA, entry("/a")}, {kHashB, entry("/b")}};
        store.save(entries);

        // An unknown hash: the file is not even rewritten.
        const auto stamp = fs::last_write_time(store.path());
        // Moving the time back an hour makes a rewrite visible even if it falls within the same
        // clock tick as the save. The stamp is then read again, since the file system may round
        // what was set.
        fs::last_write_time(store.path(), stamp - std::chrono::hours(1));
        const auto old_stamp = fs::last_write_time(store.path());
        store.remove(std::string(40, 'c'));
        QCOMPARE(fs::last_write_time(store.path()), old_stamp);

        store.remove(kHashA);
        QCOMPARE(store.load(), (Json{{kHashB, entry("/b")}}));
        QVERIFY(fs::last_write_time(store.path()) != old_stamp);

        // remove on a missing or malformed file creates or repairs nothing.
        fs::remove(store.path());
        store.remove(kHashB);
        QVERIFY(!fs::exists(store.path()));
        QCOMPARE(write_file_atomically(store.path(), "[1]"), std::string());
        store.remove(kHashB);
        QCOMPARE(read_text(store.path()), std::string("[1]"));
    }

    void failed_write_leaves_old_file_intact() {
        SessionStore store;
        Json old_entries = {{kHashA, entry("/a")}};
        store.save(old_entries);
        const std::string before = read_text(store.path());

        Json big = old_entries;
        for (int i = 0; i < 50; ++i)
            big[std::to_string(i) + kHashB] = entry("/some/longer/folder/name");
        {
            // The limit leaves room for the old file plus 16 bytes, far too little for 51 entries.
            // The inner block ends it before the later save, which has to succeed with the same
            // data.
            FileSizeLimit limit(before.size() + 16);
            QVERIFY_THROWS_EXCEPTION(SessionStoreError, store.save(big));
        }
        QCOMPARE(read_text(store.path()), before);
        // No temporary file is left beside it.
        QCOMPARE(files_in(data_dir()).size(), size_t(2));  // session.json and torrents
        store.save(big);
        QCOMPARE(store.load(), big);
    }

    void save_recreates_a_removed_folder() {
        const fs::path dir = data_dir() / "elsewhere";
        SessionStore store(dir / "s.json", dir / "copies");
        // The constructor has already made the folder, so taking it away here shows that save
        // creates the parent again and does not rely on the start.
        fs::remove_all(dir);
        store.save(Json{{kHashA, entry("/a")}});
        QCOMPARE(store.load().size(), size_t(1));
    }

    void torrent_path_for_names_the_copy() {
        SessionStore store(data_dir() / "s.json", data_dir() / "copies");
        QVERIFY(fs::is_directory(data_dir() / "copies"));
        const fs::path path = store.torrent_path_for(kHashA);
        QCOMPARE(path, data_dir() / "copies" / (kHashA + ".torrent"));
        QVERIFY(!fs::exists(path));
        // The hash becomes a file name, so text that holds a separator, is empty or names the
        // parent folder is refused before it can point outside the copies folder.
        for (const std::string bad : {"../../etc/x", "a/b", "", ".."})
            QVERIFY_THROWS_EXCEPTION(SessionStoreError, store.torrent_path_for(bad));
    }
};

TALVORO_TEST_MAIN(SessionStoreTest)
#include "test_session_store.moc"
