/*
 * Drives the client side of the torrent search against local test pages, from plugin files on disk
 * to rows in a results model. Most tests write plugin files with load(), which then builds the
 * search service, and start a session on that service whose signals feed the model. The rest check
 * the model's sorting on its own and the plugin catalog's states, switch and installing. Fixture
 * members live through the whole run, so init() has to reset folder, settings and database before
 * each test, while the page server and its hit counters carry over.
 */
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/plugin_catalog.h"
#include "client/search_results_model.h"
#include "client/search_session.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/storage.h"
#include "search/search_service.h"
#include "support/search_fixture.h"
#include "support/test_home.h"

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

// Lists the titles in the model's current row order, so comparing the list checks the sorting as
// well as the content.
QStringList titles(const SearchResultsModel& model) {
    QStringList list;
    for (int row = 0; row < model.rowCount(); ++row)
        list << QString::fromStdString(model.result(row).title);
    return list;
}

SearchResult hit(const std::string& title, const std::string& size, long long seeds,
                 const std::string& date, const std::string& source = "S") {
    SearchResult r;
    r.title = title;
    r.size = size;
    r.seeders = seeds;
    // Leechers mirror the seeds, so sorting up by leechers must give the same order as sorting
    // down by seeds: 9 seeds make 1 leecher, 1 seed makes 9.
    r.leechers = 10 - seeds;
    r.published_at = date;
    r.source = source;
    return r;
}

// Processor time of the whole process, all threads together. A parse on a worker thread shows up
// in it, while a test that merely waits adds next to nothing.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A page under the parser's depth limit on which it still works for seconds: every tag
// costs it the whole depth.
std::string heavy_page() {
    std::string page = "<html><body>";
    // These 400 tags are never closed, so each paragraph added below sits inside all of them.
    for (int i = 0; i < 400; ++i)
        page += "<div>";
    // The opening takes 12 + 400 * 5 = 2012 bytes and each paragraph 7, so reaching seven million
    // bytes takes nearly a million paragraphs.
    while (page.size() < 7'000'000)
        page += "<p></p>";
    return page;
}

}  // namespace

// Members are destroyed in reverse order of declaration, so at the end the service goes before the
// storage and the config it was built from.
class SearchSessionTest : public QObject {
    Q_OBJECT

    testing::SearchPages pages;
    fs::path root;
    fs::path plugins;
    Config config{Json::object()};
    std::unique_ptr<Storage> storage;
    std::unique_ptr<SearchService> service;

    // The files must be in place before the service is built, because the tests expect its plugins
    // to be loaded as soon as this returns. A session takes a reference to the service, so create
    // it after this call. With an empty map nothing is written, not even the plugin folder.
    void load(const std::map<std::string, std::string>& files) {
        for (const auto& [name, text] : files)
            testing::write_text(plugins / name, text);
        service = std::make_unique<SearchService>(config, *storage);
    }

    // Runs one search to its end; the hits land in `model`.
    void run(SearchSession& session, SearchResultsModel& model, const std::string& query,
             const std::string& category = {}) {
        // The spy is attached before the start so that a `finished` sent from within start() is
        // counted too.
        QSignalSpy finished(&session, &SearchSession::finished);
        session.start(query, category);
        // wait() sees only signals that arrive while it waits, so the count is checked first;
        // otherwise a search already finished would run into the 15 second limit. A failure here
        // leaves run() but not the test that called it.
        QVERIFY(finished.count() > 0 || finished.wait(15000));
        // Nothing here fills the model: the caller must have connected results_added to it before
        // calling run().
        Q_UNUSED(model);
    }

private slots:
    // Qt Test calls this before each test function and before each data row.
    void init() {
        root = fs::path(testing::test_home().toStdString()) / "search_session";
        fs::remove_all(root);
        plugins = root / "plugins";
        fs::create_directories(plugins);
        // The config object is shared by all tests, so settings such as the cache time of one test
        // would otherwise leak into the next.
        config.replace(Json::object());
        config.set({"search", "plugin_dir"}, utf8_of(plugins));
        // The expected texts below, such as "Loaded" or "Leeches", are the English ones.
        config.set({"ui", "language"}, "en");
        storage = std::make_unique<Storage>(root / "app.db");
    }

    void every_kind_answers_and_a_failing_one_is_reported() {
        load({{"a.json", pages.static_plugin()},
              {"b.json", pages.rss_plugin()},
              {"c.json", pages.html_plugin()},
              {"d.json", pages.html_plugin("Down", "/broken")}});
        SearchSession session(*service);
        SearchResultsModel model{Translator(config)};
        connect(&session, &SearchSession::results_added, &model, &SearchResultsModel::add);
        QSignalSpy failed(&session, &SearchSession::source_failed);
        QSignalSpy progress(&session, &SearchSession::progress);
        QSignalSpy added(&session, &SearchSession::results_added);
        run(session, model, "dune");

        QCOMPARE(session.sources(), 4);
        // A failing source counts as answered too: three sources deliver and one fails, which
        // makes four.
        QCOMPARE(session.answered(), 4);
        QVERIFY(!session.running());
        // One step per answer after the opening 0 of 4.
        QCOMPARE(progress.count(), 5);
        QCOMPARE(progress.first().at(0).toInt(), 0);
        QCOMPARE(progress.last().at(0).toInt(), 4);
        QCOMPARE(added.count(), 3);  // the feed, the page and the fixed list, each on its own
        QCOMPARE(failed.count(), 1);
        QCOMPARE(failed.first().at(0).toString(), QString("Down"));
        QVERIFY(failed.first().at(1).toString().contains("500"));
        // The sources may answer in any order, so the titles are sorted before the comparison. The
        // sort is case-sensitive, which puts "Dune" ahead of "dune".
        QStringList got = titles(model);
        got.sort();
        QCOMPARE(got, (QStringList{"Dune feed 4K", "Dune feed SD", "Dune fixed", "dune page big",
                                   "dune page small"}));
        // The feed item's own link is its page; its enclosure its .torrent.
        for (int row = 0; row < model.rowCount(); ++row) {
            const SearchResult& r = model.result(row);
            if (r.title == "Dune feed 4K") {
                QCOMPARE(r.page_url, pages.http.url("/page/feed1"));
                QCOMPARE(r.torrent_url, pages.http.url("/files/feed1.torrent"));
            }
        }
    }

    void repeated_search_comes_from_the_cache() {
        // Ten minutes outlast the test by far, so no cached answer can expire between the runs.
        config.set({"search", "cache_seconds"}, 600);
        load({{"c.json", pages.html_plugin()}, {"d.json", pages.html_plugin("Down", "/broken")}});
        SearchSession session(*service);
        SearchResultsModel model{Translator(config)};
        connect(&session, &SearchSession::results_added, &model, &SearchResultsModel::add);
        // The page counters go on from earlier tests, so hits are measured as a difference from
        // here.
        const int before = pages.hits("/html");
        run(session, model, "cached query");
        QCOMPARE(pages.hits("/html"), before + 1);
        QCOMPARE(model.rowCount(), 2);
        // Emptied so that the two rows expected after the next run can only have come from that
        // run.
        model.clear();
        // Created after the first run, whose own failure must not be in the count.
        QSignalSpy failed(&session, &SearchSession::source_failed);
        run(session, model, "cached query");
        QCOMPARE(pages.hits("/html"), before + 1);
        QCOMPARE(model.rowCount(), 2);
        // A failure is not cached: the broken page is asked again.
        QCOMPARE(failed.count(), 1);
        // A different query must miss the cache, which brings the page's hits to two.
        run(session, model, "other query");
        QCOMPARE(pages.hits("/html"), before + 2);
    }

    void stop_and_a_new_search_drop_late_answers() {
        load({{"s.json", pages.html_plugin("Slow", "/slow")}});
        SearchSession session(*service);
        SearchResultsModel model{Translator(config)};
        connect(&session, &SearchSession::results_added, &model, &SearchResultsModel::add);
        // stop() has to emit `finished` before it returns, since the count is read with no event
        // loop turn in between.
        QSignalSpy finished(&session, &SearchSession::finished);

        session.start("first", {});
        QVERIFY(session.running());
        session.stop();
        QVERIFY(!session.running());
        QCOMPARE(finished.count(), 1);
        // Waits past the page's own delay, so that an answer still on its way would have arrived
        // and shown up as a row.
        QTest::qWait(pages.slow_ms.load() + 600);
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(session.answered(), 0);

        session.start("second", {});
        // Starting again without a stop must discard the search before it. The page puts the query
        // into its title, so "slow third" as the single row shows that nothing of "second" got
        // through.
        session.start("third", {});
        QVERIFY(QTest::qWaitFor([&] { return !session.running(); }, 15000));
        QTest::qWait(pages.slow_ms.load() + 300);
        QCOMPARE(titles(model), QStringList{"slow third"});
        QCOMPARE(session.answered(), 1);
    }

    void closing_breaks_off_requests_in_flight() {
        // Two kinds of waiting are covered: a request to a page that is slow to answer, and a
        // plugin whose configured delay is 30 seconds.
        load({{"s.json", pages.html_plugin("Slow", "/slow")},
              {"w.json", pages.html_plugin("Waits", "/html", R"("delay_seconds": 30, )")}});
        // exchange() returns the old delay, which is put back at the end because later tests use
        // the same pages.
        const int usual = pages.slow_ms.exchange(4000);
        QElapsedTimer clock;
        {
            SearchSession session(*service);
            session.start("closing", {});
            QVERIFY(QTest::qWaitFor([&] { return pages.hits("/slow") > 0; }, 5000));
            // Started as the last statement of the block, so the time measured is that of the
            // session's destructor.
            clock.start();
        }
        // Far below the page's four seconds and the other plugin's pause.
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        pages.slow_ms = usual;
    }

    // Qt Test runs the function of the same name once for each of these rows.
    void stop_and_closing_abandon_a_running_parse_data() {
        QTest::addColumn<bool>("closing");
        QTest::newRow("stop") << false;
        QTest::newRow("closing") << true;
    }

    void stop_and_closing_abandon_a_running_parse() {
        QFETCH(bool, closing);
        testing::LocalServer heavy;
        std::atomic<int> served{0};
        const std::string page = heavy_page();
        heavy.server.Get("/heavy", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(page, "text/html; charset=utf-8");
            ++served;
        });
        heavy.start();
        load({{"h.json", Json{{"type", "html"},
                              {"name", "Heavy"},
                              {"search_url_template", heavy.url("/heavy?q={{query}}")},
                              {"result_selector", "p"},
                              {"fields", {{"title", "p"}}}}
                             .dump()}});
        // Held by pointer so that the "closing" row can destroy the session in the middle of the
        // test.
        auto session = std::make_unique<SearchSession>(*service);
        session->start(QTest::currentDataTag(), {});
        // `served` rises inside the handler, before the body has gone out, so a further wait is
        // needed until the client is parsing.
        QVERIFY(QTest::qWaitFor([&] { return served > 0; }, 5000));
        QTest::qWait(800);  // the page is in and being parsed
        QElapsedTimer clock;
        clock.start();
        if (closing)
            session.reset();
        else
            session->stop();
        // Neither way of ending may wait on this thread until the parse is over.
        QVERIFY2(clock.elapsed() < 300, qPrintable(QString::number(clock.elapsed())));
        // Gives the worker a moment to notice that it was abandoned before its processor time is
        // measured.
        QTest::qWait(300);
        const double before = cpu_seconds();
        QTest::qWait(1000);
        // The parse would have gone on for seconds at one core.
        const double spent = cpu_seconds() - before;
        // One thread still parsing would add about 1.0 second of processor time during the wait of
        // one second, well over the limit of 0.3.
        QVERIFY2(spent < 0.3, qPrintable(QString::number(spent)));
    }

    void results_are_capped() {
        Json entries = Json::array();
        // The list alone exceeds the limit by 200, so the cap is reached whichever of the two
        // sources answers first.
        for (int i = 0; i < SearchSession::MAX_RESULTS + 200; ++i)
            entries.push_back({{"title", "item " + std::to_string(i)}});
        load({{"big.json", Json{{"name", "Big"}, {"sample_results", entries}}.dump()},
              {"c.json", pages.html_plugin()}});
        SearchSession session(*service);
        SearchResultsModel model{Translator(config)};
        connect(&session, &SearchSession::results_added, &model, &SearchResultsModel::add);
        run(session, model, "");
        QCOMPARE(model.rowCount(), SearchSession::MAX_RESULTS);
        QCOMPARE(session.delivered(), SearchSession::MAX_RESULTS);
        QVERIFY(session.capped());
        // A source still counts as answered when the cap cuts its hits.
        QCOMPARE(session.answered(), 2);
    }

    void categories_pick_the_sources() {
        // The raw string is split in two so that the feed's address, known only at run time, can
        // be put between the quotes.
        load({{"a.json", pages.static_plugin()},
              {"b.json", R"({"type": "rss", "name": "Films", "categories": ["Movies", "Anime"],
                             "url": ")" +
                             pages.http.url("/feed") + R"("})"},
              {"c.json", pages.html_plugin()}});
        // The list merges what the plugins name: "Anime" and "Movies" come from the feed, "TV"
        // from the fixed list. It is sorted here so that the check doesn't depend on the order of
        // the plugins.
        std::vector<std::string> categories = all_categories(service->plugin_manager().plugins);
        std::sort(categories.begin(), categories.end());
        QCOMPARE(categories, (std::vector<std::string>{"Anime", "Movies", "TV"}));
        SearchSession session(*service);
        SearchResultsModel model{Translator(config)};
        connect(&session, &SearchSession::results_added, &model, &SearchResultsModel::add);
        // The page names no categories, so it is asked for every one.
        run(session, model, "dune", "Anime");
        QCOMPARE(session.sources(), 2);
        run(session, model, "dune", "TV");
        QCOMPARE(session.sources(), 2);
        // An empty category filters nothing, so all three sources are asked.
        run(session, model, "dune", "");
        QCOMPARE(session.sources(), 3);
    }

    void sorting_by_every_column() {
        SearchResultsModel model{Translator(config)};
        // The rows mix three date formats, a decimal comma, a Cyrillic unit, an unreadable size
        // and an empty date, so sorting must go by the parsed value and not by the text.
        model.add({hit("b", "1.5 GB", 3, "Tue, 02 Jan 2024 10:00:00 GMT", "Z"),
                   hit("a", "700MB", 9, "2023-05-01"), hit("c", "?", 5, "", "A"),
                   hit("d", "3,2 ГБ", 1, "2024-06-01T08:00:00")});
        QCOMPARE(model.headerData(SearchResultsModel::Leechers, Qt::Horizontal).toString(),
                 QString("Leeches"));
        struct Case {
            int column;
            Qt::SortOrder order;
            QStringList expected;
        };
        // An unreadable size ranks above all others: "c" is last going up and first going down. An
        // empty date likewise comes last going up. "a" and "d" share the source "S", and "a" has
        // to come first.
        const Case cases[] = {
            {SearchResultsModel::Name, Qt::AscendingOrder, {"a", "b", "c", "d"}},
            {SearchResultsModel::Size, Qt::AscendingOrder, {"a", "b", "d", "c"}},
            {SearchResultsModel::Size, Qt::DescendingOrder, {"c", "d", "b", "a"}},
            {SearchResultsModel::Seeds, Qt::DescendingOrder, {"a", "c", "b", "d"}},
            {SearchResultsModel::Leechers, Qt::AscendingOrder, {"a", "c", "b", "d"}},
            {SearchResultsModel::Source, Qt::AscendingOrder, {"c", "a", "d", "b"}},
            {SearchResultsModel::Date, Qt::AscendingOrder, {"a", "b", "d", "c"}},
        };
        for (const Case& c : cases) {
            model.sort(c.column, c.order);
            QCOMPARE(titles(model), c.expected);
        }
        // Hits arriving later go where the chosen order puts them.
        model.sort(SearchResultsModel::Seeds, Qt::DescendingOrder);
        // With 7 seeds "e" belongs between "a" with 9 and "c" with 5; "f" with none goes to the
        // end.
        model.add({hit("e", "1 KB", 7, ""), hit("f", "", 0, "")});
        QCOMPARE(titles(model), (QStringList{"a", "e", "c", "b", "d", "f"}));
    }

    void plugin_states_and_the_user_switch() {
        // A file that can't be used must still be listed with its reason, so nearly every file
        // here has a different fault.
        load({{"a_fixed.json", pages.static_plugin()},
              {"b_bom.json", "\xEF\xBB\xBF{}"},
              {"c_broken.json", "{\"type\": "},
              {"d_ftp.json", R"({"type": "ftp"})"},
              {"e_off.json", R"({"type": "rss", "enabled": false})"},
              {"f_delay.json", R"({"type": "html", "delay_seconds": "soon"})"},
              {"g_list.json", "[1]"}});
        // The catalog works on the service's own plugin manager, so a switch made through it takes
        // effect in the service without building a new one.
        PluginCatalog catalog(config, service->plugin_manager(), Translator(config));
        QStringList states;
        for (const PluginFile& file : catalog.files())
            states << QString::fromStdString(utf8_of(file.path.filename()) + " " +
                                             catalog.state_text(file));
        states.sort();
        QCOMPARE(states,
                 (QStringList{"a_fixed.json Loaded", "b_bom.json starts with a byte-order mark",
                              "c_broken.json not valid JSON", "d_ftp.json unknown type “ftp”",
                              "e_off.json Disabled in its file",
                              "f_delay.json unusable: delay_seconds is not a number",
                              "g_list.json not a JSON object"}));

        QCOMPARE(catalog.set_enabled("a_fixed.json", false), std::string());
        QVERIFY(service->plugin_manager().plugins.empty());
        // load_config() reads the settings afresh, so this shows that the switch was saved and not
        // just changed in memory.
        QCOMPARE(load_config().get({"search", "disabled_plugins"}, Json()), Json{"a_fixed.json"});
        QVERIFY(PluginManager(config).plugins.empty());
        QCOMPARE(catalog.set_enabled("a_fixed.json", true), std::string());
        QCOMPARE(service->plugin_manager().plugins.size(), size_t(1));
        // The default passed is null, so an empty array shows that the key stays, with the name
        // taken out.
        QCOMPARE(config.get({"search", "disabled_plugins"}, Json()), Json::array());
    }

    // While the plugin folder is missing, the files written beside it are no reason to
    // read the plugins again; the folder's arrival is.
    void a_missing_folder_waits_for_its_arrival() {
        fs::remove_all(plugins);
        // Builds the service with the folder still missing, since an empty map writes nothing.
        load({});
        PluginCatalog catalog(config, service->plugin_manager(), Translator(config));
        QSignalSpy changed(&catalog, &PluginCatalog::folder_changed);
        for (int i = 0; i < 3; ++i) {
            testing::write_text(root / "session.json", std::to_string(i));
            // qWait keeps the event loop turning, so an unwanted folder_changed would be delivered
            // and counted.
            QTest::qWait(400);
        }
        QCOMPARE(changed.count(), 0);
        testing::write_text(plugins / "a.json", pages.static_plugin());
        QVERIFY(changed.wait(5000));
        // The plugins must already have been read again when the signal arrives.
        QCOMPARE(service->plugin_manager().plugins.size(), size_t(1));
    }

    void installing_checks_the_file_first() {
        load({});
        PluginCatalog catalog(config, service->plugin_manager(), Translator(config));
        const fs::path source = root / "incoming";
        struct Case {
            const char* file;
            std::string text;
            const char* reason;
        };
        // Each text has one fault for the expected reason to name. The contents of notes.txt are a
        // valid plugin, so the file name alone is what gets it refused.
        const Case refused[] = {
            {"notes.txt", pages.static_plugin(), "the file name must end in .json"},
            {"broken.json", "{\"type\": \"html\",", "not valid JSON"},
            {"bom.json", "\xEF\xBB\xBF" + pages.static_plugin(), "byte-order mark"},
            {"ftp.json", R"({"type": "ftp"})", "unknown type"},
            {"selector.json",
             "{\"type\": \"html\", \"search_url_template\": \"http://127.0.0.1/?q={{query}}\","
             " \"result_selector\": \"tr..hit\", \"fields\": {}}",
             "unusable: result_selector"},
            {"field.json",
             "{\"type\": \"html\", \"search_url_template\": \"http://127.0.0.1/?q={{query}}\","
             " \"result_selector\": \"tr\", \"fields\": {\"title\": \"@href\"}}",
             "unusable: fields.title"},
            {"nourl.json", R"({"type": "html", "result_selector": "tr"})",
             "unusable: search_url_template is missing"},
            {"feed.json", R"({"type": "rss"})", "unusable: neither url nor"},
            {"counts.json", R"({"sample_results": [{"title": "x", "seeders": "1,234"}]})",
             "unusable: not an integer: 1,234"},
        };
        for (const Case& c : refused) {
            testing::write_text(source / c.file, c.text);
            const PluginCatalog::InstallResult result = catalog.install(source / c.file, false);
            QVERIFY2(result.outcome == PluginCatalog::InstallResult::refused, c.file);
            QVERIFY2(result.reason.find(c.reason) != std::string::npos, result.reason.c_str());
            // A refusal must leave no copy behind in the plugin folder.
            QVERIFY(!fs::exists(plugins / c.file));
        }
        QVERIFY(catalog.files().empty());

        testing::write_text(source / "fixed.json", pages.static_plugin());
        QCOMPARE(catalog.install(source / "fixed.json", false).outcome,
                 PluginCatalog::InstallResult::installed);
        QCOMPARE(service->plugin_manager().plugins.size(), size_t(1));
        // The same file name now holds another plugin, so the name "Fixed" or "Feed" tells which
        // contents are installed.
        testing::write_text(source / "fixed.json", pages.rss_plugin());
        QCOMPARE(catalog.install(source / "fixed.json", false).outcome,
                 PluginCatalog::InstallResult::exists);
        QCOMPARE(service->plugin_manager().plugins.front()->name(), std::string("Fixed"));
        // The second argument allows replacing an installed file; without it the same call
        // answered `exists` and left the old plugin in place.
        QCOMPARE(catalog.install(source / "fixed.json", true).outcome,
                 PluginCatalog::InstallResult::installed);
        QCOMPARE(service->plugin_manager().plugins.front()->name(), std::string("Feed"));
    }
};

// The class is defined in a source file and not in a header, so its moc code has to be included
// after it.
TALVORO_TEST_MAIN(SearchSessionTest)
#include "test_search_session.moc"
