/*
 * Checks the VPN page from two sides: what its links and button ask for, and what HTML is built
 * for a language and theme. The page gets a Config and callbacks that write into a Calls record;
 * where links may lead outside, a scoped desktop opener writes there too. A test hands a link to
 * the anchor handler and then reads the record, which has to outlive the page. The HTML tests call
 * the builder directly, and one lays the result out as a rich-text document to inspect its real
 * cells.
 */
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextFrame>
#include <QTextTable>
#include <QToolButton>
#include <QtTest>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/config.h"
#include "platform/platform.h"
#include "support/test_home.h"
#include "ui/pages/vpn_page.h"

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

// What the page asked of the window and of the desktop.
struct Calls {
    std::vector<std::string> opened_urls;
    std::vector<std::string> torrent_paths;
    std::vector<std::string> auto_added;
    std::vector<std::string> downloads;
    int shown_torrents = 0;
};

// The lambdas keep a reference to calls, so it must live as long as the page, while
// download_result is copied and gives the same answer to each download. They fill VpnPageActions
// by position: the second and third take the same argument, so swapping them would still compile
// and only mix up the records.
VpnPageActions recording_actions(Calls& calls, std::optional<std::string> download_result) {
    return {[&calls] { ++calls.shown_torrents; },
            [&calls](const std::string& path) { calls.torrent_paths.push_back(path); },
            [&calls](const std::string& path) { calls.auto_added.push_back(path); },
            [&calls, download_result](const std::string& url) {
                calls.downloads.push_back(url);
                return download_result;
            }};
}

}  // namespace

class VpnPageTest : public QObject {
    Q_OBJECT
private slots:
    // The expected column uses the outcome words built in download_sources(): "path:" for a source
    // handed on as it is, "added:" for a file added directly, "site" for the web page. "@local"
    // stands in for a path known only at run time.
    void download_sources_data() {
        QTest::addColumn<QString>("torrent_url");
        QTest::addColumn<bool>("download_works");
        QTest::addColumn<QString>("expected");
        // The spaces around the magnet must be gone from the expected result, so the page has to
        // trim the setting.
        QTest::newRow("magnet override")
            << "  magnet:?xt=urn:btih:ABC  " << true << "path:magnet:?xt=urn:btih:ABC";
        QTest::newRow("upper-case magnet") << "MAGNET:?xt=1" << true << "path:MAGNET:?xt=1";
        QTest::newRow("local file") << "@local" << true << "added:@local";
        QTest::newRow("missing local file") << "/nowhere/semrik.torrent" << true << "site";
        QTest::newRow("zip address") << "https://semrik.example/setup.zip" << true << "site";
        // Scheme and extension are matched without regard to case. The recorded path is what the
        // download callback returned, not the address.
        QTest::newRow("fetched torrent")
            << "HTTPS://x.example/a.TORRENT" << true << "added:/fetched.torrent";
        QTest::newRow("no network") << "https://x.example/a.torrent" << false << "site";
        // An empty address leaves the setting out of the config altogether, so the page falls back
        // on its built-in one; as that download fails too, the site opens.
        QTest::newRow("built-in address") << "" << false << "site";
    }

    void download_sources() {
        QFETCH(QString, torrent_url);
        QFETCH(bool, download_works);
        QFETCH(QString, expected);
        const std::string local = (testing::test_workdir() + "/Semrik.torrent").toStdString();
        // The smallest useful bencoded content: a dictionary whose "info" entry is a dictionary
        // with the name "a". An empty return value means the write succeeded.
        QVERIFY(write_file_atomically(local, "d4:infod4:name1:aee").empty());
        std::string url = torrent_url.toStdString();
        if (url == "@local")
            url = local;
        Config config(Json::parse(R"({"ui": {"language": "en"}})"));
        if (!url.empty())
            config.set({"vpn", "torrent_url"},
                       torrent_url == "@local" ? local : torrent_url.toStdString());

        Calls calls;
        ScopedDesktopOpener opener([&](DesktopAction, const std::string& target) {
            calls.opened_urls.push_back(target);
            return true;
        });
        VpnPage page(
            config,
            recording_actions(calls, download_works ? std::optional<std::string>("/fetched.torrent")
                                                    : std::nullopt));
        page._on_vpn_anchor(QUrl("app://download"));

        // A later branch overwrites an earlier one, so a page that adds a file and also opens the
        // site ends as "site" and fails a row expecting "added:". If nothing was recorded the
        // string stays empty, which matches no row.
        std::string outcome;
        if (!calls.torrent_paths.empty())
            outcome = "path:" + calls.torrent_paths[0];
        if (!calls.auto_added.empty())
            outcome = "added:" + (calls.auto_added[0] == local ? "@local" : calls.auto_added[0]);
        if (!calls.opened_urls.empty())
            outcome = "site";
        QCOMPARE(QString::fromStdString(outcome), expected);
        // Comparing the whole vector also proves that the site was opened exactly once.
        if (outcome == "site")
            QCOMPARE(calls.opened_urls, std::vector<std::string>{VPN_SITE_URL});
    }

    void anchors() {
        Config config(Json::parse(R"({"ui": {"language": "en"}})"));
        Calls calls;
        // A target that arrives with another action is stored as "wrong action", so the comparison
        // of opened_urls below fails on it.
        ScopedDesktopOpener opener([&](DesktopAction action, const std::string& target) {
            calls.opened_urls.push_back(action == DesktopAction::open_url ? target
                                                                          : "wrong action");
            return true;
        });
        VpnPage page(config, recording_actions(calls, std::nullopt));
        // QUrl lower-cases scheme and host, so this one has the host "back", while the next has an
        // empty host and the path "/back". Both spellings must lead back to the torrents.
        page._on_vpn_anchor(QUrl("APP://Back"));
        page._on_vpn_anchor(QUrl("app:///back"));
        QCOMPARE(calls.shown_torrents, 2);
        page._on_vpn_anchor(QUrl(VPN_SITE_URL));
        page._on_vpn_anchor(QUrl("app://elsewhere"));
        QCOMPARE(calls.opened_urls, (std::vector<std::string>{VPN_SITE_URL, "app://elsewhere"}));
        QVERIFY(page.vpn_browser->toPlainText().size() > 0);
        page._vpn_back_btn->click();
        QCOMPARE(calls.shown_torrents, 3);
    }

    void document_follows_theme_and_language() {
        Config config(Json::parse(R"({"ui": {"language": "en"}})"));
        Calls calls;
        VpnPage page(config, recording_actions(calls, std::nullopt));
        QVERIFY(page.vpn_browser->toPlainText().contains("Semrik capabilities"));
        QCOMPARE(page._vpn_back_btn->text(), QString("Back to torrents"));
        // Setting the language alone does not touch the page; retranslate() has to read it again
        // from this same Config and rebuild both document and button.
        config.set({"ui", "language"}, "ru");
        page.retranslate();
        QVERIFY(!page.vpn_browser->toPlainText().contains("Semrik capabilities"));
        QCOMPARE(page._vpn_back_btn->text(), QString("Назад к торрентам"));

        // Each theme must contain its own accent and lack the other's, so a colour fixed in markup
        // common to both would fail one of the two checks.
        const std::string dark = _vpn_html(config, "dark");
        const std::string light = _vpn_html(config, "light");
        QVERIFY(dark.find("#8B5CF6") != std::string::npos &&
                dark.find("#6D4CFF") == std::string::npos);
        QVERIFY(light.find("#6D4CFF") != std::string::npos &&
                light.find("#8B5CF6") == std::string::npos);
        page.set_theme("light");
        QVERIFY(page.vpn_browser->styleSheet().contains("#F6F8FB"));
        page.set_theme("dark");
        QVERIFY(page.vpn_browser->styleSheet().contains("#0B0B14"));
    }

    // The two calls to action are separate cells with backgrounds of their own, readable
    // in both themes (rich text has no inline blocks to draw them apart).
    void calls_to_action_stand_apart() {
        Config config(default_config());
        for (const std::string theme : {"dark", "light"}) {
            const std::string html = _vpn_html(config, theme);
            QVERIFY(html.find("<td class=\"btn btn-primary\"><a href=\"app://download\">") !=
                    std::string::npos);
            QVERIFY(html.find("<td class=\"btn btn-secondary\"><a href=") != std::string::npos);
            QVERIFY(html.find("<td width=\"16\"></td>") != std::string::npos);
        }
        QVERIFY(_vpn_html(config, "light").find(".btn-secondary a { color: #4B2FA8; }") !=
                std::string::npos);
        QVERIFY(_vpn_html(config, "light").find(".btn-secondary { background-color: #EEE9FF; }") !=
                std::string::npos);
    }

    void document_has_six_numbered_cards() {
        Config config(Json::parse(R"({"ui": {"language": "en"}})"));
        const std::string html = _vpn_html(config, "dark");
        // The angle brackets tie each number to the whole text of an element; a bare "01" could
        // also turn up inside a colour or a size.
        for (const char* number : {">01<", ">02<", ">03<", ">04<", ">05<", ">06<"}) {
            QVERIFY2(html.find(number) != std::string::npos, number);
        }
        QVERIFY(html.find(">07<") == std::string::npos);
        QVERIFY(html.find("href=\"app://download\"") != std::string::npos);
        QCOMPARE(std::count(html.begin(), html.end(), '\n'), 0);
    }

    // Each card is one block of colour with its texts on it: no stripes of another colour
    // behind the lines, no badge flooding the card.
    void cards_are_one_colour_each_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QColor>("card");
        QTest::newRow("dark") << "dark" << QColor("#151524");
        QTest::newRow("light") << "light" << QColor("#F3F6FB");
    }
    void cards_are_one_colour_each() {
        QFETCH(QString, theme);
        QFETCH(QColor, card);
        Config config(Json::parse(R"({"ui": {"language": "en"}})"));
        // Laying the HTML out shows the backgrounds Qt really applies, which a search in the
        // markup cannot.
        QTextDocument document;
        document.setHtml(QString::fromStdString(_vpn_html(config, theme.toStdString())));
        int cards = 0;
        for (QTextFrame* frame : document.rootFrame()->childFrames()) {
            auto* table = qobject_cast<QTextTable*>(frame);
            // Cards are recognised by the shape of their table, two rows by three columns, among
            // the direct children of the root frame. Changing that layout means changing this
            // filter.
            if (!table || table->rows() != 2 || table->columns() != 3)
                continue;
            for (int row = 0; row < table->rows(); ++row) {
                for (int column = 0; column < table->columns(); ++column) {
                    const QTextTableCell cell = table->cellAt(row, column);
                    QCOMPARE(cell.format().background().color(), card);
                    ++cards;
                    // Walks the paragraphs of one cell; the bound on lastPosition() stops it
                    // before the next cell, and an empty cell gives no rounds.
                    for (QTextBlock block = cell.firstCursorPosition().block();
                         block.isValid() && block.position() < cell.lastPosition();
                         block = block.next()) {
                        // A paragraph without a brush lets the cell colour show through, so it is
                        // as good as one painted in the card colour.
                        const QBrush behind = block.blockFormat().background();
                        QVERIFY(behind.style() == Qt::NoBrush || behind.color() == card);
                    }
                }
            }
        }
        // One table of 2 x 3 cells gives 6. Without this count the test would pass when no table
        // matched.
        QCOMPARE(cards, 6);
    }

    void newest_semrik_file_in_temp_when_no_address() {
        fs::create_directories("data/temp");
        // Two names qualify whatever their case; the third lacks the word and the fourth the
        // extension.
        for (const char* name :
             {"old-semrik.torrent", "new-SEMRIK.Torrent", "other.torrent", "semrik.zip"}) {
            QVERIFY(write_file_atomically(fs::path("data/temp") / name, "x").empty());
        }
        // With the old file two hours back and the unrelated torrent two hours ahead, the right
        // answer needs both rules: going by date alone would pick other.torrent.
        fs::last_write_time("data/temp/old-semrik.torrent",
                            fs::file_time_type::clock::now() - std::chrono::hours(2));
        fs::last_write_time("data/temp/other.torrent",
                            fs::file_time_type::clock::now() + std::chrono::hours(2));
        QCOMPARE(fs::path(_newest_vpn_torrent_in("data/temp")).filename().string(),
                 std::string("new-SEMRIK.Torrent"));
        // A missing folder gives an empty string, not an exception.
        QCOMPARE(_newest_vpn_torrent_in("data/none"), std::string());
        Config config;
        // A "vpn" entry of the wrong type must count as no address, and the built-in one is
        // returned although data/temp holds a matching file.
        config.set({"vpn"}, "not a record");
        QCOMPARE(_resolve_vpn_torrent_source(config), std::string(VPN_TORRENT_URL));
    }
};

// The moc output is included below because the Q_OBJECT class is defined in a .cpp file; without
// it the class's meta-object would be missing at link time.
TALVORO_TEST_MAIN(VpnPageTest)
#include "test_vpn_page.moc"
