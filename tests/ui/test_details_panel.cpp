// The details panel over a scripted engine: what it asks for and when, and one picture
// per tab in both themes.

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTreeView>
#include <QVBoxLayout>
#include <QtTest>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/details/torrent_controls.h"
#include "client/save_paths.h"
#include "client/session_keeper.h"
#include "client/user_choices.h"
#include "core/config.h"
#include "core/session_store.h"
#include "core/storage.h"
#include "support/test_core.h"
#include "support/test_home.h"
#include "ui/details/details_panel.h"
#include "ui/details/details_tabs.h"
#include "ui/details/pieces_strip.h"
#include "ui/shell/speed_graph.h"
#include "ui/shell/theme.h"

using namespace talvoro;

namespace {

// The hex of "details", 14 digits, padded with 26 zeros. It is the key in each scripted map and
// the hash the tests select.
const std::string kHash = testing::hash_for("details");

// Scripts one torrent for all the tabs. The tests below check several of these values, so a change
// here can need a change there.
void script(testing::TestCore& core) {
    TorrentDetails d;
    d.info_hash = kHash;
    d.name = "Ubuntu image";
    d.save_path = "/tmp/downloads";
    d.total_size = d.total_wanted = 3 << 20;
    d.total_wanted_done = 1 << 20;
    d.progress = 0.33;
    d.download_rate = 350 * 1024;
    d.upload_rate = 40 * 1024;
    d.eta_seconds = 95;
    d.state = "downloading";
    d.num_pieces = 240;
    d.piece_length = 16384;
    d.comment = "made for the test";
    d.creator = "Semrik Torrent/0.1.1";
    // every_tab_shows_rows looks for 200.0 in the header_down label; that is this limit in KB/s,
    // not the rate of 350 set above.
    d.download_limit = 200 * 1024;
    core.details[kHash] = d;
    // The shared first folder gives the files tree a single top row, with docs as the second row
    // below it.
    core.files[kHash] = {{0, "Ubuntu/disk.iso", 2 << 20},
                         {1, "Ubuntu/docs/readme.txt", 1000},
                         {2, "Ubuntu/docs/license.txt", 2000}};
    // The last number of each entry is the priority: 4, 7 and 0. The priority test starts from
    // these.
    core.file_states[kHash] = {{0, 1 << 20, 4}, {1, 1000, 7}, {2, 0, 0}};
    TrackerRow ok;
    ok.name = "http://127.0.0.1:6969/announce";
    ok.status = "ok";
    ok.peers = "12";
    ok.seeds = "3";
    ok.next_announce = 1700;
    TrackerRow refused;
    refused.name = "http://127.0.0.2:6969/announce";
    refused.status = "fail";
    refused.tier = 1;
    refused.message = "torrent not allowed";
    core.trackers[kHash] = {ok, refused};
    // Download rates rise from 100 to 300 KB/s, so the scripted order is slowest first and the
    // peers tab has to sort to put the third peer on top.
    for (int i = 0; i < 3; ++i) {
        PeerRow p;
        p.ip = "127.0.10." + std::to_string(i + 1) + ":6881";
        p.client = "aria2/1.36.0";
        p.flag_letters = i ? "DI" : "D";
        p.progress = 0.5 + i * 0.2;
        p.down = (i + 1) * 100 * 1024;
        p.downloaded = (i + 1) << 20;
        core.peers[kHash].push_back(p);
    }
    PieceMap map;
    map.num_pieces = 240;
    // Pieces 0 to 79 are '2' and 80 to 89 are '1'. After that only multiples of 7 are '2', so the
    // last piece, 239, is '0' and differs from the start of the strip.
    for (int i = 0; i < 240; ++i)
        map.states += i < 80 ? '2' : (i < 90 ? '1' : (i % 7 == 0 ? '2' : '0'));
    map.availability.assign(240, 2);
    core.piece_maps[kHash] = map;
}

// Builds the panel with all it depends on. Members are built from top to bottom and hold
// references to earlier ones, so their order matters; host comes after them and is destroyed
// first, taking the panel with it.
struct PanelFixture {
    QTemporaryDir home;
    Config config{default_config()};
    testing::TestCore core;
    SavePaths paths{config};
    Storage storage{home.filePath("app.db").toStdString()};
    SessionStore store{home.filePath("session.json").toStdString(),
                       home.filePath("torrents").toStdString()};
    UserChoices choices;
    SessionKeeper keeper{core, store, storage, paths, choices};
    TorrentControls controls{core, keeper};
    Translator t{config};
    QWidget host;
    // Owned by host through Qt's parent link, so it is not deleted here.
    DetailsPanel* panel = nullptr;
    double now = 5000.0;

    explicit PanelFixture(const std::string& theme = "dark", const std::string& lang = "en") {
        config.set({"ui", "language"}, Json(lang));
        script(core);
        auto* layout = new QVBoxLayout(&host);
        panel = new DetailsPanel(config, t, lang, core, controls, &host);
        // The panel reads this clock, so tests step time by changing now instead of waiting. The
        // lambda keeps the fixture's address.
        panel->clock = [this] { return now; };
        layout->addWidget(panel);
        apply_window_theme(host, theme);
        host.resize(980, 420);
        // A child widget counts as visible only while its window is shown, so the visibility
        // checks depend on this.
        host.show();
    }
    // Moves time on by a second before refreshing, since a refresh too soon after the last one
    // asks the engine for nothing.
    void show_tab(DetailsTab tab) {
        panel->tabs()->setCurrentIndex(static_cast<int>(tab));
        now += 1.0;
        panel->refresh_now();
    }
};

}  // namespace

// Qt Test runs each private slot as a test, and every_tab_shows_rows once for each row of its data
// slot. Each test builds its own fixture, so recorded calls and settings don't carry over.
class DetailsPanelTest : public QObject {
    Q_OBJECT

private slots:
    void asks_only_for_the_visible_tab_of_the_selected_torrent() {
        PanelFixture f;
        f.show_tab(DetailsTab::trackers);
        QVERIFY(!f.panel->isVisible());  // nothing selected
        // Also shows that building the panel and opening a tab ask nothing of the engine.
        QCOMPARE(static_cast<int>(f.core.calls.size()), 0);

        f.panel->select(kHash);
        QVERIFY(f.panel->isVisible());
        // Selecting fetches at once, without a call to refresh_now.
        QCOMPARE(f.core.hashes_of("get_trackers"), std::vector<std::string>{kHash});
        f.panel->refresh_now();  // within the same second
        f.now += 0.5;
        f.panel->refresh_now();
        QCOMPARE(f.core.count("get_trackers"), 1);
        // Now 1.5 seconds after the fetch made by select; the refreshes at 0 and 0.5 seconds were
        // skipped.
        f.now += 1.0;
        f.panel->refresh_now();
        QCOMPARE(f.core.count("get_trackers"), 2);
        QCOMPARE(static_cast<int>(f.core.calls.size()), 2);  // nothing for the other tabs

        f.panel->set_switched_on(false);
        QVERIFY(!f.panel->isVisible());
        f.now += 5.0;
        // Five seconds are more than enough for a refresh to be due, so only the switch holds the
        // panel back.
        f.panel->refresh_now();
        QCOMPARE(static_cast<int>(f.core.calls.size()), 2);
        // Both the switch and the chosen tab are written to the config, the tab by name and not by
        // index.
        QCOMPARE(f.config.get_bool({"ui", "show_details"}, true), false);
        QCOMPARE(f.config.get_string({"ui", "details_tab"}, ""), std::string("trackers"));

        f.host.hide();  // the window in the tray
        f.panel->set_switched_on(true);
        f.now += 5.0;
        f.panel->refresh_now();
        // The panel is on, has a selection and is due, yet a hidden window keeps it from asking.
        QCOMPARE(static_cast<int>(f.core.calls.size()), 2);
    }

    void a_language_switch_retranslates_the_panel() {
        PanelFixture f("dark", "en");
        f.panel->select(kHash);
        f.show_tab(DetailsTab::overview);
        f.config.set({"ui", "language"}, Json("ru"));
        f.panel->apply_language("ru");
        QCOMPARE(f.panel->tabs()->tabText(0), QString("Общее"));
        // The cast is unchecked and relies on the overview being the first tab.
        auto* overview = static_cast<OverviewTab*>(f.panel->tabs()->widget(0));
        QVERIFY(overview->value_label("header_down")->text().contains("КБ/с"));
        // Without this check, the loop below would pass on an empty list.
        QVERIFY(!f.panel->findChildren<QPushButton*>().isEmpty());
        for (QPushButton* button : f.panel->findChildren<QPushButton*>())
            QVERIFY2(button->text() != "Copy" && button->text() != "Announce now",
                     qPrintable(button->text()));
        // The overview is the open tab, so this shows that the models of the other tabs are
        // retranslated too.
        QCOMPARE(f.panel->refresher().trackers().headerData(0, Qt::Horizontal).toString(),
                 QString("Адрес"));
    }

    void a_priority_change_reaches_the_engine_and_the_session() {
        PanelFixture f;
        // Gives the session an entry for this hash; the last check reads the stored priorities
        // from it.
        f.keeper._remember_torrent(kHash, {}, "magnet:?xt=urn:btih:" + kHash, "/tmp/downloads");
        f.panel->select(kHash);
        f.show_tab(DetailsTab::files);
        auto* files = f.panel->findChild<FilesTab*>();
        FilesModel& model = f.panel->refresher().files();
        const QModelIndex top = model.index(0, 0);
        const QModelIndex docs = model.index(1, 0, top);
        QCOMPARE(docs.data().toString(), QString("docs"));
        // Set on a folder, so it applies to the files below it, yet the engine gets one call for
        // the whole change.
        files->set_priority(docs, FilePriority::high);
        QCOMPARE(f.core.count("set_file_priorities"), 1);
        // File 0 lies outside docs and keeps 4, file 1 already had 7, and file 2 goes from 0 to 7.
        QCOMPARE(f.keeper.entry(kHash)->at("file_priorities"), Json({4, 7, 7}));
    }

    // Makes one row for each pair of theme and tab, so a failure names both.
    void every_tab_shows_rows_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<int>("tab");
        for (const char* theme : {"dark", "light"}) {
            for (int tab = 0; tab < kDetailsTabCount; ++tab)
                QTest::addRow("%s %s", theme, details_tab_name(static_cast<DetailsTab>(tab)))
                    << QString(theme) << tab;
        }
    }
    void every_tab_shows_rows() {
        QFETCH(QString, theme);
        QFETCH(int, tab);
        // Tying Russian to dark and English to light covers both languages without doubling the
        // rows.
        PanelFixture f(theme.toStdString(), theme == "dark" ? "ru" : "en");
        f.panel->select(kHash);
        const auto which = static_cast<DetailsTab>(tab);
        for (int i = 0; i < 5; ++i)  // the speed graph wants a few samples
            f.show_tab(which);
        QWidget* page = f.panel->tabs()->currentWidget();
        // Lets pending layout and paint events run before positions and pixels are read.
        QApplication::processEvents();

        switch (which) {
            case DetailsTab::overview: {
                auto* overview = static_cast<OverviewTab*>(page);
                QCOMPARE(overview->value_label("header_name")->text(), QString("Ubuntu image"));
                QCOMPARE(overview->value_label("details_info_hash")->text(),
                         QString::fromStdString(kHash));
                QVERIFY(overview->value_label("header_down")
                            ->text()
                            .contains(theme == "dark" ? "200.0 КБ/с" : "200.0 KB/s"));
                break;
            }
            case DetailsTab::files: {
                QTreeView* tree = static_cast<FilesTab*>(page)->tree();
                QCOMPARE(tree->model()->rowCount(), 1);
                QVERIFY(tree->isExpanded(tree->model()->index(0, 0)));
                const QModelIndex docs = tree->model()->index(1, 0, tree->model()->index(0, 0));
                QCOMPARE(docs.data().toString(), QString("docs"));
                // A row below a collapsed folder has no valid rectangle, so this shows that docs
                // is expanded as well.
                QVERIFY(tree->visualRect(tree->model()->index(1, 0, docs)).isValid());
                break;
            }
            case DetailsTab::trackers: {
                QTableView* table = static_cast<TrackersTab*>(page)->table();
                QCOMPARE(table->model()->rowCount(), 2);
                // Row 1 is the refused tracker, whose message appears in column 3.
                QCOMPARE(table->model()->index(1, 3).data().toString(),
                         QString("torrent not allowed"));
                QVERIFY(table->visualRect(table->model()->index(1, 0)).isValid());
                break;
            }
            case DetailsTab::peers: {
                QTableView* table = static_cast<PeersTab*>(page)->table();
                QCOMPARE(table->model()->rowCount(), 3);
                // Sorted by download rate, fastest first.
                QCOMPARE(table->model()->index(0, 0).data().toString(), QString("127.0.10.3:6881"));
                // The note must stay hidden while there are peers to list.
                QVERIFY(!static_cast<PeersTab*>(page)->note()->isVisible());
                break;
            }
            case DetailsTab::pieces: {
                PiecesStrip* strip = static_cast<PiecesTab*>(page)->strip();
                QCOMPARE(strip->map().num_pieces, 240);
                // A sixth of the width falls at about piece 40 of 240, well inside the first 80;
                // the other sample is three pixels from the right edge, near piece 239.
                const QImage image = strip->grab().toImage();
                // The first third is ours: painted in the "have" colour, the end is not.
                QVERIFY(image.pixelColor(image.width() / 6, image.height() / 2) !=
                        image.pixelColor(image.width() - 3, image.height() / 2));
                break;
            }
            case DetailsTab::speed:
                // Each of the five show_tab calls above should add at least one sample.
                QVERIFY(static_cast<SpeedTab*>(page)->graph()->down_history().size() >= 5);
                break;
        }
        // Lies outside the fixture's own temporary folder, so the pictures outlive the test; a
        // later run overwrites those of the same theme and tab.
        const QString dir = QDir::temp().filePath("talvoro-details-shots");
        QDir().mkpath(dir);
        QVERIFY(f.host.grab().save(dir + "/" + theme + "-" + details_tab_name(which) + ".png"));
    }
};

// Supplies main, which isolates the home folder before the application object exists. The moc
// output is included below because the test class is defined in this source and not in a header.
TALVORO_TEST_MAIN(DetailsPanelTest)
#include "test_details_panel.moc"
