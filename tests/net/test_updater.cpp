/*
 * Checks how an update offer is found and judged, using a loopback HTTP server and manifest files
 * on disk. Most tests plant a manifest, serve a chosen response and call check_update, which gives
 * back the offer as Json, an empty result when there is none, or an UpdateError. The server's
 * answer comes first and a local manifest stands in when that answer is unusable or says nothing
 * has changed. The steps beneath it, namely version parsing, the search for a local file and the
 * reading of Windows-1251 text, are also tested directly. The tests share the data directory and
 * the temporary folder, which are emptied before each one.
 */
#include <iconv.h>
#include <unistd.h>
#include <QtTest>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "local_server.h"
#include "net/updater.h"
#include "support/test_home.h"

using namespace talvoro;
using talvoro::testing::LocalServer;
namespace fs = std::filesystem;

namespace {

// The system temporary folder as this test sees it, which is a different place from the program's
// own temp_dir() used by in_temp().
fs::path temp_folder() {
    return fs::path(talvoro::testing::test_home().toStdString()) / "tmp";
}

// The manifest places of our own: the data directory and its temp folder.
fs::path in_data(const std::string& name) {
    return data_dir() / name;
}
fs::path in_temp(const std::string& name) {
    return temp_dir() / name;
}

// Creates the parent folders first, since init() removes the data directory. A failed QCOMPARE
// here leaves only this helper: the test is marked as failed but its body runs on.
void write_manifest(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    QCOMPARE(write_file_atomically(path, text), std::string());
}

std::string to_cp1251(const std::string& utf8) {
    iconv_t cd = iconv_open("WINDOWS-1251", "UTF-8");
    // Windows-1251 uses one byte per character and UTF-8 at least one, so twice the input size is
    // more than enough room.
    std::string out(utf8.size() * 2, '\0');
    // iconv takes a non-const input pointer but doesn't change the text it points to.
    char* in = const_cast<char*>(utf8.data());
    size_t in_left = utf8.size();
    char* o = out.data();
    size_t out_left = out.size();
    iconv(cd, &in, &in_left, &o, &out_left);
    iconv_close(cd);
    // iconv lowers out_left by each byte it writes, so the difference is the length of the result.
    out.resize(out.size() - out_left);
    return out;
}

}  // namespace

class UpdaterTest : public QObject {
    Q_OBJECT
private slots:
    // Runs once, before everything else. If it fails, QtTest runs none of the tests, which would
    // otherwise plant files in a folder that the search doesn't look at.
    void initTestCase() {
        // The system temporary folder is one of the manifest places; the test has its own.
        QCOMPARE(fs::temp_directory_path(), temp_folder());
    }

    // Removes the entries of the temporary folder but keeps the folder, because directory_iterator
    // throws when it is missing. A manifest left by an earlier test could otherwise win the search
    // in a later one.
    void init() {
        fs::remove_all(data_dir());
        for (const auto& entry : fs::directory_iterator(temp_folder()))
            fs::remove_all(entry);
    }

    // QtTest calls this first and then runs version_comparison once for each row.
    void version_comparison_data() {
        QTest::addColumn<QString>("latest");
        QTest::addColumn<QString>("current");
        QTest::addColumn<bool>("newer");
        QTest::newRow("patch up") << "0.1.2"
                                  << "0.1.1" << true;
        QTest::newRow("same") << "0.1.1"
                              << "0.1.1" << false;
        // Pieces are compared as numbers, so 01 equals 1.
        QTest::newRow("leading zero equal") << "0.1.01"
                                            << "0.1.1" << false;
        QTest::newRow("major up") << "1.0"
                                  << "0.9.9" << true;
        // As text "0.10" would sort before "0.9"; as numbers 10 is greater than 9.
        QTest::newRow("numeric not textual") << "0.10"
                                             << "0.9" << true;
        QTest::newRow("0.1.10 > 0.1.9") << "0.1.10"
                                        << "0.1.9" << true;
        // "ver1" is not a whole number and becomes 0, so {0, 0} is compared with {0, 9}.
        QTest::newRow("text piece is 0") << "ver1.0"
                                         << "0.9" << false;
        // The shorter list is filled up with zeros: {1, 2} equals {1, 2, 0}.
        QTest::newRow("missing counts 0") << "1.2"
                                          << "1.2.0" << false;
        // "3-beta" becomes 0 as a whole, so {1, 2, 0} is older than {1, 2, 2} although 3 is
        // greater than 2.
        QTest::newRow("suffix piece is 0") << "1.2.3-beta"
                                           << "1.2.2" << false;
        // Spaces around a piece and a plus sign are accepted: {2, 1} is newer than {2, 0}.
        QTest::newRow("spaces and sign") << " 2 . +1 "
                                         << "2.0" << true;
        QTest::newRow("older") << "0.1.0"
                               << "0.1.1" << false;
        // Empty text parses to {0}, which equals "0", so a blank version is never an offer.
        QTest::newRow("empty") << ""
                               << "0" << false;
    }
    void version_comparison() {
        QFETCH(QString, latest);
        QFETCH(QString, current);
        QFETCH(bool, newer);
        QCOMPARE(is_newer(latest.toStdString(), current.toStdString()), newer);
    }

    void version_parsing() {
        QCOMPARE(_parse_version("0.1.2"), (std::vector<long long>{0, 1, 2}));
        QCOMPARE(_parse_version("1.2.3-beta"), (std::vector<long long>{1, 2, 0}));
        // Even empty text gives one piece, so the list is not empty here.
        QCOMPARE(_parse_version(""), (std::vector<long long>{0}));
        // A minus sign is kept, a plus sign is dropped and a piece without a number becomes 0.
        QCOMPARE(_parse_version(" -1.+2.x"), (std::vector<long long>{-1, 2, 0}));
        // A number in the manifest is read as its text.
        QCOMPARE(_parse_version(_version_text(Json(1.5))), (std::vector<long long>{1, 5}));
    }

    void not_modified_without_local_manifest() {
        LocalServer local;
        // Filled by the handler on a server thread and read only after check_update has returned,
        // when the response is complete.
        std::string if_none_match, if_modified_since;
        local.server.Get("/m.json", [&](const httplib::Request& req, httplib::Response& res) {
            if_none_match = req.get_header_value("If-None-Match");
            if_modified_since = req.get_header_value("If-Modified-Since");
            res.status = 304;
        });
        local.start();
        // The stored ETag has spaces around it and must be sent without them; the empty second
        // validator must not produce a header at all.
        const auto result =
            check_update("0.1.1", local.url("/m.json"), 6000, UpdateCache{"  \"e1\" ", ""});
        QVERIFY(result);
        QCOMPARE(if_none_match, std::string("\"e1\""));
        QVERIFY(if_modified_since.empty());
        const Json& r = *result;
        QCOMPARE(r["available"], Json(false));
        // With no local manifest to supply an offer, a 304 still gives a result, with an empty
        // version, rather than no result.
        QCOMPARE(r["latest"], Json(""));
        QCOMPARE(r["not_modified"], Json(true));
        QCOMPARE(r["source"], Json("local"));
        // The ETag from the cache is handed back, so the caller can store the result without
        // losing the validator.
        QCOMPARE(r["etag"], Json("\"e1\""));
        QCOMPARE(r["last_modified"], Json(""));
        QCOMPARE(r["required"], Json(false));
        QVERIFY(r["checked_at"].get<long long>() > 1700000000);
        // Pins the full set of keys: the eight checked above and two more.
        QCOMPARE(r.size(), size_t(10));
    }

    void not_modified_takes_offer_from_local_manifest() {
        // The version has spaces around it and there is an unknown key, to show what is cleaned up
        // and what is dropped on the way to the result.
        write_manifest(in_data("updatetorrrent.json"),
                       R"({"latest": " 0.2.0 ", "url": "https://x/setup.exe", )"
                       R"("changelog": "fixes", "required": true, "extra": 1})");
        LocalServer local;
        local.server.Get("/m.json",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 304; });
        local.start();
        const auto result = check_update("0.1.1", local.url("/m.json"), 6000, std::nullopt);
        QVERIFY(result);
        const Json& r = *result;
        QCOMPARE(r["available"], Json(true));
        QCOMPARE(r["latest"], Json("0.2.0"));
        QCOMPARE(r["url"], Json("https://x/setup.exe"));
        QCOMPARE(r["changelog"], Json("fixes"));
        QCOMPARE(r["required"], Json(true));
        QCOMPARE(r["source"], Json("local"));
        // After a 304 the result is built from known fields, so unknown keys of the local manifest
        // don't get through. When the server can't be reached, they do, as the next test shows.
        QVERIFY(!r.contains("extra"));
    }

    void server_down_falls_back_to_newer_local_manifest() {
        write_manifest(in_data("updatetorrrent.json"),
                       R"({"latest": "0.3", "url": "u", "changelog": "c", "x": [1]})");
        const std::string url =
            "http://127.0.0.1:" + std::to_string(talvoro::testing::dead_port()) + "/m.json";
        const auto result = check_update("0.1.1", url, 6000, std::nullopt);
        QVERIFY(result);
        const Json& r = *result;
        QCOMPARE(r["available"], Json(true));
        QCOMPARE(r["latest"], Json("0.3"));
        // Here the local manifest is passed on with its unknown keys.
        QCOMPARE(r["x"], Json::array({1}));
        // No response arrived, so nothing that describes one may appear in the result.
        QVERIFY(!r.contains("source"));
        QVERIFY(!r.contains("not_modified"));
        QVERIFY(!r.contains("etag"));

        fs::remove_all(data_dir());
        // With neither a server nor a local file the result is empty, not an error.
        QVERIFY(!check_update("0.1.1", url, 6000, std::nullopt));
    }

    void error_status_falls_back_but_keeps_validators() {
        LocalServer local;
        local.server.Get("/m.json", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_header("ETag", "\"v9\"");
            // A valid manifest with a high version, so that using the body of an error response
            // would show up at once as 9.9.
            res.set_content(R"({"latest": "9.9"})", "application/json");
        });
        local.server.Get("/junk.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html>not json</html>", "text/html");
        });
        local.start();
        QVERIFY(!check_update("0.1.1", local.url("/m.json"), 6000, std::nullopt));
        // Uses the second accepted file name and the program's own temp folder, so this place is
        // covered as well.
        write_manifest(in_temp("updatetorrrent 2.json"), R"({"latest": "0.1.1"})");
        auto result = check_update("0.1.1", local.url("/m.json"), 6000, std::nullopt);
        QVERIFY(result);
        QCOMPARE((*result)["latest"], Json("0.1.1"));
        QCOMPARE((*result)["available"], Json(false));
        // The body of the 500 response is ignored but its ETag is still attached to the local
        // offer.
        QCOMPARE((*result)["etag"], Json("\"v9\""));
        // A successful status with a body that isn't JSON also leads to the local manifest.
        result = check_update("0.1.1", local.url("/junk.json"), 6000, std::nullopt);
        QVERIFY(result);
        QCOMPARE((*result)["latest"], Json("0.1.1"));
    }

    void equal_times_prefer_the_later_candidate() {
        const auto shared = temp_folder() / "updatetorrrent.json";
        const fs::path ours = in_temp("updatetorrrent.json");
        write_manifest(shared, R"({"latest": "0.5"})");
        write_manifest(ours, R"({"latest": "0.6"})");
        const auto stamp = fs::last_write_time(shared);
        // Copies the time so that the two files tie exactly; two writes in a row could differ by a
        // little and hide the rule for ties.
        fs::last_write_time(ours, stamp);
        // The program's own folder comes after the shared one in the search, and on equal times
        // the later candidate wins.
        QCOMPARE(_find_local_update_file(), std::optional<fs::path>(ours));
        // A strictly newer file wins wherever it lies.
        fs::last_write_time(shared, stamp + std::chrono::seconds(5));
        QCOMPARE(_find_local_update_file(), std::optional<fs::path>(shared));
        // Within one folder the second name comes later.
        const fs::path second = in_temp("updatetorrrent 2.json");
        write_manifest(second, R"({"latest": "0.7"})");
        // Now second and shared are both at stamp + 5 s while ours is still at stamp, so second
        // beats ours by time and shared by its later place.
        fs::last_write_time(second, stamp + std::chrono::seconds(5));
        QCOMPARE(_find_local_update_file(), std::optional<fs::path>(second));
    }

    void shared_temp_manifest_needs_our_ownership() {
        // Only root may give a file away with chown, so the test is skipped for other users.
        if (::geteuid() != 0)
            QSKIP("needs root to give a file to another account");
        const auto planted = temp_folder() / "updatetorrrent.json";
        write_manifest(planted, R"({"latest": "99.0"})");
        // Shows that the file is found while the running user owns it, so the change of owner
        // alone explains the empty result below.
        QVERIFY(_find_local_update_file());
        QCOMPARE(::chown(planted.c_str(), 65534, 65534), 0);
        // In the shared temporary folder a manifest counts only if it belongs to the running user.
        QVERIFY(!_find_local_update_file());
        // The same ownership in our own data directory is not a concern.
        write_manifest(in_data("updatetorrrent.json"), R"({"latest": "0.2"})");
        QCOMPARE(::chown(in_data("updatetorrrent.json").c_str(), 65534, 65534), 0);
        QCOMPARE(_find_local_update_file(),
                 std::optional<fs::path>(in_data("updatetorrrent.json")));
    }

    void windows_1251_manifest_is_read() {
        const std::string notes = "Исправлены ошибки загрузки, ускорен запуск";
        const std::string text = "{\"latest\": \"0.2.0\", \"changelog\": \"" + notes + "\"}";
        const std::string bytes = to_cp1251(text);
        // A Cyrillic letter takes two bytes in UTF-8 and one in Windows-1251, so a shorter result
        // proves that the conversion took place.
        QVERIFY(bytes.size() < text.size());  // really single-byte Cyrillic
        write_manifest(in_data("updatetorrrent.json"), bytes);
        // These bytes are not valid UTF-8, so the loader has to read them as Windows-1251 to get
        // the notes back.
        const auto loaded = _load_update_file(in_data("updatetorrrent.json"));
        QVERIFY(loaded);
        QCOMPARE((*loaded)["changelog"].get<std::string>(), notes);
        // Cut-off JSON, a missing file and an empty path all give an empty result from the loader
        // instead of an exception.
        write_manifest(in_data("bad.json"), "{\"latest\": ");
        QVERIFY(!_load_update_file(in_data("bad.json")));
        QVERIFY(!_load_update_file(in_data("absent.json")));
        QVERIFY(!_load_update_file(""));
    }

    void windows_1251_table_matches_the_system_codec() {
        // Compares the byte values from 1 to 255 one at a time; the zero byte is left out.
        for (int byte = 1; byte < 256; ++byte) {
            const std::string one(1, static_cast<char>(byte));
            const auto ours = _cp1251_to_utf8(one);
            iconv_t cd = iconv_open("UTF-8", "WINDOWS-1251");
            char out[8] = {};
            char* in = const_cast<char*>(one.data());
            size_t in_left = 1, out_left = sizeof out;
            char* o = out;
            // iconv returns size_t(-1) for a byte that has no character in the code page, such as
            // 0x98.
            const bool system_ok = iconv(cd, &in, &in_left, &o, &out_left) != size_t(-1);
            iconv_close(cd);
            // Both must agree on which bytes are undefined before their output can be compared.
            QVERIFY2(ours.has_value() == system_ok, qPrintable(QString::number(byte, 16)));
            if (system_ok)
                QCOMPARE(*ours, std::string(out, sizeof out - out_left));
        }
    }

    void local_file_url_sends_no_request() {
        LocalServer local;
        std::atomic<int> hits{0};
        // Matches GET requests for any path, so a fetch of the manifest or of the setup address
        // would be counted.
        local.server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.set_content(R"({"latest": "5.0"})", "application/json");
        });
        local.start();
        // A higher version in a searched place: if the named file were not the one used, the
        // result would be 4.0 and not 0.2.
        write_manifest(in_data("updatetorrrent.json"), R"({"latest": "4.0"})");
        const fs::path file = fs::absolute("offer.json");
        write_manifest(file, "{\"latest\": \"0.2\", \"url\": \"" + local.url("/setup.exe") + "\"}");
        // A plain path in place of a URL is read from disk, and the cache passed with it leaves no
        // trace in the result.
        const auto result = check_update("0.1.1", file.string(), 6000, UpdateCache{"e", "m"});
        QVERIFY(result);
        QCOMPARE((*result)["latest"], Json("0.2"));
        QCOMPARE((*result)["available"], Json(true));
        QVERIFY(!result->contains("etag"));
        QCOMPARE(hits.load(), 0);
        write_manifest(file, R"({"changelog": "no version"})");
        // A named file without a version gives no offer, and the search does not go on to the 4.0
        // manifest in the data directory.
        QVERIFY(!check_update("0.1.1", file.string(), 6000, std::nullopt));
        QCOMPARE(hits.load(), 0);
    }

    void validators_are_stored_and_sent_back() {
        LocalServer local;
        std::string if_none_match, if_modified_since;
        const std::string modified = "Wed, 21 Oct 2026 07:28:00 GMT";
        local.server.Get("/m.json", [&](const httplib::Request& req, httplib::Response& res) {
            if_none_match = req.get_header_value("If-None-Match");
            if_modified_since = req.get_header_value("If-Modified-Since");
            res.set_header("ETag", "W/\"abc\"");
            res.set_header("Last-Modified", modified);
            // The version is a JSON number here: it is compared as the text "0.2" but stays a
            // number in the result.
            res.set_content(R"({"latest": 0.2, "changelog": "n", "custom": {"k": "v"}})",
                            "application/json");
        });
        local.start();
        auto result = check_update("0.1.1", local.url("/m.json"), 6000, std::nullopt);
        QVERIFY(result);
        // Without a cache the first request must carry neither header.
        QVERIFY(if_none_match.empty() && if_modified_since.empty());
        QCOMPARE((*result)["etag"], Json("W/\"abc\""));
        QCOMPARE((*result)["last_modified"], Json(modified));
        QCOMPARE((*result)["available"], Json(true));
        QCOMPARE((*result)["custom"]["k"], Json("v"));
        QCOMPARE((*result)["latest"], Json(0.2));

        // Takes the validators from the result, as a caller would who keeps them for the next
        // check.
        const UpdateCache cache{(*result)["etag"].get<std::string>(),
                                (*result)["last_modified"].get<std::string>()};
        result = check_update("0.1.1", local.url("/m.json"), 6000, cache);
        // The ETag must come back unchanged, with its W/ prefix and quotes, since the server
        // compares it with its own.
        QCOMPARE(if_none_match, std::string("W/\"abc\""));
        QCOMPARE(if_modified_since, modified);
    }

    void hostile_manifests_fall_back_to_the_local_one() {
        LocalServer local;
        local.server.Get("/deep.json", [](const httplib::Request&, httplib::Response& res) {
            // This is well-formed JSON with arrays nested 150,000 deep, so a refusal can't be put
            // down to a syntax error.
            res.set_content(R"({"latest": "9.0", "x": )" + std::string(150000, '[') +
                                std::string(150000, ']') + "}",
                            "application/json");
        });
        local.server.Get("/endless.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/json",
                                             [](size_t, httplib::DataSink& sink) {
                                                 // Spaces may stand before a JSON value, so the
                                                 // content gives no reason to stop, and the stream
                                                 // has no end of its own.
                                                 const std::string piece(64 * 1024, ' ');
                                                 // The write fails once the client has closed the
                                                 // connection; returning that result ends the stream
                                                 // on the server side.
                                                 return sink.write(piece.data(), piece.size());
                                             });
        });
        local.start();
        for (const char* path : {"/deep.json", "/endless.json"}) {
            const auto started = std::chrono::steady_clock::now();
            // There is no local manifest yet, so a refused response leaves an empty result.
            QVERIFY2(!check_update("0.1.1", local.url(path), 6000, {}), path);
            // Cut off at the size cap, well before the time-out.
            QVERIFY2(std::chrono::steady_clock::now() - started < std::chrono::seconds(5), path);
        }

        write_manifest(in_data("updatetorrrent.json"), R"({"latest": "0.3", "url": "u"})");
        for (const char* path : {"/deep.json", "/endless.json"}) {
            const auto result = check_update("0.1.1", local.url(path), 6000, {});
            // The version must come from the local file; 9.0 would mean that the deeply nested
            // manifest had been accepted.
            QVERIFY2(result && (*result)["latest"] == Json("0.3"), path);
        }
    }

    void non_object_manifest_fails_the_check() {
        LocalServer local;
        local.server.Get("/list.json", [](const httplib::Request&, httplib::Response& res) {
            // Valid JSON whose top level is a list. Unlike a body that doesn't parse, this raises
            // UpdateError.
            res.set_content(R"([{"latest": "1.0"}])", "application/json");
        });
        local.server.Get("/nolatest.json", [](const httplib::Request&, httplib::Response& res) {
            // A version of nothing but spaces counts as missing, which gives an empty result and
            // no exception.
            res.set_content(R"({"url": "x", "latest": "  "})", "application/json");
        });
        local.start();
        QVERIFY_THROWS_EXCEPTION(UpdateError,
                                 check_update("0.1.1", local.url("/list.json"), 6000, {}));
        QVERIFY(!check_update("0.1.1", local.url("/nolatest.json"), 6000, {}));

        // An unreadable fallback file is an error, not silence.
        write_manifest(in_data("updatetorrrent.json"), "\xff\x00garbage");
        const std::string dead =
            "http://127.0.0.1:" + std::to_string(talvoro::testing::dead_port()) + "/";
        // The refused connection sends the check to the local file, and the failure to read that
        // file is what raises the error.
        QVERIFY_THROWS_EXCEPTION(UpdateError, check_update("0.1.1", dead, 6000, {}));
    }
};

// As the class with Q_OBJECT is defined in this source file, its moc output is included right
// after.
TALVORO_TEST_MAIN(UpdaterTest)
#include "test_updater.moc"
