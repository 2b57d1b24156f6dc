// The window on small screens: the table's columns, the left menu and the settings dialog
// fit, and the user's column choices are kept. Runs on two offscreen screens the size of
// small laptops, with window frames.
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "client/user_choices.h"
#include "core/config.h"
#include "message_box_catcher.h"
#include "support/test_core.h"
#include "support/test_home.h"
#include "support/window_answers.h"
#include "support/window_driver.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/main_window.h"
#include "ui/shell/left_menu.h"
#include "ui/table/active_table_view.h"
#include "ui/table/torrent_table.h"
#include "ui/table/torrent_table_columns.h"

using namespace talvoro;
using talvoro::testing::hash_for;
using talvoro::testing::make_status;
using talvoro::testing::TestCore;

namespace fs = std::filesystem;

namespace {

// These sizes serve twice: write_screens_config lays the screens out from them for the offscreen
// platform, and settings_dialog_fits_small_screens expects exactly as many screens as there are
// entries here.
const QSize kScreens[] = {{1366, 768}, {1280, 720}};

// Logical column numbers. They go on naming the same column after the user has moved it; its place
// on screen is what visualIndex() gives.
constexpr int kSize = static_cast<int>(TableColumn::size);
constexpr int kDown = static_cast<int>(TableColumn::down);
constexpr int kEta = static_cast<int>(TableColumn::eta);
constexpr int kState = static_cast<int>(TableColumn::state);

// Starts from default_config(), so a test states just the language and theme it cares about, and
// the other settings stand as they would for a new user.
Json base_tree(const std::string& language, const std::string& theme) {
    Json tree = default_config();
    tree["ui"]["language"] = language;
    tree["ui"]["theme"] = theme;
    // The path is built from the test home, so main must have called isolate_home before a test
    // gets here.
    tree["save_path"] =
        (fs::path(talvoro::testing::test_home().toStdString()) / "Downloads").string();
    return tree;
}

// A window over a scripted engine, shown at a given size; passes run by hand.
struct Window {
    // Held by reference, so the Config must outlive the Window. The tests declare it just before
    // the Window, and locals are destroyed in reverse order.
    Config& config;
    // A borrowed pointer: the engine itself is moved into the MainWindow. Tests script torrents
    // through it, and it must not be used once the window is gone.
    TestCore* core = nullptr;
    // Declared before the window and therefore destroyed after it. The outlets handed to the
    // window are built from this object.
    testing::Answers answers;
    std::unique_ptr<MainWindow> window;
    // The time the client's clock reports, in seconds. After the constructor it moves only in
    // pass(), so the time between two passes does not depend on how fast the machine is.
    double now = 0.0;

    // The raw engine pointer is taken before the unique_ptr is moved into the window, because
    // after the move the local unique_ptr is empty.
    explicit Window(Config& cfg) : config(cfg) {
        auto engine = std::make_unique<TestCore>();
        core = engine.get();
        MainWindowOptions options;
        // With the window's timers off, the test decides when a pass runs, and rows do not change
        // between two checks.
        options.timers = false;
        options.outlets = std::make_unique<testing::AnsweringOutlets>(answers);
        window = std::make_unique<MainWindow>(config, std::move(engine), std::string(),
                                              std::move(options));
        MainWindow& w = *window;
        // Takes over the client's current time before replacing its clock, so time continues from
        // there instead of jumping back to 0.
        now = w.client().now();
        // The lambda keeps a pointer to this Window. Moving the object would leave the clock
        // reading the old one, so build a Window in place and keep it there.
        w.client().set_clock([this] { return now; });
        w.apply_theme(config.get_string({"ui", "theme"}, "dark"));
    }
    // QVERIFY returns from the function it stands in. If the window is not exposed, the failure is
    // recorded and show() ends early, but the calling test still runs on.
    void show(QSize size) {
        window->resize(size);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QCoreApplication::processEvents();
    }
    // The clock moves before the refresh, so the client sees one second gone since the last pass.
    // The queued events run afterwards, so that layout work is done before the test measures
    // widgets.
    void pass() {
        now += 1.0;
        window->refresh();
        QCoreApplication::processEvents();
    }
    ActiveTableView* table() const { return window->findChild<ActiveTableView*>("active_table"); }
    TorrentTableModel& model() const { return table()->table_model(); }
    TorrentTableColumns* columns() const { return table()->findChild<TorrentTableColumns*>(); }
    // Reads the hash from the name cell under a role of its own. The row is a model row, and since
    // the model does the sorting itself, that is also the row's place from top to bottom.
    std::string hash_at(int row) const {
        return model()
            .data(model().index(row, TorrentTableModel::Name), TorrentTableModel::InfoHashRole)
            .toString()
            .toStdString();
    }
    std::vector<std::string> shown_hashes() const {
        std::vector<std::string> out;
        for (int r = 0; r < model().rowCount(); ++r)
            out.push_back(hash_at(r));
        return out;
    }
    // selectedRows() returns the rows that are selected across their columns, in no order a test
    // should rely on. The hashes are sorted so that they can be compared with a sorted list.
    std::vector<std::string> selected_hashes() const {
        std::vector<std::string> out;
        for (const QModelIndex& i : table()->selectionModel()->selectedRows())
            out.push_back(hash_at(i.row()));
        std::sort(out.begin(), out.end());
        return out;
    }
    void click_header(int column) { testing::click_header(*window, column); }
};

// Torrents whose cells carry the widest texts the columns are sized for.
void fill_wide(TestCore& core) {
    // The first name is too long for a narrow column, the second needs Cyrillic letters, and the
    // third fits easily. The tool tip test relies on the first being cut and the last not.
    const char* names[] = {"ubuntu-24.04.1-desktop-amd64.iso with a long tail of words",
                           "Большой архив документов за 2024 год", "short"};
    for (const char* name : names) {
        // 1098437885952 is 1023 times 1024 cubed, one step below the point where a binary unit
        // would change, so the number still has four digits before the unit.
        TorrentStatus s = make_status(name, 0.42, 1098437885952LL);
        // In binary units this is about 999.5 MiB per second, and the upload rate on the next line
        // is about 1023.4 KiB per second: both long figures just below a change of unit.
        s.download_rate = 1048000000;
        s.upload_rate = 1048000;
        s.num_seeds = 999;
        s.num_peers = 999;
        // 359000 seconds are 99 hours, 43 minutes and 20 seconds, just short of 100 hours, so the
        // hours take two full digits.
        s.eta_seconds = 359000;
        s.total_uploaded = 1098437885952LL;
        core.statuses.push_back(s);
    }
}

// Writes the JSON that the offscreen platform plugin reads when the application starts. It must
// therefore run before the QApplication is built.
void write_screens_config(const QString& path) {
    Json screens = Json::array();
    int x = 0;
    for (const QSize& size : kScreens) {
        screens.push_back({{"name", "screen" + std::to_string(x)},
                           {"x", x},
                           {"y", 0},
                           {"width", size.width()},
                           {"height", size.height()},
                           {"logicalDpi", 96},
                           {"logicalBaseDpi", 96},
                           {"dpr", 1}});
        // Puts the next screen directly to the right of this one. The first starts at x = 0 and
        // the second at x = 1366, so they do not overlap and a global position belongs to one
        // screen.
        x += size.width();
    }
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the platform opens it. windowFrameMargins gives the windows frames, which the
    // settings dialog test counts as part of the dialog's size.
    std::ofstream(path.toStdString())
        << Json{{"windowFrameMargins", true}, {"screens", screens}}.dump();
}

}  // namespace

class WindowFitTest : public QObject {
    Q_OBJECT
private slots:
    void default_columns_fit_without_a_horizontal_scroll_bar_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("theme");
        // Three sizes, two languages and two themes give 12 rows. The width of 1200 sits exactly
        // on the limit the test calls roomy, and 1000 falls below it.
        for (QSize size : {QSize(1200, 700), QSize(1366, 768), QSize(1000, 700)})
            for (const char* language : {"en", "ru"})
                for (const char* theme : {"dark", "light"})
                    QTest::addRow("%dx%d %s %s", size.width(), size.height(), language, theme)
                        << size << QString(language) << QString(theme);
    }
    void default_columns_fit_without_a_horizontal_scroll_bar() {
        QFETCH(QSize, size);
        QFETCH(QString, language);
        QFETCH(QString, theme);
        Config config(base_tree(language.toStdString(), theme.toStdString()));
        Window w(config);
        // The torrents are added before the pass, because the pass is what brings the engine's
        // list into the table.
        fill_wide(*w.core);
        w.show(size);
        w.pass();
        QTableView* table = w.table();
        QHeaderView* header = table->horizontalHeader();
        QVERIFY(!table->horizontalScrollBar()->isVisible());
        // Compares the widths directly as well, since a hidden scroll bar alone would also be seen
        // if the bar were merely switched off while columns ran past the edge.
        QVERIFY(header->length() <= table->viewport()->width());
        // The name keeps a usable width. From 1200 pixels every other column shows its
        // widest text whole; narrower, they give way first, and still show most of it.
        const bool roomy = size.width() >= 1200;
        const int name_width = roomy ? 240 : 180;
        QVERIFY2(header->sectionSize(0) >= name_width,
                 qPrintable(QString::number(header->sectionSize(0))));
        // Progress has a fixed minimum here because the loop below skips it and does not measure
        // its text.
        QVERIFY(header->sectionSize(TorrentTableModel::Progress) >= 72);
        const QFontMetrics metrics(table->font());
        // Starts at 1 because the name in column 0 may be cut; its width was checked above.
        for (int c = 1; c < TorrentTableModel::ColumnCount; ++c) {
            if (c == TorrentTableModel::Progress)
                continue;
            const QString text = w.model().data(w.model().index(0, c), Qt::DisplayRole).toString();
            // Row 0 will do whichever torrent it holds, since fill_wide gives the three the same
            // sizes, speeds and counts. The 20 pixels allow for space around the text.
            const int needed = metrics.horizontalAdvance(text) + 20;
            // A text of 90 pixels needs 110 with its margin. A roomy window must give the column
            // those 110, while the 1000 pixel window must give 110 * 2 / 3, which is 73 in whole
            // numbers.
            QVERIFY2(
                (roomy ? needed : needed * 2 / 3) <= header->sectionSize(c),
                qPrintable(
                    QString("column %1 '%2' in %3").arg(c).arg(text).arg(header->sectionSize(c))));
        }
        // Headers are never cut.
        QFont bold = header->font();
        // The titles are measured in demi-bold whatever weight header->font() reports; the copied
        // font keeps its family and size.
        bold.setWeight(QFont::DemiBold);
        const QFontMetrics header_metrics(bold);
        for (int c = 1; c < TorrentTableModel::ColumnCount; ++c) {
            const QString title =
                w.model().headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
            QVERIFY2(
                header_metrics.horizontalAdvance(title) + 12 <= header->sectionSize(c),
                qPrintable(QString("header '%1' in %2").arg(title).arg(header->sectionSize(c))));
        }
        // The left menu fits 700 pixels without its scroll bar.
        QScrollArea* menu = w.window->findChild<LeftMenu*>()->menu_scroll();
        QVERIFY(!menu->verticalScrollBar()->isVisible());
        // Each button's rectangle is moved into the viewport's coordinates, so a button that is
        // partly cut at an edge fails as well as one that is scrolled away.
        for (QToolButton* button : w.window->findChild<LeftMenu*>()->menu_buttons())
            QVERIFY(menu->viewport()->rect().contains(
                QRect(button->mapTo(menu->viewport(), QPoint()), button->size())));
    }

    // The details panel that a click opens wraps its buttons instead of making the window
    // wider than a 1000 pixel screen, in the language with the longest words.
    void choosing_a_torrent_keeps_the_window_inside_a_small_screen_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("ru") << "ru";
    }
    void choosing_a_torrent_keeps_the_window_inside_a_small_screen() {
        QFETCH(QString, language);
        Config config(base_tree(language.toStdString(), "dark"));
        Window w(config);
        fill_wide(*w.core);
        w.show({1000, 700});
        w.pass();
        testing::click_row(*w.window, 0);
        w.pass();
        // Waits for the panel, since it need not be visible as soon as the click and the pass are
        // done.
        QTRY_VERIFY(w.window->findChild<QWidget*>("detailsPanel")->isVisible());
        QWidget* panel = w.window->findChild<QWidget*>("detailsPanel");
        // A panel narrower than its own minimum hint would have its content squeezed or cut, even
        // if the window had kept its width.
        QVERIFY2(panel->minimumSizeHint().width() <= panel->width(),
                 qPrintable(QString("%1 in %2").arg(panel->minimumSizeHint().width()).arg(
                     panel->width())));
        // Qt widens a window whose layout needs more than its present width. Exactly 1000
        // therefore shows that the opened panel did not push it out.
        QCOMPARE(w.window->width(), 1000);
    }

    void a_cut_name_shows_in_full_as_a_tool_tip() {
        Config config(base_tree("en", "dark"));
        Window w(config);
        fill_wide(*w.core);
        w.show({1000, 700});
        w.pass();
        QTableView* table = w.table();
        // Gives the text of the tip over a row's name, an empty string if none appears, or a
        // marker text if the previous tip does not go away, so that the comparison then fails with
        // a readable reason.
        auto tip_over = [&](int row) {
            // Hiding a tool tip can take a moment. Without the wait, the tip of the previous row
            // could be taken for the answer of this one.
            QToolTip::hideText();
            if (!QTest::qWaitFor([] { return !QToolTip::isVisible(); }))
                return QString("(tool tip stays)");
            // visualRect() is in viewport coordinates, so the event goes to the viewport, and the
            // global position is mapped from there too. Sending the event directly saves waiting
            // for the hover delay.
            const QPoint pos = table->visualRect(w.model().index(row, 0)).center();
            QHelpEvent help(QEvent::ToolTip, pos, table->viewport()->mapToGlobal(pos));
            QApplication::sendEvent(table->viewport(), &help);
            return QToolTip::isVisible() ? QToolTip::text() : QString();
        };
        // The row is looked up by hash because the table's default order need not be the order in
        // which the torrents were added.
        const int cut = w.model().row_of(hash_for(w.core->statuses[0].name));
        QCOMPARE(tip_over(cut), QString::fromStdString(w.core->statuses[0].name));
        QCOMPARE(tip_over(w.model().row_of(hash_for("short"))), QString());
    }

    void header_clicks_sort_and_keep_the_selection() {
        Config config(base_tree("en", "dark"));
        Window w(config);
        // The values are chosen so that the orders differ: added bb, aa, cc; by default aa, bb,
        // cc; by rising size aa, cc, bb. A sort that does nothing cannot pass by chance.
        for (auto [name, size] : {std::pair{"bb", 300}, {"aa", 100}, {"cc", 200}}) {
            TorrentStatus s = make_status(name, 0.5, size);
            s.download_rate = size;
            w.core->statuses.push_back(s);
        }
        w.show({1200, 700});
        w.pass();
        const std::vector<std::string> by_rank = {hash_for("aa"), hash_for("bb"), hash_for("cc")};
        QCOMPARE(w.shown_hashes(), by_rank);
        // Select "bb" as the user does.
        QTest::mouseClick(w.table()->viewport(), Qt::LeftButton, {},
                          w.table()->visualRect(w.model().index(1, 0)).center());
        QCOMPARE(w.selected_hashes(), std::vector<std::string>{hash_for("bb")});

        // The first click sorts upwards: 100, 200, 300. The second click below turns it round, and
        // a third takes the sort away and brings back the default order.
        w.click_header(kSize);
        QCOMPARE(w.shown_hashes(),
                 (std::vector<std::string>{hash_for("aa"), hash_for("cc"), hash_for("bb")}));
        QVERIFY(w.table()->horizontalHeader()->isSortIndicatorShown());
        QCOMPARE(w.selected_hashes(), std::vector<std::string>{hash_for("bb")});
        QVERIFY(w.table()->user_selected());
        w.click_header(kSize);
        QCOMPARE(w.shown_hashes(),
                 (std::vector<std::string>{hash_for("bb"), hash_for("cc"), hash_for("aa")}));
        QCOMPARE(w.selected_hashes(), std::vector<std::string>{hash_for("bb")});

        // Sorted by speed, passes move rows as the speeds change, and the selection moves
        // with its torrent.
        w.click_header(kSize);
        QCOMPARE(w.shown_hashes(), by_rank);
        QVERIFY(!w.table()->horizontalHeader()->isSortIndicatorShown());
        // Two clicks again, rising and then falling. The rates equal the sizes, so the expected
        // order is 300, 200, 100.
        w.click_header(kDown);
        w.click_header(kDown);
        w.pass();
        QCOMPARE(w.shown_hashes(),
                 (std::vector<std::string>{hash_for("bb"), hash_for("cc"), hash_for("aa")}));
        // 5000 is above the 300 of "bb", so the next pass must lift "aa" from the last row to the
        // first without a click on the header.
        w.core->status(hash_for("aa")).download_rate = 5000;
        w.pass();
        QCOMPARE(w.shown_hashes(),
                 (std::vector<std::string>{hash_for("aa"), hash_for("bb"), hash_for("cc")}));
        QCOMPARE(w.selected_hashes(), std::vector<std::string>{hash_for("bb")});
        QVERIFY(w.table()->user_selected());
        // The actions find the selected torrent where it now stands.
        QCOMPARE(w.window->_selected_hashes(), std::vector<std::string>{hash_for("bb")});
        // A pause moves "aa" in the default order, which rebuilds the rows; under the
        // column sort the same torrents stay selected.
        w.window->client().choices().pause(hash_for("aa"));
        w.pass();
        // Once paused, "aa" no longer ranks by its 5000 and stands below the 300 and 200 of the
        // others.
        QCOMPARE(w.shown_hashes(),
                 (std::vector<std::string>{hash_for("bb"), hash_for("cc"), hash_for("aa")}));
        QCOMPARE(w.selected_hashes(), std::vector<std::string>{hash_for("bb")});
        QVERIFY(w.table()->user_selected());
        // A torrent that leaves the list replaces the rows: the selection goes, as without
        // a sort.
        w.core->statuses.pop_back();
        // The torrent removed is "cc", the last one added, and not the selected "bb". The
        // selection is lost all the same, and with it the mark that the user made it.
        w.pass();
        QVERIFY(w.selected_hashes().empty());
        QVERIFY(!w.table()->user_selected());
    }

    void name_sort_reads_numbers_and_keeps_the_chosen_row_in_view() {
        Config config(base_tree("en", "dark"));
        Window w(config);
        std::vector<std::string> by_number;
        // The numbers have no leading zeros, so a plain text sort would put "Episode 10" before
        // "Episode 2". by_number holds the order a reader expects.
        for (int i = 1; i <= 30; ++i) {
            const std::string name = "Episode " + std::to_string(i);
            w.core->statuses.push_back(make_status(name));
            by_number.push_back(hash_for(name));
        }
        w.show({1200, 700});
        w.pass();
        w.click_header(TorrentTableModel::Name);
        QCOMPARE(w.shown_hashes(), by_number);
        // The first row, chosen, goes to the end of the reversed order and stays on screen.
        testing::click_torrent(*w.window, by_number.front());
        w.click_header(TorrentTableModel::Name);
        QCOMPARE(w.model().row_of(by_number.front()), 29);
        QTableView* table = w.table();
        // Thirty rows of 62 pixels are 1860 pixels high, far more than a 700 pixel window shows.
        // The last row can be inside the viewport only if the table scrolled to follow the chosen
        // torrent.
        QVERIFY(table->viewport()->rect().contains(
            table->visualRect(w.model().index(29, TorrentTableModel::Name))));
        QCOMPARE(w.selected_hashes(), std::vector<std::string>{by_number.front()});
    }

    void compact_rows_chosen_in_the_settings_show_more_torrents() {
        Config config(base_tree("en", "dark"));
        Window w(config);
        for (int i = 1; i <= 30; ++i)
            w.core->statuses.push_back(make_status("Episode " + std::to_string(i)));
        w.show({1200, 700});
        w.pass();
        QTableView* table = w.table();
        // Counts the rows that lie wholly inside the viewport. A row cut by the lower edge adds 0,
        // so the count does not flatter either row height.
        auto rows_in_view = [&] {
            int count = 0;
            for (int row = 0; row < w.model().rowCount(); ++row)
                count += table->viewport()->rect().contains(
                    table->visualRect(w.model().index(row, TorrentTableModel::Name)));
            return count;
        };
        QCOMPARE(table->verticalHeader()->defaultSectionSize(), 62);
        const int roomy = rows_in_view();

        // The user ticks the box in the settings dialog and presses OK.
        testing::MessageBoxCatcher saved;
        // Set once the dialog has been answered. It keeps later ticks of the timer from clicking
        // again, and shows after the dialog is closed that the clicks took place.
        bool ticked = false;
        // The click on the menu button does not return while the modal dialog is open. The timer
        // fires inside the dialog's own event loop and answers it from there.
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<SettingsDialog*>(QApplication::activeModalWidget());
            // Ticks that come before the dialog is up, or while another modal widget such as a
            // message box is active, do nothing.
            if (!dialog || ticked || !dialog->isVisible())
                return;
            // Set before the clicks, because they can run events and let the timer fire again
            // while this call is still under way.
            ticked = true;
            QCheckBox* box = dialog->compact_rows_box();
            // The box may lie below the visible part of the scroll area, where a click would not
            // reach it. The click then goes 8 pixels from the left edge, to the tick mark, rather
            // than to the middle of a wide widget.
            dialog->scroll_area()->ensureWidgetVisible(box);
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
            QTest::mouseClick(dialog->button_box()->button(QDialogButtonBox::Ok), Qt::LeftButton);
        });
        answer.start(20);
        testing::window_click(w.window->findChild<LeftMenu*>()->button("menu_settings"));
        QVERIFY(ticked);
        QCOMPARE(saved.seen().size(), size_t(1));
        // Reads the stored configuration anew, so the choice is shown to have been saved and not
        // just applied to the open window.
        QVERIFY(load_config().get_bool({"ui", "compact_rows"}, false));
        QVERIFY(table->verticalHeader()->defaultSectionSize() < 62);
        const int compact = rows_in_view();
        // Half as many rows again as before, in whole numbers: with 8 rows before, 8 * 3 / 2 is
        // 12, so at least 13 must now fit.
        QVERIFY2(compact >= 10 && compact > roomy * 3 / 2,
                 qPrintable(QString("%1 rows, %2 before").arg(compact).arg(roomy)));
    }

    void column_choices_are_kept_across_restarts() {
        Config config(base_tree("en", "dark"));
        {
            // The inner block stands for the first run of the program. The window is destroyed at
            // its end, so what the second window finds must have been stored by then.
            Window w(config);
            fill_wide(*w.core);
            w.show({1200, 700});
            w.pass();
            TorrentTableColumns* columns = w.columns();
            QVERIFY(columns);
            // The header's menu offers every column but the name, and a reset.
            QMenu menu;
            columns->fill_menu(menu);
            // The name column is left out of the menu, which gives ColumnCount - 1 entries for
            // columns; the 2 are the further actions after them.
            QCOMPARE(menu.actions().size(), TorrentTableModel::ColumnCount - 1 + 2);
            // The menu begins with column 1, so the entry of column c stands at index c - 1.
            QAction* eta = menu.actions()[kEta - 1];
            QCOMPARE(eta->text(), QString("ETA"));
            QVERIFY(eta->isChecked());
            eta->trigger();
            QVERIFY(w.table()->horizontalHeader()->isSectionHidden(kEta));
            QVERIFY(!w.table()->horizontalScrollBar()->isVisible());
            // A drag of the state column's edge, a move of it to the front, a sort.
            QHeaderView* header = w.table()->horizontalHeader();
            header->resizeSection(kState, 150);
            // moveSection() takes places on screen, not column numbers, hence the conversion
            // through visualIndex(). Place 0 is in front of the name.
            header->moveSection(header->visualIndex(kState), 0);
            w.click_header(kSize);
        }
        // Loads what the first window stored. The second window gets a Config of its own, so
        // nothing can reach it through the first one's memory.
        const Config reloaded = load_config();
        Config copy(reloaded.copy());
        Window w(copy);
        fill_wide(*w.core);
        w.show({1200, 700});
        w.pass();
        QHeaderView* header = w.table()->horizontalHeader();
        QVERIFY(header->isSectionHidden(kEta));
        QCOMPARE(header->visualIndex(kState), 0);
        QCOMPARE(header->sectionSize(kState), 150);
        // One click on the size header sorted upwards, which is the false in the second field.
        QCOMPARE(w.model().sort(), (ColumnSort{kSize, false}));

        // Reset brings the defaults back, and keeps them.
        w.columns()->reset();
        QVERIFY(!header->isSectionHidden(kEta));
        // In the default layout a column's place on screen equals its number.
        QCOMPARE(header->visualIndex(kState), kState);
        QCOMPARE(w.model().sort(), ColumnSort{});
        // Writes the layout at once, so that the load on the next line reads the state after the
        // reset.
        w.columns()->save_now();
        QCOMPARE(load_column_layout(load_config()), default_column_layout());
    }

    void settings_dialog_fits_small_screens() {
        const QList<QScreen*> screens = QGuiApplication::screens();
        // Makes sure that the platform took its screens from the configuration file. With some
        // other set of screens the checks below would not be about small ones.
        QCOMPARE(screens.size(), qsizetype(std::size(kScreens)));
        Config config(base_tree("ru", "dark"));
        for (QScreen* screen : screens) {
            QWidget owner;
            // The owner lies on the screen under test, 50 pixels in from each edge, so that a
            // dialog opened over it belongs to the same screen.
            owner.setGeometry(screen->availableGeometry().adjusted(50, 50, -50, -50));
            owner.show();
            QVERIFY(QTest::qWaitForWindowExposed(&owner));
            SettingsDialog dialog(&owner, config, nullptr, nullptr);
            dialog.show();
            QVERIFY(QTest::qWaitForWindowExposed(&dialog));
            const QRect area = screen->availableGeometry();
            // frameGeometry() includes the title bar and borders, which geometry() leaves out. A
            // dialog whose content fits but whose title bar is off the screen would fail here.
            QVERIFY2(area.contains(dialog.frameGeometry()),
                     qPrintable(QString("%1x%2 frame %3,%4 %5x%6")
                                    .arg(area.width())
                                    .arg(area.height())
                                    .arg(dialog.frameGeometry().x())
                                    .arg(dialog.frameGeometry().y())
                                    .arg(dialog.frameGeometry().width())
                                    .arg(dialog.frameGeometry().height())));
            for (QDialogButtonBox::StandardButton which :
                 {QDialogButtonBox::Ok, QDialogButtonBox::Cancel}) {
                QWidget* button = dialog.button_box()->button(which);
                QVERIFY(button->isVisible());
                // The button's position is turned into global coordinates to match the screen's
                // area, which for the second screen does not start at x = 0.
                QVERIFY(area.contains(QRect(button->mapToGlobal(QPoint()), button->size())));
            }
            // What does not fit scrolls inside the dialog.
            QVERIFY(dialog.scroll_area()->verticalScrollBar()->maximum() > 0);
        }
    }

    // With TALVORO_SCREENSHOTS naming a folder, writes the window and the settings dialog in
    // both themes and languages at both sizes there, to be looked at.
    void screenshots() {
        const QString folder = qEnvironmentVariable("TALVORO_SCREENSHOTS");
        if (folder.isEmpty())
            QSKIP("TALVORO_SCREENSHOTS names no folder");
        QDir().mkpath(folder);
        // The twelve combinations give two pictures each, and the four at 1200 pixels give four
        // more each, so a full run writes 40 files.
        for (QSize size : {QSize(1200, 700), QSize(1366, 768), QSize(1000, 700)})
            for (const char* language : {"en", "ru"})
                for (const char* theme : {"dark", "light"}) {
                    Config config(base_tree(language, theme));
                    Window w(config);
                    fill_wide(*w.core);
                    w.show(size);
                    // Five passes take the clock on by five seconds, so that what is drawn over
                    // time has some history in the picture.
                    for (int i = 0; i < 5; ++i)
                        w.pass();
                    // For example, the folder followed by /1200x700-en-dark; the endings below
                    // tell the pictures of one combination apart.
                    const QString stem = QString("%1/%2x%3-%4-%5")
                                             .arg(folder)
                                             .arg(size.width())
                                             .arg(size.height())
                                             .arg(language, theme);
                    QVERIFY(w.window->grab().save(stem + "-window.png"));
                    SettingsDialog dialog(w.window.get(), config, nullptr, nullptr);
                    dialog.show();
                    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
                    QVERIFY(dialog.grab().save(stem + "-settings.png"));
                    dialog.hide();
                    // The dialogs below have sizes that do not depend on the window's, so one
                    // window size is enough for them.
                    if (size.width() != 1200)
                        continue;
                    // Qt's own dialogs as the window opens them where no desktop provides its own.
                    QFileDialog chooser(w.window.get(), "Open .torrent", QDir::homePath());
                    // Makes Qt draw the chooser from its own widgets, which grab() can render; a
                    // native dialog is not made of them.
                    chooser.setOption(QFileDialog::DontUseNativeDialog);
                    chooser.resize(760, 480);
                    chooser.show();
                    QVERIFY(QTest::qWaitForWindowExposed(&chooser));
                    QVERIFY(chooser.grab().save(stem + "-chooser.png"));
                    chooser.hide();
                    QMessageBox box(QMessageBox::Question, "Программа по умолчанию",
                                    "Make Talvoro the default app for .torrent files?",
                                    QMessageBox::Yes | QMessageBox::No, w.window.get());
                    box.show();
                    QVERIFY(QTest::qWaitForWindowExposed(&box));
                    QVERIFY(box.grab().save(stem + "-message.png"));
                    box.hide();
                    QDialog prompt(w.window.get());
                    // The layout hands the widgets added to it to the prompt as children, so they
                    // are deleted with it when it goes out of scope.
                    auto* layout = new QVBoxLayout(&prompt);
                    layout->addWidget(new QLabel("Tracker URLs (comma-separated, optional):"));
                    auto* edit = new QPlainTextEdit("udp://tracker.example:1337/announce");
                    layout->addWidget(edit);
                    layout->addWidget(
                        new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel));
                    prompt.resize(480, 260);
                    prompt.show();
                    QVERIFY(QTest::qWaitForWindowExposed(&prompt));
                    QVERIFY(prompt.grab().save(stem + "-prompt.png"));
                    prompt.hide();
                    w.window->findChild<LeftMenu*>()->button("tab_search")->click();
                    // Lets the page change be laid out before the picture is taken.
                    QCoreApplication::processEvents();
                    QVERIFY(w.window->grab().save(stem + "-vpn.png"));
                }
    }
};

// The order matters. The home is isolated before paths are taken from it, and the screens file and
// QT_QPA_PLATFORM are in place before QApplication is built, since its constructor loads the
// platform plugin and reads the variable.
int main(int argc, char** argv) {
    talvoro::testing::isolate_home();
    const QString screens = talvoro::testing::test_workdir() + "/screens.json";
    write_screens_config(screens);
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).toUtf8());
    QApplication app(argc, argv);
    WindowFitTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_window_fit.moc"
