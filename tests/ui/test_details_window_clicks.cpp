// The details panel in the real window, used with the mouse: every tab and button of the
// panel (and the dialogs they open) keeps the torrent chosen in the sorted table, and the
// tab bar stays where it is from tab to tab.

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QSplitter>
#include <QTabBar>
#include <QTableView>
#include <QToolTip>
#include <QTreeView>

#include "client/details/trackers_model.h"
#include "platform/platform.h"
#include "ui/details/details_panel.h"
#include "ui/details/details_tabs.h"
#include "ui/details/limits_dialog.h"
#include "ui/shell/speed_panel.h"
#include "window_input.h"

using namespace talvoro;
using talvoro::testing::hash_for;
using talvoro::testing::hover;
using talvoro::testing::WhenOpen;
using talvoro::testing::window_click;

namespace {

const std::vector<std::string> kNames = {"alpha", "beta", "gamma", "delta"};
// Long enough to need the room of a wide column; the tooltip check looks for this whole text.
const char* const kRefusal =
    "torrent not registered with this tracker, please register it first and come back later";

TrackerRow tracker(const char* url, const char* status, int tier, const char* message = "") {
    TrackerRow row;
    row.name = url;
    row.status = status;
    row.tier = tier;
    row.message = message;
    return row;
}

// Fills the fake engine's maps for one torrent under the hash made from its name, so each tab
// finds something to show. It must run after the core exists and before the tabs are read.
void script_details(testing::TestCore& core, const std::string& name) {
    const std::string hash = hash_for(name);
    TorrentDetails d;
    d.info_hash = hash;
    d.name = name;
    d.save_path = (testing::test_home() + "/Downloads").toStdString();
    // The sizes agree with each other: 2 MiB and 1 MiB of files make 3 MiB, which is also 48
    // pieces of 65536 bytes.
    d.total_size = d.total_wanted = 3 << 20;
    d.progress = 0.5;
    d.state = "downloading";
    d.num_pieces = 48;
    d.piece_length = 65536;
    // Stored in bytes; the limits dialog is later expected to show it as 30.
    d.upload_limit = 30 * 1024;
    core.details[hash] = d;
    core.files[hash] = {{0, name + "/a.bin", 2 << 20}, {1, name + "/b.bin", 1 << 20}};
    core.file_states[hash] = {{0, 1 << 20, 4}, {1, 0, 4}};
    core.trackers[hash] = {tracker("http://127.0.0.1:6969/announce", "ok", 0),
                           tracker("http://127.0.0.2:6969/announce", "fail", 1, kRefusal)};
    PeerRow peer;
    peer.ip = "127.0.10.1:6881";
    peer.client = "aria2/1.36.0";
    core.peers[hash] = {peer};
    PieceMap map;
    map.num_pieces = 48;
    // One character for each piece: 24 and 24 make the 48 of num_pieces.
    map.states = std::string(24, '2') + std::string(24, '0');
    core.piece_maps[hash] = map;
}

// Clicks the dialog's button once it can be clicked: a file chooser enables its button
// when it has read the folder.
void click_button_of(QWidget& dialog, QDialogButtonBox::StandardButton which) {
    // The QVERIFYs here return from this helper alone, so a missing button shows up in the caller
    // as a recorded failure and a dialog left unanswered.
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    QVERIFY(buttons);
    QAbstractButton* button = buttons->button(which);
    QVERIFY(button);
    QVERIFY(QTest::qWaitFor([button] { return button->isEnabled(); }, 5000));
    window_click(button);
}

// The window with four torrents whose details the engine knows, sorted Z to A.
struct PanelWindow : testing::InputWindow {
    // Declared before the opener, whose lambda writes to it, so that it is destroyed after the
    // opener.
    std::vector<std::pair<DesktopAction, std::string>> opened;
    // Stands in for the desktop while the window lives: it records what would be opened and
    // reports success, so no file manager starts.
    ScopedDesktopOpener opener{[this](DesktopAction action, const std::string& target) {
        opened.emplace_back(action, target);
        return true;
    }};

    // The base class has already made the core and the window when the body runs. The details are
    // scripted first, then the window gets its size and its sort order, since rows are clicked by
    // where they show.
    explicit PanelWindow(const char* language = "en")
        : InputWindow(kNames, {{"ui", {{"language", language}}}}) {
        for (const std::string& name : kNames)
            script_details(*core, name);
        window->resize(1200, 700);
        pass();
        sort_by_name();
    }
    DetailsPanel& panel() { return *window->findChild<DetailsPanel*>(); }
    QTabWidget& tabs() { return *panel().tabs(); }
    // Changes tab through the tab bar, as a user does, then refreshes the panel at once so that
    // the checks after it need not wait for a later refresh.
    void click_tab(int index) {
        QTabBar* bar = tabs().tabBar();
        window_click(bar, bar->tabRect(index).center());
        panel().refresh_now();
    }
    // Measured from the top of the window, so it changes when either the panel or the bar inside
    // it moves.
    int tab_bar_top() { return tabs().tabBar()->mapTo(window.get(), QPoint(0, 0)).y(); }
    template <class T>
    T* page() {
        // Null when the tab in view is of another type, so the right tab has to be clicked first.
        return qobject_cast<T*>(tabs().currentWidget());
    }
    // A button of the tab in view, scrolled into view as the user would.
    QPushButton* button(const QString& text) {
        // Matches the start of the text, so "Move data" also finds a label that goes on after
        // those words. The first match wins, and the text has to be in the window's language.
        for (QPushButton* b : tabs().currentWidget()->findChildren<QPushButton*>()) {
            if (!b->text().startsWith(text))
                continue;
            if (auto* scroll = tabs().currentWidget()->findChild<QScrollArea*>();
                scroll && scroll->widget()->isAncestorOf(b))
                scroll->ensureWidgetVisible(b);
            return b;
        }
        // window_click() uses its target without a check, so callers must have the button's tab in
        // view before they ask for it.
        return nullptr;
    }
    // Three things have to hold together: the panel shows, it shows this torrent, and the table
    // still counts the choice as made by the user. A panel that stayed open on another torrent
    // would fail the second.
    bool still_chosen(const std::string& name) {
        return panel().isVisible() && panel().selected() == hash_for(name) &&
               table().user_selected();
    }
};

}  // namespace

// Each test builds a PanelWindow of its own, so recorded engine calls, opened folders and the
// chosen row do not carry over from one test to the next.
class DetailsWindowClicksTest : public QObject {
    Q_OBJECT
private slots:
    // Chooses beta once and then works through the panel without choosing it again, so a click
    // that loses the choice fails at the next still_chosen(). Beta serves because its shown and
    // stored rows differ (2 and 1): mixing up the two orders would reach another torrent.
    void clicks_in_the_panel_keep_the_chosen_torrent() {
        PanelWindow f;
        // gamma, delta, beta, alpha: beta is shown third, stored second.
        QCOMPARE(f.shown_row("beta"), 2);
        f.click_row("beta");
        QVERIFY(f.still_chosen("beta"));

        // Every tab by its tab, the tab bar where it was.
        const int bar_top = f.tab_bar_top();
        // Runs down to tab 0, checking the choice after the click on the tab and again after a
        // click on the page.
        for (int tab = kDetailsTabCount - 1; tab >= 0; --tab) {
            f.click_tab(tab);
            QCOMPARE(f.tabs().currentIndex(), tab);
            QVERIFY2(f.still_chosen("beta"), details_tab_name(static_cast<DetailsTab>(tab)));
            QCOMPARE(f.tab_bar_top(), bar_top);
            window_click(f.tabs().currentWidget(), QPoint(20, 20));  // the page's content
            QVERIFY(f.still_chosen("beta"));
        }

        // Overview: the text, then each button.
        f.click_tab(static_cast<int>(DetailsTab::overview));
        auto* overview = f.page<OverviewTab>();
        QVERIFY(overview);
        QCOMPARE(overview->value_label("header_name")->text(), QString("beta"));
        window_click(overview->value_label("header_name"));
        QVERIFY(f.still_chosen("beta"));

        // Filled inside the handler and compared after it, when the dialog has already been
        // answered.
        QString limits_for;
        {
            // Set up before the click that opens the dialog: the modal dialog is answered while
            // that click is still being handled, which is why done() can be checked right after
            // it.
            WhenOpen limits(testing::modal_of_type<LimitsDialog>(), [&](QWidget& dialog) {
                auto& box = static_cast<LimitsDialog&>(dialog);
                limits_for = box.torrent_label()->text();
                // The scripted 30 * 1024 bytes, shown in units of 1024.
                QCOMPARE(box.ul_box()->value(), 30);
                window_click(box.dl_box());  // a press inside the dialog
                // Selects the old value so that the typed digits replace it rather than join it.
                box.dl_box()->selectAll();
                testing::type_text("120");
                click_button_of(dialog, QDialogButtonBox::Ok);
            });
            window_click(f.button("Speed limits"));
            QVERIFY(limits.done());
        }
        // The dialog says which torrent it is for, in the title the row shows.
        QCOMPARE(limits_for, QString("beta"));
        // Compares the whole list of calls, so a second call or a call for another torrent fails
        // as well.
        QCOMPARE(f.core->hashes_of("replace_torrent_limits"),
                 std::vector<std::string>{hash_for("beta")});
        QVERIFY(f.still_chosen("beta"));

        window_click(f.button("Force recheck"));
        QCOMPARE(f.core->hashes_of("force_recheck"), std::vector<std::string>{hash_for("beta")});
        window_click(overview->findChild<QCheckBox*>());
        QCOMPARE(f.core->hashes_of("set_sequential"), std::vector<std::string>{hash_for("beta")});
        QVERIFY(f.still_chosen("beta"));

        // The folder is made beforehand because the chooser is pointed at it and has to be able to
        // read it.
        const QString target = testing::test_home() + "/Elsewhere";
        QVERIFY(QDir().mkpath(target));
        {
            WhenOpen chooser(testing::modal_of_type<QFileDialog>(), [&](QWidget& dialog) {
                auto& files = static_cast<QFileDialog&>(dialog);
                files.setDirectory(target);
                auto* name = files.findChild<QLineEdit*>("fileNameEdit");
                QVERIFY(name);
                window_click(name);
                // With the name empty, the folder the chooser stands in becomes the answer; a name
                // left there would select something below it.
                name->clear();  // it starts with the name of the torrent's folder
                click_button_of(dialog, QDialogButtonBox::Open);
            });
            window_click(f.button("Move data"));
            QVERIFY(chooser.done());
        }
        QCOMPARE(QString::fromStdString(f.core->moved_to[hash_for("beta")]), target);
        QVERIFY(f.still_chosen("beta"));

        window_click(f.button("Open folder"));
        // Exactly one request to the desktop, and its target is the folder scripted as save_path.
        QCOMPARE(f.opened.size(), size_t{1});
        QCOMPARE(f.opened[0].second, f.core->details[hash_for("beta")].save_path);
        window_click(f.button("Copy"));
        QVERIFY(f.still_chosen("beta"));

        // Trackers: a row, then Edit, Add, Remove and Announce.
        f.click_tab(static_cast<int>(DetailsTab::trackers));
        // The same view is used until the end of the tracker steps, through edits and a refresh.
        QTableView* trackers = f.page<TrackersTab>()->table();
        // Row 1 is the failing tracker. It stays current for the Edit step, which is why the
        // edited address is expected at index 1 below.
        window_click(trackers->viewport(),
                     trackers->visualRect(trackers->model()->index(1, 0)).center());
        QVERIFY(f.still_chosen("beta"));
        QCOMPARE(trackers->currentIndex().row(), 1);
        // The tracker's rejection: the column that shows it takes the room the row has, and
        // the pointer over it shows all of it.
        const QModelIndex refusal = trackers->model()->index(1, TrackersModel::Message);
        QVERIFY(trackers->columnWidth(TrackersModel::Message) >
                trackers->columnWidth(TrackersModel::Url));
        hover(trackers, refusal);
        QVERIFY(QToolTip::isVisible());
        // Looks for the text inside the tooltip, which may hold more than the message.
        QVERIFY2(QToolTip::text().contains(kRefusal), qPrintable(QToolTip::text()));
        // Put away so that it does not lie over the window during the next clicks.
        QToolTip::hideText();
        // Returns a waiting answer for the next address dialog. The caller has to keep it until
        // the button was clicked, and url is captured by value because the handler runs after this
        // lambda has returned.
        auto type_url = [](const char* url) {
            return std::make_unique<WhenOpen>(testing::modal_of_type<QInputDialog>(),
                                              [url](QWidget& dialog) {
                                                  auto* edit = dialog.findChild<QLineEdit*>();
                                                  QVERIFY(edit);
                                                  window_click(edit);
                                                  edit->selectAll();
                                                  testing::type_text(url);
                                                  click_button_of(dialog, QDialogButtonBox::Ok);
                                              });
        };
        {
            auto edit = type_url("http://127.0.0.3:6969/announce");
            window_click(f.button("Edit"));
            QVERIFY(edit->done());
        }
        {
            auto add = type_url("http://127.0.0.4:6969/announce");
            window_click(f.button("Add"));
            QVERIFY(add->done());
        }
        // Two trackers were scripted: Edit replaced the one at index 1 and Add appended another,
        // which makes three.
        const std::vector<TrackerRow>& now = f.core->trackers[hash_for("beta")];
        QCOMPARE(now.size(), size_t{3});
        QCOMPARE(now[1].name, std::string("http://127.0.0.3:6969/announce"));
        QCOMPARE(now[2].name, std::string("http://127.0.0.4:6969/announce"));
        // The engine's list has changed, so the table is brought up to date before a row is looked
        // up by its position.
        f.panel().refresh_now();
        window_click(trackers->viewport(),
                     trackers->visualRect(trackers->model()->index(0, 0)).center());
        window_click(f.button("Remove"));
        // Three less the one removed. The list is read from the engine, not from the table.
        QCOMPARE(f.core->trackers[hash_for("beta")].size(), size_t{2});
        window_click(f.button("Announce"));
        QCOMPARE(f.core->hashes_of("force_reannounce"), std::vector<std::string>{hash_for("beta")});
        // Edit, Add and Remove each send one set_trackers, three in all; Announce goes through
        // force_reannounce and adds none.
        QCOMPARE(f.core->hashes_of("set_trackers").size(), size_t{3});
        for (const std::string& hash : f.core->hashes_of("set_trackers"))
            QCOMPARE(hash, hash_for("beta"));
        QVERIFY(f.still_chosen("beta"));

        // Files: a row of the tree.
        f.click_tab(static_cast<int>(DetailsTab::files));
        QTreeView* tree = f.page<FilesTab>()->tree();
        window_click(tree->viewport(), tree->visualRect(tree->model()->index(0, 0)).center());
        QVERIFY(f.still_chosen("beta"));

        // A press anywhere else still lets the choice go, and the panel with it.
        window_click(f.window->findChild<SpeedPanel*>());
        QVERIFY(!f.table().user_selected());
        QVERIFY(!f.panel().isVisible());
    }

    // In Russian the limits dialog is Russian throughout, its buttons too.
    void the_limits_dialog_speaks_the_window_language() {
        // The button below is looked up by its Russian text, so the language has to be set when
        // the window is built.
        PanelWindow f("ru");
        f.click_row("delta");
        f.click_tab(static_cast<int>(DetailsTab::overview));
        QStringList seen;
        WhenOpen limits(testing::modal_of_type<LimitsDialog>(), [&](QWidget& dialog) {
            auto& box = static_cast<LimitsDialog&>(dialog);
            seen << box.torrent_label()->text();
            // Adds the texts in the order the button box lists them, after the torrent's name; the
            // expected list relies on that order.
            for (QAbstractButton* button : box.findChild<QDialogButtonBox*>()->buttons())
                seen << button->text();
            click_button_of(dialog, QDialogButtonBox::Cancel);
        });
        window_click(f.button("Ограничения скорости"));
        QVERIFY(limits.done());
        QCOMPARE(seen, QStringList({"delta", "ОК", "Отмена"}));
        // Cancel must leave the engine without a new limit.
        QVERIFY(f.core->hashes_of("replace_torrent_limits").empty());
    }

    // Sets a low height by hand, then checks that neither a change of tab nor closing and
    // reopening the panel alters it. A low panel is the hard case, as a page that asks for more
    // room would push it up.
    void the_panel_keeps_its_height_from_tab_to_tab() {
        PanelWindow f;
        f.click_row("gamma");
        // The panel has to be a direct child of the splitter for this cast to succeed.
        auto* splitter = qobject_cast<QSplitter*>(f.panel().parentWidget());
        QVERIFY(splitter);
        // The user drags the panel low: about the height of its tab bar and a few lines.
        QSplitterHandle* handle = splitter->handle(1);
        const QPoint grip(handle->width() / 2, handle->height() / 2);
        // Moves the handle down by all but 120 pixels of the panel: at a height of 400 that is 280
        // down, leaving about 120.
        const QPoint low = grip + QPoint(0, f.panel().height() - 120);
        QTest::mousePress(handle, Qt::LeftButton, {}, grip);
        QTest::mouseMove(handle, low);
        QTest::mouseRelease(handle, Qt::LeftButton, {}, low);
        QVERIFY(f.still_chosen("gamma"));
        // Taken after the drag instead of assuming 120, since the splitter respects minimum sizes
        // and may stop earlier.
        const int height = f.panel().height();
        const int bar_top = f.tab_bar_top();
        for (int round = 0; round < 2; ++round) {
            for (int tab = 0; tab < kDetailsTabCount; ++tab) {
                f.click_tab(tab);
                // Lets pending layout work run, so that the height measured is the settled one.
                QApplication::processEvents();
                QVERIFY2(f.panel().height() == height,
                         qPrintable(QString("%1: %2 against %3")
                                        .arg(details_tab_name(static_cast<DetailsTab>(tab)))
                                        .arg(f.panel().height())
                                        .arg(height)));
                QCOMPARE(f.tab_bar_top(), bar_top);
            }
            // Let go and chosen again, on another tab: the same height.
            window_click(f.window->findChild<SpeedPanel*>());
            QVERIFY(!f.panel().isVisible());
            // Round 0 comes back with alpha on tab 4, round 1 with gamma on tab 1, so the height
            // is tested with a different torrent and with the same one.
            f.click_row(round ? "gamma" : "alpha");
            f.click_tab(round ? 1 : 4);
            QApplication::processEvents();
            QCOMPARE(f.panel().height(), height);
            QCOMPARE(f.tab_bar_top(), bar_top);
        }
    }
};

TALVORO_TEST_MAIN(DetailsWindowClicksTest)
#include "test_details_window_clicks.moc"
