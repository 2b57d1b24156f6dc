/*
 * Tests the search side from single helpers up to the whole service: finding and loading plugin
 * definitions, building addresses, reading feeds and HTML pages, decoding charsets, and caching
 * answers. Plugins that fetch get their pages from a LoopbackServer inside the test process, while
 * parsing tests hand text straight to _parse_page or parse_feed. The service tests write
 * definition files first and create the SearchService afterwards, since it takes its plugins from
 * that folder. The plugin folder and the configuration are shared members that init sets up afresh
 * before each test.
 */
#include <httplib.h>
#include <QtTest>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/storage.h"
#include "search/html_plugin.h"
#include "search/page_decoding.h"
#include "search/plugin_manager.h"
#include "search/rss_plugin.h"
#include "search/search_service.h"
#include "search/static_plugin.h"
#include "support/test_home.h"

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

// A real HTTP server on 127.0.0.1 for the life of the object.
class LoopbackServer {
public:
    // Binds to a free port chosen by the system, so parallel test runs do not collide. It returns
    // only once the server is running: an earlier request could fail, and an earlier stop could go
    // unnoticed and leave the join waiting.
    LoopbackServer() {
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stopping makes the listen call return, which lets the join finish. Destroying a thread that
    // is still joinable would end the process.
    ~LoopbackServer() {
        server.stop();
        thread.join();
    }
    // The path must begin with a slash, because it is put directly behind the port number.
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }

    // It is already listening when the constructor returns, so a test adds its handlers before it
    // sends the first request.
    httplib::Server server;
    int port = 0;
    std::thread thread;
};

// Two hits with the awkward spots the tests rely on: text split by inner tags, spaces around it,
// an empty leechers cell, a negative count, and a second row without a magnet link.
const char* kSizesPage = R"(<html><body><table>
<tr class="hit"><td class="t"><a href="/d/1.torrent"> Dune </a></td><td class="size"> 700 <b>MB</b></td>
<td class="s">12</td><td class="l"></td><td><a class="m" href="magnet:?xt=urn:btih:1">m</a></td></tr>
<tr class="hit"><td class="t"><a href="/d/2.torrent">Dune 2</a></td><td class="size">1.2<span> GB</span></td>
<td class="s">-3</td><td class="l">4</td></tr>
</table></body></html>)";

// Reads from the search folder below the one TALVORO_TEST_DATA names, so that variable must be set
// for the feed tests.
std::string fixture(const char* name) {
    std::string text;
    read_file(fs::path(qEnvironmentVariable("TALVORO_TEST_DATA").toStdString()) / "search" / name,
              text);
    return text;
}

// A page whose one hit holds `count` unclosed `tag` elements, then its title text.
std::string nested_page(const std::string& tag, int count) {
    std::string page = R"(<html><body><table><tr class="hit"><td class="t"><a>)";
    // Each opening tag takes its name plus two characters, so 300000 spans need 1.8 million bytes.
    // Reserving them up front avoids repeated copying while the page grows.
    page.reserve(page.size() + (tag.size() + 2) * static_cast<size_t>(count) + 64);
    for (int i = 0; i < count; ++i)
        page += "<" + tag + ">";
    return page + "deep title</a></td></tr></table></body></html>";
}

// Both arguments are pasted into JSON text without escaping, so they must hold no quotes or
// backslashes. A field such as "td.t a@href" takes the attribute after the @ from the matched
// element; without an @ it takes the text.
Json html_definition(const std::string& url_template, const std::string& name = "Pages") {
    return Json::parse(
        R"({"type": "html", "name": ")" + name + R"(", "search_url_template": ")" + url_template +
        R"(", "result_selector": "tr.hit", "fields": {"title": "td.t a", "size": "td.size",
                       "seeders": "td.s", "leechers": "td.l", "torrent_url": "td.t a@href", "magnet": "a.m@href"}})");
}

}  // namespace

class SearchTest : public QObject {
    Q_OBJECT

    fs::path plugin_dir;
    // Plugins and services are built from this object, so init has to fill it before a test
    // creates any.
    Config config;

    // A failed QVERIFY leaves only this helper: the test is marked as failed but runs on. The file
    // name may contain a folder, which must already exist.
    void write_plugin(const std::string& file, const std::string& text) {
        QVERIFY(write_file_atomically(plugin_dir / file, text).empty());
    }

private slots:
    void init() {
        plugin_dir = fs::path(testing::test_workdir().toStdString()) / "plugins";
        fs::remove_all(plugin_dir);
        fs::create_directories(plugin_dir);
        // Takes the answer cache with it, so a search cannot be served from what an earlier test
        // stored.
        fs::remove_all(fs::path(testing::test_workdir().toStdString()) / "db");
        // The folder is pasted into the JSON as it is. The 600 seconds are the age limit that the
        // caching test steps over.
        config.replace(Json::parse(R"({"search": {"plugin_dir": ")" + plugin_dir.string() +
                                   R"(", "cache_seconds": 600}})"));
    }

    // One file per rule, of which three load: the one without a type, and the bare rss and html
    // definitions, which get the names RSS and HTML. A switched-off, unknown, malformed or wrongly
    // typed definition is skipped without stopping the rest.
    void loading_rules() {
        write_plugin("a_static.json", R"({"name": "NoType", "sample_results": []})");
        write_plugin("b_disabled.json", R"({"type": "rss", "enabled": false})");
        write_plugin("c_zero.json", R"({"type": "rss", "enabled": 0})");
        write_plugin("d_unknown.json", R"({"type": "ftp"})");
        write_plugin("e_bom.json", "\xEF\xBB\xBF{\"type\": \"static\"}");
        write_plugin("f_array.json", R"([1, 2])");
        write_plugin("g_bad_delay.json", R"({"type": "html", "delay_seconds": "soon"})");
        write_plugin("h_broken.json", R"({"type": )");
        write_plugin("i_rss.json", R"({"type": "rss"})");
        write_plugin("j_html.json", R"({"type": "html"})");
        // Its content would load, so only the file extension keeps it out.
        write_plugin("k_not_json.txt", R"({"type": "static"})");
        // This is well-formed JSON, but nested 150000 levels deep. It has to be skipped like a
        // broken file and must not exhaust the stack.
        write_plugin("m_deep.json", R"({"type": "static", "name": "Deep", "x": )" +
                                        std::string(150000, '[') + std::string(150000, ']') + "}");
        fs::create_directories(plugin_dir / "sub");
        // The folder is not searched recursively, so a valid definition one level down stays
        // unread.
        write_plugin("sub/l_nested.json", R"({"type": "static"})");
        PluginManager manager(config);
        QStringList names;
        for (const auto& plugin : manager.plugins)
            names << QString::fromStdString(plugin->name());
        // Sorted so that the comparison does not depend on the order in which the files were
        // loaded.
        names.sort();
        QCOMPARE(names, (QStringList{"HTML", "NoType", "RSS"}));
    }

    // The stored default, with either kind of slash, and an empty setting all mean search_plugins
    // in the data directory. Another relative path is joined to the data directory, and an
    // absolute one is kept.
    void plugin_folder_is_found_from_the_data_directory_data() {
        QTest::addColumn<QString>("configured");
        QTest::addColumn<QString>("folder");
        const QString data = QString::fromStdString(utf8_of(data_dir()));
        QTest::newRow("stored default") << "app/search/parsers" << data + "/search_plugins";
        QTest::newRow("default, other slashes")
            << "app\\search\\parsers" << data + "/search_plugins";
        QTest::newRow("empty") << "" << data + "/search_plugins";
        QTest::newRow("relative") << "my/plugins" << data + "/my/plugins";
        QTest::newRow("absolute") << "/srv/plugins"
                                  << "/srv/plugins";
    }
    void plugin_folder_is_found_from_the_data_directory() {
        QFETCH(QString, configured);
        QFETCH(QString, folder);
        QCOMPARE(QString::fromStdString(utf8_of(resolve_plugin_dir(configured.toStdString()))),
                 folder);
    }

    void default_folder_loads_wherever_the_program_runs() {
        const fs::path folder = data_path({"search_plugins"});
        fs::create_directories(folder);
        QVERIFY(write_file_atomically(folder / "mine.json", R"({"name": "Mine"})").empty());
        fs::create_directories("app/search/parsers");  // the working directory is never read
        QVERIFY(write_file_atomically("app/search/parsers/cwd.json", R"({"name": "Cwd"})").empty());
        Config defaults(default_config());
        PluginManager manager(defaults);
        // Exactly one plugin: a second one would be Cwd, read from the working directory.
        QCOMPARE(manager.plugins.size(), size_t(1));
        QCOMPARE(manager.plugins.front()->name(), std::string("Mine"));
        // Neither folder is cleared by init, so both are removed here; the plugin in the data
        // directory would otherwise be there for later tests using the default folder.
        fs::remove_all(folder);
        fs::remove_all("app");
    }

    // A folder that does not exist counts as having no plugins; neither creating the service nor
    // searching throws.
    void missing_folder_gives_no_plugins_and_no_hits() {
        fs::remove_all(plugin_dir);
        Storage storage(fs::path(testing::test_workdir().toStdString()) / "db" / "app.db");
        SearchService service(config, storage);
        QVERIFY(service.plugin_manager().plugins.empty());
        QVERIFY(service.search("dune").empty());
    }

    void static_matching_and_categories() {
        StaticPlugin plugin(config, Json::parse(R"({"name": "Fixed", "sample_results": [
            {"title": "Dune Part Two", "category": "Movies", "seeders": 7.9, "leechers": "12"},
            {"title": "ДЮНА Коллекция", "size": "2 GB"},
            {"seeders": 1}]})"));
        // Matching ignores case and looks inside the title. The Cyrillic search further down shows
        // that case is folded beyond ASCII as well.
        auto hits = plugin.search("DUNE", "");
        QCOMPARE(hits.size(), size_t(1));
        QCOMPARE(hits[0].title, std::string("Dune Part Two"));
        QCOMPARE(hits[0].category, std::string("Movies"));
        // Counts are turned into whole numbers: 7.9 is cut to 7, and the string "12" becomes 12.
        QCOMPARE(hits[0].seeders, 7LL);
        QCOMPARE(hits[0].leechers, 12LL);
        QCOMPARE(hits[0].source, std::string("Fixed"));
        QCOMPARE(plugin.search("дюна", "")[0].size, std::string("2 GB"));
        // An empty query matches each entry, even the one without a title. The category does not
        // filter, as no entry here is marked TV.
        QCOMPARE(plugin.search("", "TV").size(), size_t(3));
        // The category asked for replaces the entry's own, so a hit stored under Movies comes back
        // as TV. With an empty category, as above, the entry's own stays.
        QCOMPARE(plugin.search("dune", "TV")[0].category, std::string("TV"));

        StaticPlugin broken(
            config, Json::parse(R"({"sample_results": [{"title": "x", "seeders": "1,2"}]})"));
        // A count that is no number fails the whole search rather than dropping the one hit.
        QVERIFY_THROWS_EXCEPTION(SearchError, broken.search("", ""));
    }

    void addresses_are_form_encoded() {
        // Each placeholder is replaced wherever it stands. A space becomes a plus and a slash %2F,
        // so the query cannot add path parts to the address, and an empty category leaves nothing
        // behind c=.
        QCOMPARE(_build_url("http://h/s?q={{query}}&c={{category}}&again={{query}}", "a b/c", ""),
                 std::string("http://h/s?q=a+b%2Fc&c=&again=a+b%2Fc"));
        // Encoding goes by UTF-8 bytes, so one Cyrillic letter gives two escapes, while the
        // hyphen, underscore, dot and tilde stay as they are.
        QCOMPARE(form_encode("Дю-на_.~"), std::string("%D0%94%D1%8E-%D0%BD%D0%B0_.~"));
    }

    void feed_links_and_enclosures() {
        LoopbackServer http;
        http.server.Get("/rss", [](const httplib::Request& request, httplib::Response& response) {
            // The plugin sends "dune 2" as dune+2 and the server decodes it, so this checks the
            // encoding over a real request.
            QCOMPARE(request.get_param_value("q"), std::string("dune 2"));
            response.set_content(fixture("feed.xml"), "application/rss+xml");
        });
        RssPlugin plugin(config,
                         Json::parse(R"({"type": "rss", "name": "Feed", "search_url_template": ")" +
                                     http.url("/rss?q={{query}}") + R"("})"));
        auto hits = plugin.search("dune 2", "Movies");
        QCOMPARE(hits.size(), size_t(2));
        QCOMPARE(hits[0].torrent_url, std::string("http://x/two.torrent"));
        QCOMPARE(hits[0].published_at, std::string("Mon, 01 Jan 2024"));
        QCOMPARE(hits[0].category, std::string("Movies"));
        QCOMPARE(hits[1].magnet, std::string());

        auto atom = parse_feed(fixture("atom.xml"));
        QCOMPARE(atom.size(), size_t(1));
        QCOMPARE(atom[0].title, std::string("Atom hit"));
        // All links of an entry are kept in one list; parse_feed leaves it open which is the
        // magnet link and which the torrent file.
        QCOMPARE(atom[0].links,
                 (std::vector<std::string>{"magnet:?xt=urn:btih:CD", "http://y/z.torrent"}));
        QCOMPARE(atom[0].published, std::string("2024-01-02"));
        // A last-change date is not a publication date.
        auto updated_only =
            parse_feed(R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry><title>U</title>)"
                       R"(<updated>2024-05-06T00:00:00Z</updated></entry></feed>)");
        QCOMPARE(updated_only.size(), size_t(1));
        QCOMPARE(updated_only[0].published, std::string());
    }

    void html_fields_and_attributes() {
        HtmlPlugin plugin(config, html_definition("unused"));
        // Parses the text directly, so the address in the definition is not fetched and can be any
        // word.
        auto hits = plugin._parse_page(kSizesPage, "Movies");
        QCOMPARE(hits.size(), size_t(2));
        QCOMPARE(hits[0].title, std::string("Dune"));
        // The text pieces of a cell are trimmed and joined without a space: " 700 " and "MB" give
        // 700MB, and "1.2" and " GB" give 1.2GB.
        QCOMPARE(hits[0].size, std::string("700MB"));
        QCOMPARE(hits[0].seeders, 12LL);
        // The cell is there but empty, which counts as 0 and not as a bad number.
        QCOMPARE(hits[0].leechers, 0LL);
        // _parse_page passes the address on as the page has it, without joining it to the site's
        // address.
        QCOMPARE(hits[0].torrent_url, std::string("/d/1.torrent"));
        QCOMPARE(hits[0].magnet, std::string("magnet:?xt=urn:btih:1"));
        QCOMPARE(hits[1].size, std::string("1.2GB"));
        QCOMPARE(hits[1].seeders, -3LL);
        // A field whose selector matches nothing leaves an empty string, and the hit is still
        // kept.
        QCOMPARE(hits[1].magnet, std::string());

        Json bad = html_definition("unused");
        // The constructor and the parse share one expression, so the test accepts the refusal from
        // either. An empty or blank selector must fail too, and not quietly give no hits.
        for (const char* selector : {"tr..hit", "tr.hit,", "", "  "}) {
            bad["result_selector"] = selector;
            QVERIFY_THROWS_EXCEPTION(std::exception,
                                     HtmlPlugin(config, bad)._parse_page(kSizesPage, ""));
        }
        bad = html_definition("unused");
        // A field with an attribute but no element in front of the @ is refused.
        bad["fields"]["size"] = "@title";
        QVERIFY_THROWS_EXCEPTION(std::exception,
                                 HtmlPlugin(config, bad)._parse_page(kSizesPage, ""));
    }

    void hostile_pages_are_refused_as_too_complex_data() {
        QTest::addColumn<QString>("tag");
        // Overflowed the stack of the text collection.
        QTest::newRow("300000 nested span") << "span";
        // Kept the parser busy for minutes.
        QTest::newRow("300000 nested div") << "div";
        // Formatting elements the parser reopens.
        QTest::newRow("300000 nested b") << "b";
    }

    void hostile_pages_are_refused_as_too_complex() {
        QFETCH(QString, tag);
        const std::string page = nested_page(tag.toStdString(), 300000);
        // The largest page, the span one, has about 1.8 million bytes. Staying below the size
        // limit makes sure that the refusal comes from the nesting and not from the length.
        QVERIFY(page.size() < kMaxSearchPageBytes);
        LoopbackServer http;
        // The handler refers to page from the server thread, so page is declared before http and
        // thus outlives it.
        http.server.Get("/deep", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(page, "text/html; charset=utf-8");
        });
        HtmlPlugin plugin(config, html_definition(http.url("/deep")));
        try {
            plugin.search("q", "");
            QFAIL("the page was taken");
        } catch (const SearchError& error) {
            // The error carries an English message and a separate key for the text shown to the
            // user; both are fixed here.
            QCOMPARE(std::string(error.what()), std::string("page too complex"));
            QCOMPARE(error.text_key(), std::string("search_page_too_complex"));
        }
    }

    void deep_but_ordinary_nesting_is_read_whole() {
        // Deep, but far below what the test above has refused: 300 levels must still be read in
        // full.
        std::string page = nested_page("span", 300);
        // Text before, inside and after a deep branch, in document order.
        page.replace(page.find("<span>"), 6, "<span>one ");
        // The 14 characters replaced are exactly "deep title</a>". One span is closed before
        // "three", so that word comes after the innermost branch while the other 299 are still
        // open.
        page.replace(page.find("deep title</a>"), 14, "two</span>three</a>");
        HtmlPlugin plugin(config, html_definition("unused"));
        auto hits = plugin._parse_page(page, "");
        QCOMPARE(hits.size(), size_t(1));
        QCOMPARE(hits[0].title, std::string("onetwothree"));
    }

    void a_slow_page_breaks_off_at_its_time_or_stop() {
        // Shallow enough for the depth limit, yet every tag costs the parser the whole depth.
        std::string page = "<html><body>";
        // The divs stay open, so each of the roughly 571000 paragraphs added below sits 400 levels
        // deep. The work comes from length times depth while the depth itself stays modest.
        for (int i = 0; i < 400; ++i)
            page += "<div>";
        while (page.size() < 4'000'000)
            page += "<p></p>";
        HtmlPlugin plugin(config, html_definition("unused"));
        // Running out of time is reported as too complex, the same kind of refusal as for the page
        // itself.
        QVERIFY_THROWS_EXCEPTION(
            HtmlPageTooComplex,
            plugin._parse_page(page, "", HtmlLimits{.max_time = std::chrono::milliseconds(100)}));
        // The flag is set before parsing starts, and the scope object makes it known to the parser
        // without an argument. A stop has its own exception, so it can be told apart from a page
        // that is too complex.
        std::atomic<bool> stop{true};
        SearchStopScope stopped(&stop);
        QVERIFY_THROWS_EXCEPTION(HtmlParseStopped, plugin._parse_page(page, ""));
    }

    void page_charsets() {
        const std::string cp1251 =
            "\xc4\xfe\xed\xe0 \xf4\xe8\xeb\xfc\xec \xee \xef\xf3\xf1\xf2\xfb\xed\xe5 "
            "\xe8 \xef\xf0\xff\xed\xee\xf1\xf2\xff\xf5, \xea\xee\xf2\xee\xf0\xfb\xe9 "
            "\xf1\xec\xee\xf2\xf0\xff\xf2 \xe2\xf1\xe5";
        QVERIFY(decode_page(cp1251, "text/html; charset=windows-1251").starts_with("Дюна фильм"));
        // No charset is named and the single byte at the end is not valid UTF-8, so another
        // reading has to be found from the bytes.
        QCOMPARE(decode_page("caf\xe9", "text/html"), std::string("café"));
        // With an empty content type the bytes alone must lead to the Cyrillic reading.
        QVERIFY(decode_page(cp1251, "").starts_with("Дюна фильм"));
        QCOMPARE(decode_page("plain", "application/octet-stream"), std::string("plain"));
        // The parameter name is matched in any case, the quotes are removed, and the result comes
        // back in lower case.
        QCOMPARE(charset_of("text/html; Charset=\"UTF-8\""), std::string("utf-8"));
    }

    void page_charsets_decoded_data() {
        QTest::addColumn<QByteArray>("charset");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        // The charset doubles as the row's name. The bytes are read up to the first zero, so a
        // sample must not contain one.
        const auto row = [](const char* charset, const char* bytes, const char16_t* text) {
            QTest::newRow(charset)
                << QByteArray(charset) << QByteArray(bytes) << QString::fromUtf16(text);
        };
        row("windows-1251", "\xc4\xfe\xed\xe0 \xf4\xe8\xeb\xfc\xec", u"Дюна фильм");
        row("koi8-r", "\xe4\xc0\xce\xc1 \xc6\xc9\xcc\xd8\xcd", u"Дюна фильм");
        row("ibm866", "\x84\xee\xad\xa0 \xe4\xa8\xab\xec\xac", u"Дюна фильм");
        row("iso-8859-5", "\xb4\xee\xdd\xd0 \xe4\xd8\xdb\xec\xdc", u"Дюна фильм");
        row("gb2312", "\xc9\xb3\xc7\xf0 \xb5\xe7\xd3\xb0", u"沙丘 电影");
        // The second character has a second byte below a1, which gb2312 does not use, so this row
        // fails if gbk is read as the smaller set.
        row("gbk", "\xc9\xb3\xc7\xf0 \xeb\x8a\xd3\xb0", u"沙丘 電影");
        row("gb18030", "\xc9\xb3\xc7\xf0 \xb5\xe7\xd3\xb0", u"沙丘 电影");
        // In big5 the second byte of a character can be an ASCII letter, as with q and v here.
        // Both also end the hex escape before them, since they are no hex digits.
        row("big5", "\xa8\x46\xa5\x43 \xb9q\xbcv", u"沙丘 電影");
        row("shift_jis", "\x8d\xbb\x82\xcc\x98\x66\x90\xaf", u"砂の惑星");
        row("euc-jp", "\xba\xbd\xa4\xce\xcf\xc7\xc0\xb1", u"砂の惑星");
        row("euc-kr", "\xb5\xe1 \xbf\xb5\xc8\xad", u"듄 영화");
        row("iso-8859-2", "\xaf\xf3\xb3\xe6", u"Żółć");
        row("iso-8859-7", "\xc1\xec\xec\xfc\xeb\xef\xf6\xef\xf2", u"Αμμόλοφος");
        // The byte a4 is the euro sign here but the general currency sign in iso-8859-1, so the
        // two sets must not be treated as one.
        row("iso-8859-15", "5 \xa4", u"5 €");
        row("windows-1252", "\x93na\xefve\x94", u"“naïve”");
        // Bytes the named charset cannot hold, and a charset nobody knows, are read as UTF-8.
        row("us-ascii", "caf\xc3\xa9", u"café");
        row("x-no-such-charset", "caf\xc3\xa9", u"café");
    }

    void page_charsets_decoded() {
        QFETCH(QByteArray, charset);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        const std::string type = "text/html; charset=" + charset.toStdString();
        // fromStdString reads UTF-8, so decode_page has to return UTF-8 whatever charset came in.
        QCOMPARE(QString::fromStdString(decode_page(bytes.toStdString(), type)), text);
    }

    void service_drops_only_the_failing_plugin_and_caches() {
        LoopbackServer http;
        std::atomic<int> requests{0};
        http.server.Get("/good", [&](const httplib::Request&, httplib::Response& response) {
            ++requests;
            response.set_content(kSizesPage, "text/html; charset=utf-8");
        });
        http.server.Get("/bad", [&](const httplib::Request&, httplib::Response& response) {
            ++requests;
            // The seeders text "1,204" is no valid count, so this plugin fails on each search
            // although the server answers normally.
            response.set_content(
                R"(<table><tr class="hit"><td class="t"><a>X</a></td><td class="s">1,204</td></tr></table>)",
                "text/html");
        });
        write_plugin("good.json", html_definition(http.url("/good?q={{query}}"), "Good").dump());
        write_plugin("bad.json", html_definition(http.url("/bad?q={{query}}"), "Bad").dump());
        write_plugin("twin.json", html_definition(http.url("/good?q={{query}}"), "Good").dump());
        // The storage asks this variable for the time, so the test ages the cache by adding
        // seconds and does not have to wait.
        long long now = 1000000;
        Storage storage(fs::path(testing::test_workdir().toStdString()) / "db" / "app.db",
                        [&] { return now; });
        SearchService service(config, storage);
        auto hits = service.search("dune", "Movies");
        // Good and twin are separate files with the same name and address, and each brings the
        // page's two hits. Bad adds none, yet its failure does not spoil the others.
        QCOMPARE(hits.size(), size_t(4));
        for (const auto& hit : hits)
            QCOMPARE(hit.source, std::string("Good"));
        const int after_first = requests.load();
        QVERIFY(after_first >= 2);

        // An answer exactly 600 seconds old is still valid, so the limit is inclusive. A failure
        // is not stored, which is why Bad alone asks again.
        now += 600;
        QCOMPARE(service.search("dune", "Movies").size(), size_t(4));
        QCOMPARE(requests.load(), after_first + 1);  // only the failing plugin asked again

        // At 601 seconds the stored answers are too old, so all three plugins send a request.
        now += 1;
        service.search("dune", "Movies");
        QCOMPARE(requests.load(), after_first + 1 + 3);
        // An answer is filed under the plugin's name and the query and category joined by a bar;
        // the last argument is the greatest age accepted.
        QVERIFY(storage.get_cached_search("Good", "dune|Movies", 600).has_value());
        QVERIFY(!storage.get_cached_search("Bad", "dune|Movies", 600).has_value());
    }

    void empty_answers_are_cached_too() {
        LoopbackServer http;
        std::atomic<int> requests{0};
        http.server.Get("/empty", [&](const httplib::Request&, httplib::Response& response) {
            ++requests;
            response.set_content("<html></html>", "text/html");
        });
        write_plugin("empty.json", html_definition(http.url("/empty"), "Empty").dump());
        Storage storage(fs::path(testing::test_workdir().toStdString()) / "db" / "app.db");
        SearchService service(config, storage);
        QVERIFY(service.search("x").empty());
        QVERIFY(service.search("x").empty());
        // One request for two searches: no hits is an answer like any other and is stored, unlike
        // a failure.
        QCOMPARE(requests.load(), 1);
    }

    void eight_plugins_run_at_once() {
        LoopbackServer http;
        http.server.new_task_queue = [] { return new httplib::ThreadPool(12); };
        std::atomic<int> in_flight{0}, peak{0};
        http.server.Get("/slow", [&](const httplib::Request&, httplib::Response& response) {
            int now = ++in_flight;
            // Raises peak to now unless it is already as high. A failed exchange loads the current
            // peak into seen, so the loop ends as soon as another thread has stored an equal or
            // higher value.
            for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
            }
            // Holds each request open long enough for those started together to overlap; with
            // quick answers the peak would depend on timing.
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            --in_flight;
            response.set_content(kSizesPage, "text/html");
        });
        for (int i = 0; i < 9; ++i) {
            // Each plugin gets its own name and address, so none can be served from another's
            // cached answer.
            write_plugin("slow" + std::to_string(i) + ".json",
                         html_definition(http.url("/slow?n=" + std::to_string(i)),
                                         "Slow" + std::to_string(i))
                             .dump());
        }
        Storage storage(fs::path(testing::test_workdir().toStdString()) / "db" / "app.db");
        SearchService service(config, storage);
        // Nine plugins with two hits each make 18, so the one that had to wait is not lost.
        QCOMPARE(service.search("q").size(), size_t(18));
        // Exactly eight: fewer would mean that searches wait without need, and nine that the limit
        // does not hold.
        QCOMPARE(peak.load(), 8);
    }
};

// As the class is defined in this source file, its moc output has to be included below.
TALVORO_TEST_MAIN(SearchTest)
#include "test_search.moc"
