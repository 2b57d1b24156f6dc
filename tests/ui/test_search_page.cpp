/*
 * Drives the search page and its plugin dialog with real clicks and keys, against plugin files
 * written to a scratch folder and pages served by a local server. A test first calls make_service,
 * which writes the plugins and builds the config, storage and service, and then builds a page on
 * top of them. What the page would hand to the rest of the program, such as a torrent to open, an
 * error to show or a dialog to run, goes through SearchPageActions, and the tests put recording
 * lambdas there. Searches and folder changes finish later in the event loop, so the checks wait
 * for them with a time limit.
 */
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QTableView>
#include <QTableWidget>
#include <QToolButton>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/existing_data.h"
#include "client/plugin_catalog.h"
#include "client/save_paths.h"
#include "client/search_results_model.h"
#include "client/search_session.h"
#include "client/session_keeper.h"
#include "client/user_choices.h"
#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/session_store.h"
#include "core/storage.h"
#include "engine/engine_test_config.h"
#include "engine/torrent_core.h"
#include "message_box_catcher.h"
#include "platform/platform.h"
#include "search/search_service.h"
#include "support/search_fixture.h"
#include "support/test_home.h"
#include "ui/adding/torrent_adding.h"
#include "ui/dialogs/plugin_dialog.h"
#include "ui/pages/search_page.h"
#include "ui/shell/left_menu.h"
#include "ui/shell/theme.h"

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

// Rows move when the results are sorted or replaced, so the tests look a row up by title just
// before they use it. With equal titles the first one wins; -1 means the title is not there.
int row_of(const SearchPage& page, const std::string& title) {
    for (int row = 0; row < page.model()->rowCount(); ++row)
        if (page.model()->result(row).title == title)
            return row;
    return -1;
}

// Drops the old selection first, so that a row chosen by an earlier step cannot stay selected
// beside this one.
void select_row(SearchPage& page, int row) {
    page.results_table()->clearSelection();
    page.results_table()->selectRow(row);
}

// A real double click: the view acts only on a second press on the row it saw pressed.
void double_click_row(QTableView* table, int row) {
    // visualRect is in viewport coordinates, which is why the clicks go to the viewport and not to
    // the table itself.
    const QPoint at = table->visualRect(table->model()->index(row, 0)).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
}

}  // namespace

// The fixture is one object for all the tests: init empties the folders and the two recording
// lists before each of them, while the local server in pages, with its hit counts, lives on from
// test to test.
class SearchPageTest : public QObject {
    Q_OBJECT

    testing::SearchPages pages;
    fs::path root;
    fs::path plugins;
    // Declared ahead of the storage and the service, so it is destroyed after them; the service is
    // built from both.
    std::unique_ptr<Config> config;
    std::unique_ptr<Storage> storage;
    std::unique_ptr<SearchService> service;
    QStringList errors;
    std::vector<std::string> opened;  // what reached the common add entry point

    // Must run before make_page, which uses the config and the service it builds. The files are
    // added to the plugin folder and are on disk before the service exists. The folder and the
    // English language are set after the tree is taken in, so they override whatever the caller's
    // tree says about them.
    void make_service(const std::map<std::string, std::string>& files, Json tree = {}) {
        // The default argument is a null value; the config gets an empty object in its place.
        if (tree.is_null())
            tree = Json::object();
        config = std::make_unique<Config>(std::move(tree));
        config->set({"search", "plugin_dir"}, utf8_of(plugins));
        config->set({"ui", "language"}, "en");
        for (const auto& [name, text] : files)
            testing::write_text(plugins / name, text);
        storage = std::make_unique<Storage>(root / "app.db");
        service = std::make_unique<SearchService>(*config, *storage);
    }

    // Builds a page whose actions just record: torrents to open end in opened, messages in errors.
    // No plugin dialog action is set, so the tests of the dialog build their own page.
    std::unique_ptr<SearchPage> make_page(QWidget* parent = nullptr) {
        SearchPageActions actions;
        actions.open_torrent_path = [this](const std::string& path) { opened.push_back(path); };
        actions.error = [this](const QString& text) { errors << text; };
        return std::make_unique<SearchPage>(*config, Translator(*config), *service,
                                            std::move(actions), parent);
    }

    // Searches as a user does, with Return in the query field, and comes back when the session has
    // stopped running or 20 seconds have passed. A failed check here leaves this helper and not
    // the calling test, which goes on to its own checks.
    static void search_for(SearchPage& page, const QString& query) {
        page.query_edit()->setText(query);
        QTest::keyClick(page.query_edit(), Qt::Key_Return);
        QVERIFY(QTest::qWaitFor([&] { return !page.session()->running(); }, 20000));
    }

private slots:
    // Qt Test calls this before each test function, and once per row where there is a data table.
    // The folder is wiped first, so that no plugin file or database is left over from the test
    // before.
    void init() {
        root = fs::path(testing::test_home().toStdString()) / "search_page";
        fs::remove_all(root);
        plugins = root / "plugins";
        fs::create_directories(plugins);
        errors.clear();
        opened.clear();
    }

    void results_fill_sort_and_open() {
        // Three sources that answer and one whose page fails, so that one search covers both the
        // merged results and the error line.
        make_service({{"a.json", pages.static_plugin()},
                      {"b.json", pages.rss_plugin()},
                      {"c.json", pages.html_plugin()},
                      {"d.json", pages.html_plugin("Down", "/broken")}});
        auto page = make_page();
        page->resize(900, 500);
        page->show();
        QCOMPARE(page->category_box()->count(), 3);  // All, Movies, TV
        QVERIFY(!page->hint_label()->isVisibleTo(page.get()));

        page->query_edit()->setText("dune");
        QTest::keyClick(page->query_edit(), Qt::Key_Return);
        QVERIFY(page->stop_button()->isEnabled());
        QVERIFY(QTest::qWaitFor([&] { return !page->session()->running(); }, 20000));
        QVERIFY(!page->stop_button()->isEnabled());
        QCOMPARE(page->model()->rowCount(), 5);
        // A source that fails counts as answered: Down is among the 4 here and is also named in
        // the errors label.
        QCOMPARE(page->progress_label()->text(), QString("4 of 4 sources answered"));
        QVERIFY(page->errors_label()->isVisibleTo(page.get()));
        QCOMPARE(page->errors_label()->text(), QString("Down failed: page answered 500"));
        // Most seeds first until the user picks a column.
        QCOMPARE(page->model()->result(0).title, std::string("dune page small"));

        QHeaderView* header = page->results_table()->horizontalHeader();
        // Ten pixels into the section, because a press on the border between two sections can
        // start a resize instead of a sort.
        const int size_x = header->sectionViewportPosition(SearchResultsModel::Size) + 10;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(size_x, 5));
        QCOMPARE(header->sortIndicatorSection(), int(SearchResultsModel::Size));
        // Of the 5 rows, 3 have a size that can be read as bytes; the others are left out of the
        // comparison. The sort direction is taken from the header, so the test holds whichever way
        // the first click sorts.
        std::vector<double> sizes;
        for (int row = 0; row < page->model()->rowCount(); ++row)
            if (auto bytes = size_in_bytes(page->model()->result(row).size))
                sizes.push_back(*bytes);
        QCOMPARE(sizes.size(), size_t(3));
        if (header->sortIndicatorOrder() == Qt::AscendingOrder)
            QVERIFY(std::is_sorted(sizes.begin(), sizes.end()));
        else
            QVERIFY(std::is_sorted(sizes.rbegin(), sizes.rend()));

        std::vector<std::string> urls;
        // While this object lives, requests to the desktop end in the lambda, so a click records
        // the address instead of starting a browser. Other actions are accepted but not recorded.
        ScopedDesktopOpener opener([&](DesktopAction action, const std::string& target) {
            if (action == DesktopAction::open_url)
                urls.push_back(target);
            return true;
        });
        select_row(*page, row_of(*page, "Dune feed 4K"));
        QTest::mouseClick(page->open_page_button(), Qt::LeftButton);
        QCOMPARE(urls, std::vector<std::string>{pages.http.url("/page/feed1")});
        // A result without an http(s) page opens nothing.
        search_for(*page, "other");
        select_row(*page, row_of(*page, "Other fixed"));
        page->open_selected_page();
        // Still the one address from the feed result; the refusal shows up as an error text
        // instead.
        QCOMPARE(urls.size(), size_t(1));
        QCOMPARE(errors, QStringList{"This result has no web page."});
        page->download_selected();
        QCOMPARE(errors.last(), QString("No magnet or torrent URL available."));

        // A magnet-only hit goes to the add entry point as it is.
        search_for(*page, "dune");
        double_click_row(page->results_table(), row_of(*page, "Dune feed SD"));
        QCOMPARE(opened, std::vector<std::string>{
                             "magnet:?xt=urn:btih:cccccccccccccccccccccccccccccccccccccccc"});
        // A .torrent address that fails falls back to the hit's magnet link.
        search_for(*page, "gone");
        double_click_row(page->results_table(), row_of(*page, "Gone fixed"));
        // The magnet-only hit could be checked right after the double click. Here the .torrent
        // address has to fail first, so the second entry arrives later and must be waited for.
        QVERIFY(QTest::qWaitFor([&] { return opened.size() == 2; }, 20000));
        QCOMPARE(opened.back(), "magnet:?xt=urn:btih:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
        // Still the two messages from the result without a page or a link: a failed download is
        // not reported when the magnet link takes its place.
        QCOMPARE(errors.size(), 2);
    }

    // Covers both ways a running search ends early: by the Stop button, and by a new search that
    // replaces it. In both cases answers to the old one must not reach the table.
    void stop_and_a_new_search_in_the_page() {
        make_service({{"s.json", pages.html_plugin("Slow", "/slow")}});
        auto page = make_page();
        page->query_edit()->setText("late");
        page->search();
        QTest::mouseClick(page->stop_button(), Qt::LeftButton);
        QCOMPARE(page->progress_label()->text(), QString("Stopped: 0 of 1 sources answered"));
        // Waits half a second longer than the server holds its answer back, so a late result that
        // still got through would be in the table by now.
        QTest::qWait(pages.slow_ms.load() + 500);
        QCOMPARE(page->model()->rowCount(), 0);

        page->query_edit()->setText("one");
        // Not waited for, so the next search starts while this one is still out.
        page->search();
        search_for(*page, "two");
        // Long enough for the answer to "one" to arrive as well. One row, titled for "two", shows
        // that it was dropped, and the progress text counts just the new search.
        QTest::qWait(pages.slow_ms.load() + 300);
        QCOMPARE(page->model()->rowCount(), 1);
        QCOMPARE(page->model()->result(0).title, std::string("slow two"));
        QCOMPARE(page->progress_label()->text(), QString("1 of 1 sources answered"));
    }

    // The plugin's own name, Deep, is the same in both rows; the words around it follow the
    // language.
    void a_hostile_page_is_named_too_complex_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("shown");
        QTest::newRow("en") << "en"
                            << "Deep failed: page too complex";
        QTest::newRow("ru") << "ru"
                            << "Deep: ошибка — страница слишком сложная";
    }

    void a_hostile_page_is_named_too_complex() {
        QFETCH(QString, language);
        QFETCH(QString, shown);
        // The span tags are never closed, so each one nests inside the one before: a tree 300000
        // levels deep from about 1.8 MB of text. The row and cell match the plugin's selectors
        // below, so the page looks like one with a hit.
        std::string nested = "<table><tr class=hit><td class=t>";
        for (int i = 0; i < 300000; ++i)
            nested += "<span>";
        testing::LocalServer hostile;
        // The handler reads nested by reference. The string is declared before the server and
        // therefore outlives it.
        hostile.server.Get("/deep", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(nested, "text/html; charset=utf-8");
        });
        hostile.start();
        make_service({{"deep.json", Json{{"type", "html"},
                                         {"name", "Deep"},
                                         {"search_url_template", hostile.url("/deep")},
                                         {"result_selector", "tr.hit"},
                                         {"fields", {{"title", "td.t"}}}}
                                        .dump()}});
        // make_service has set English, so the language has to be changed after it, and before
        // make_page, which builds its translator from the config.
        config->set({"ui", "language"}, language.toStdString());
        auto page = make_page();
        page->show();
        page->query_edit()->setText("deep");
        QTest::mouseClick(page->search_button(), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return !page->session()->running(); }, 20000));
        QCOMPARE(page->errors_label()->text(), shown);
    }

    // Goes the whole way from a result to a running torrent: the core makes a torrent, the local
    // server offers it, a double click fetches it and the real adding code puts it into the core.
    void download_adds_the_served_torrent() {
        // The tree is passed to make_service because the core below must be built from the same
        // config as the page and the service.
        Json tree = testing::loopback_config(QString::fromStdString(utf8_of(root / "dl")));
        make_service({{"c.json", pages.html_plugin()}}, tree);
        fs::create_directories(root / "share");
        testing::write_text(root / "share" / "payload.bin", std::string(40000, 'p'));
        TorrentCore core(*config);
        core.create_torrent(utf8_of(root / "share" / "payload.bin"), utf8_of(root / "made.torrent"),
                            {});
        // The fixture gets the torrent's bytes before the search; the downloaded file is compared
        // with them at the end.
        QVERIFY(read_file(root / "made.torrent", pages.torrent_bytes));

        // Each object is handed ones declared above it, so the order cannot be shuffled. They are
        // destroyed in reverse, which takes the adding code down before the keeper, the store and
        // the core.
        SavePaths paths(*config);
        SessionStore store(root / "session.json", root / "torrents");
        UserChoices choices;
        SessionKeeper keeper(core, store, *storage, paths, choices);
        ExistingData existing(paths, core, *storage, keeper);
        Translator tr(*config);
        TorrentAdding adding(nullptr, core, *config, tr, paths, existing, keeper, choices);
        int dialogs = 0;
        // Stands in for showing the add dialog: it counts the call and accepts at once, so nothing
        // blocks the test.
        adding.prompts.run_dialog = [&](QDialog&) {
            ++dialogs;
            return true;
        };
        adding.prompts.error = [&](const QString& text) { errors << text; };

        SearchPageActions actions;
        // Here the path goes to the real adding code, where make_page would just record it.
        actions.open_torrent_path = [&](const std::string& path) {
            adding.open_torrent_path(path);
        };
        actions.error = [&](const QString& text) { errors << text; };
        SearchPage page(*config, tr, *service, std::move(actions));
        page.resize(900, 500);
        page.show();
        search_for(page, "payload");
        const int row = row_of(page, "payload page small");
        QVERIFY(row >= 0);
        // The server is shared by all the tests and may have served this file before, so the count
        // is compared with its value just before the click.
        const int before = pages.hits("/files/small.torrent");
        double_click_row(page.results_table(), row);
        // The result is titled "payload page small" but the torrent is called payload.bin, so
        // finding that name in the core shows that the downloaded torrent itself was added.
        QVERIFY(QTest::qWaitFor(
            [&] {
                for (const TorrentStatus& status : core.get_status_snapshot())
                    if (status.name == "payload.bin")
                        return true;
                return false;
            },
            20000));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
        QCOMPARE(pages.hits("/files/small.torrent"), before + 1);
        QCOMPARE(dialogs, 1);  // the add dialog is on by default
        std::string fetched;
        // The download stays in the temporary folder under the last part of its address:
        // /files/small.torrent becomes small.torrent.
        QVERIFY(read_file(temp_dir() / "small.torrent", fetched));
        QCOMPARE(fetched, pages.torrent_bytes);
        core.shutdown();
    }

    void plugin_dialog_checks_installs_and_switches() {
        make_service({{"a.json", pages.static_plugin()}});
        auto page = make_page();
        QStringList dialog_errors;
        std::vector<std::string> folders;
        ScopedDesktopOpener opener([&](DesktopAction action, const std::string& target) {
            if (action == DesktopAction::open_path)
                folders.push_back(target);
            return true;
        });
        // The closing brace is missing, so the text is not valid JSON. Both files lie outside the
        // plugin folder and can get there just by being installed.
        testing::write_text(root / "in" / "broken.json", "{\"type\": \"rss\"");
        testing::write_text(root / "in" / "anime.json",
                            R"({"type": "rss", "name": "Anime feed", "categories": ["Anime"],
                                "url": ")" +
                                pages.http.url("/feed") + R"("})");
        bool ran = false;
        SearchPageActions actions;
        // Called in place of running the dialog, with the dialog already filled. A failed check in
        // here returns from the lambda and not from the test, and ran shows afterwards that it was
        // called at all.
        actions.run_plugin_dialog = [&](PluginDialog& dialog) {
            ran = true;
            dialog.prompts.error = [&](const QString& text) { dialog_errors << text; };
            QTableWidget* table = dialog.table();
            QCOMPARE(table->rowCount(), 1);
            QCOMPARE(table->item(0, PluginDialog::Type)->text(), QString("static"));
            QCOMPARE(table->item(0, PluginDialog::State)->text(), QString("Loaded"));
            QVERIFY(dialog.switch_of("a.json")->isChecked());

            // Replaces the file chooser, so the install button goes straight on with the broken
            // file. The refusal must leave no copy in the plugin folder.
            dialog.prompts.open_file = [&](const QString&, const QString&) {
                return QString::fromStdString(utf8_of(root / "in" / "broken.json"));
            };
            QTest::mouseClick(dialog.install_button(), Qt::LeftButton);
            QCOMPARE(dialog_errors, QStringList{"The plugin was not installed: not valid JSON"});
            QVERIFY(!fs::exists(plugins / "broken.json"));

            dialog.prompts.open_file = [&](const QString&, const QString&) {
                return QString::fromStdString(utf8_of(root / "in" / "anime.json"));
            };
            dialog.install_from_file();
            QCOMPARE(table->rowCount(), 2);
            QVERIFY(fs::exists(plugins / "anime.json"));

            QTest::mouseClick(dialog.switch_of("a.json"), Qt::LeftButton);
            // The new state reaches the table after the click, so it is waited for, by default for
            // up to 5 seconds.
            QVERIFY(QTest::qWaitFor(
                [&] { return table->item(0, PluginDialog::State)->text() == "Switched off"; }));
            QVERIFY(!dialog.switch_of("a.json")->isChecked());
            QTest::mouseClick(dialog.folder_button(), Qt::LeftButton);
        };
        SearchPage page_with_dialog(*config, Translator(*config), *service, std::move(actions));
        page_with_dialog.open_plugin_dialog();
        QVERIFY(ran);
        // A single entry: of all the steps in the dialog, just the folder button asked the desktop
        // to open a path.
        QCOMPARE(folders, std::vector<std::string>{utf8_of(plugins)});
        QCOMPARE(dialog_errors.size(), 1);
        // The switched-off fixed list no longer offers its categories; the new feed does.
        QStringList categories;
        for (int i = 0; i < page_with_dialog.category_box()->count(); ++i)
            categories << page_with_dialog.category_box()->itemText(i);
        QCOMPARE(categories, (QStringList{"All", "Anime"}));
        // Switched-off plugins are stored by file name, not by the name shown. A single value in
        // braces makes a JSON array with one element.
        QCOMPARE(config->get({"search", "disabled_plugins"}, Json()), Json{"a.json"});
        // Two files are in the folder but one is switched off, and the manager's list holds just
        // the active one.
        QCOMPARE(service->plugin_manager().plugins.size(), size_t(1));
    }

    void plugin_files_are_picked_up_while_the_program_runs() {
        make_service({{"a.json", pages.static_plugin()}});
        auto page = make_page();
        page->show();
        // Starts at 1 to skip the "All" entry, and sorts, so the checks do not depend on the order
        // in which plugins are read.
        auto categories = [&] {
            QStringList list;
            for (int i = 1; i < page->category_box()->count(); ++i)
                list << page->category_box()->itemText(i);
            list.sort();
            return list;
        };
        QCOMPARE(categories(), (QStringList{"Movies", "TV"}));

        testing::write_text(plugins / "anime.json",
                            R"({"type": "rss", "name": "Anime feed", "categories": ["Anime"],
                                "url": ")" +
                                pages.http.url("/feed") + R"("})");
        // Nothing tells the page to reload; the change in the folder has to be noticed on its own
        // within 5 seconds.
        QVERIFY(QTest::qWaitFor([&] { return categories().contains("Anime"); }, 5000));
        // An edit in place, as an editor that rewrites the same file does it.
        {
            // Truncating empties the file before the new text is written, and the block closes the
            // stream so that the text is on disk before the wait. The wait looks at the final
            // list, so a half-written state seen on the way does no harm.
            std::ofstream edit(plugins / "a.json", std::ios::trunc);
            edit << R"({"type": "static", "name": "Fixed", "categories": ["Docs"]})";
        }
        QVERIFY(QTest::qWaitFor(
            [&] {
                return categories() == QStringList{"Anime", "Docs"};
            },
            5000));

        // The dialog's list follows the folder while it is open.
        bool ran = false;
        SearchPageActions actions;
        // The waits in here run the event loop, which lets folder changes arrive while the dialog
        // is open. The rows go from 2 to 3 with b.json and back to 2 when anime.json is removed.
        actions.run_plugin_dialog = [&](PluginDialog& dialog) {
            ran = true;
            QCOMPARE(dialog.table()->rowCount(), 2);
            testing::write_text(plugins / "b.json", pages.rss_plugin());
            QVERIFY(QTest::qWaitFor([&] { return dialog.table()->rowCount() == 3; }, 5000));
            fs::remove(plugins / "anime.json");
            QVERIFY(QTest::qWaitFor([&] { return dialog.table()->rowCount() == 2; }, 5000));
        };
        SearchPage with_dialog(*config, Translator(*config), *service, std::move(actions));
        QTest::mouseClick(with_dialog.plugins_button(), Qt::LeftButton);
        QVERIFY(ran);
        // This looks at the first page, not at the one that opened the dialog: both share the
        // service and both must follow the folder. The feed in b.json brings no category, so Docs
        // from a.json is alone.
        QVERIFY(QTest::qWaitFor([&] { return categories() == QStringList{"Docs"}; }, 5000));
        QCOMPARE(service->plugin_manager().plugins.size(), size_t(2));
    }

    void plugin_dialog_removes_the_chosen_file() {
        make_service({{"a.json", pages.static_plugin()},
                      {"b.json", R"({"type": "rss", "name": "Anime feed", "categories": ["Anime"],
                                     "url": ")" +
                                     pages.http.url("/feed") + R"("})"}});
        // A valid plugin next to the folder, so that the request for it at the end names a file
        // that exists and is not refused merely because nothing is there.
        testing::write_text(root / "outside.json", pages.static_plugin());
        // Answers No to the question at first; the lambda changes the answer to Yes for the second
        // try.
        testing::MessageBoxCatcher boxes(QMessageBox::No);
        bool ran = false;
        SearchPageActions actions;
        actions.run_plugin_dialog = [&](PluginDialog& dialog) {
            ran = true;
            dialog.show();
            // The next step clicks on a cell by its position, so the dialog must be on screen and
            // laid out first.
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            QTableWidget* table = dialog.table();
            QCOMPARE(table->rowCount(), 2);
            QVERIFY(!dialog.remove_button()->isEnabled());
            QTest::mouseClick(table->viewport(), Qt::LeftButton, {},
                              table->visualItemRect(table->item(1, PluginDialog::Name)).center());
            QVERIFY(dialog.remove_button()->isEnabled());

            QTest::mouseClick(dialog.remove_button(), Qt::LeftButton);
            // Answering No must still have asked once, and must leave both the file and its row in
            // place.
            QCOMPARE(boxes.seen().size(), size_t(1));
            QCOMPARE(boxes.seen()[0].text,
                     QString("Remove the plugin “Anime feed” (b.json) from the plugin folder?"));
            QVERIFY(fs::exists(plugins / "b.json"));
            QCOMPARE(table->rowCount(), 2);

            boxes.set_answer(QMessageBox::Yes);
            QTest::mouseClick(dialog.remove_button(), Qt::LeftButton);
            QCOMPARE(boxes.seen().size(), size_t(2));
            QVERIFY(!fs::exists(plugins / "b.json"));
            QCOMPARE(table->rowCount(), 1);
            QCOMPARE(table->item(0, PluginDialog::File)->text(), QString("a.json"));
            // The chosen row went with the file, so there is nothing selected to remove until the
            // user picks again.
            QVERIFY(!dialog.remove_button()->isEnabled());
        };
        SearchPage page(*config, Translator(*config), *service, std::move(actions));
        QTest::mouseClick(page.plugins_button(), Qt::LeftButton);
        QVERIFY(ran);
        QCOMPARE(page.category_box()->findText("Anime"), -1);
        QCOMPARE(service->plugin_manager().plugins.size(), size_t(1));
        // Only a file of the folder itself is ever removed.
        QVERIFY(!page.catalog().remove("../outside.json").empty());
        // A non-empty return from remove is a refusal. The path would lead from the plugin folder
        // up to this file, which must still be there.
        QVERIFY(fs::exists(root / "outside.json"));
        QVERIFY(fs::exists(plugins / "a.json"));
    }

    void screenshots_in_both_languages_and_themes() {
        // The last plugin has a type that gives no source: the progress text below counts 4
        // sources, while the plugin dialog still lists all 5 files.
        make_service({{"a.json", pages.static_plugin()},
                      {"b.json", pages.rss_plugin()},
                      {"c.json", pages.html_plugin()},
                      {"d.json", pages.html_plugin("Down", "/broken")},
                      {"e.json", R"({"type": "torrentz"})"}});
        // TALVORO_SCREENSHOT_DIR keeps them for a look after the run.
        const QString kept = qEnvironmentVariable("TALVORO_SCREENSHOT_DIR");
        const fs::path shots = kept.isEmpty()
                                   ? fs::path(testing::test_home().toStdString()) / "screens"
                                   : fs::path(kept.toStdString());
        fs::create_directories(shots);
        struct Look {
            const char* language;
            const char* theme;
            const char* search_text;
            const char* progress;
        };
        const Look looks[] = {
            {"en", "dark", "Search", "4 of 4 sources answered"},
            {"ru", "light", "Искать", "Ответили источников: 4 из 4"},
            {"ru", "dark", "Искать", "Ответили источников: 4 из 4"},
            {"en", "light", "Search", "4 of 4 sources answered"},
        };
        for (const Look& look : looks) {
            // Must come before the page, the dialog and the menu are made, since each of them gets
            // a translator built from the config at that moment.
            config->set({"ui", "language"}, look.language);
            QMainWindow window;
            apply_window_theme(window, look.theme);
            // Released because the window becomes the owner of its central widget and deletes it
            // at the end of each round.
            auto* page = make_page().release();
            window.setCentralWidget(page);
            page->apply_theme(look.theme);
            window.resize(1000, 560);
            window.show();
            search_for(*page, QString("dune %1").arg(look.language));
            QCOMPARE(page->search_button()->text(), QString::fromUtf8(look.search_text));
            QVERIFY(page->progress_label()->text().startsWith(QString::fromUtf8(look.progress)));
            // Each look has its own stem, such as en_dark, which gives en_dark.png,
            // en_dark_plugins.png and en_dark_menu.png; no round overwrites the pictures of
            // another.
            const std::string stem = std::string(look.language) + "_" + look.theme;
            QVERIFY(window.grab().save(QString::fromStdString(utf8_of(shots / (stem + ".png")))));

            PluginDialog dialog(page->catalog(), Translator(*config), &window);
            dialog.show();
            QCOMPARE(dialog.table()->rowCount(), 5);
            QVERIFY(dialog.grab().save(
                QString::fromStdString(utf8_of(shots / (stem + "_plugins.png")))));

            QMainWindow menu_window;
            apply_window_theme(menu_window, look.theme);
            auto* menu = new LeftMenu(*config, Translator(*config));
            menu_window.setCentralWidget(menu);
            menu_window.resize(LeftMenu::EXPANDED_WIDTH, 900);
            menu_window.show();
            QVERIFY(menu->button("menu_search"));
            // In Russian the menu entry and the search button use different words, so the expected
            // text is chosen here. The std::string makes this a comparison of the letters and not
            // of two pointers.
            QCOMPARE(
                menu->button("menu_search")->text(),
                QString::fromUtf8(look.search_text == std::string("Search") ? "Search" : "Поиск"));
            QVERIFY(menu_window.grab().save(
                QString::fromStdString(utf8_of(shots / (stem + "_menu.png")))));
        }
    }
};

TALVORO_TEST_MAIN(SearchPageTest)
#include "test_search_page.moc"
