/*
 * Sends messages through a Notifications object and checks where they end up: in the history and
 * its table page, in a tray balloon, with a desktop notifier function or in one shared box. The
 * outlet depends on two replaceable functions, the tray check and the desktop notifier, so the
 * tests set these first and then count the shown_as_balloon and shown_as_box signals. Further
 * tests cover the tray's menu and activation signals, and the row colours of the table as they are
 * really drawn.
 */
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "i18n/i18n.h"
#include "support/test_home.h"
#include "ui/pages/notifications.h"
#include "ui/shell/theme.h"

using namespace talvoro;

namespace {

// The language is set explicitly because the tests compare exact English texts such as "Torrent
// added".
Config english_config() {
    Config config(default_config());
    config.set({"ui", "language"}, "en");
    return config;
}

// Reads the rows from top to bottom, so comparing the result checks their order as well as their
// content.
QStringList lines_of(const ListMessageBox& box) {
    QStringList lines;
    for (int row = 0; row < box.list()->count(); ++row)
        lines << box.list()->item(row)->text();
    return lines;
}

}  // namespace

// Each test builds its own Notifications object, so the expected counts of entries, balloons and
// boxes start from zero.
class NotificationsTest : public QObject {
    Q_OBJECT
private slots:
    // One message more than the limit is recorded, so T1 drops out. The history runs from old to
    // new and the table the other way round: T201 is at the back of the history but in row 0, and
    // T2 is at the front but in row 199.
    void history_keeps_200_newest_on_top() {
        Config config = english_config();
        Notifications notes(Translator(config), nullptr);
        notes.set_tray_usable_check([] { return true; });
        notes._setup_tray(QIcon());
        NotificationsPage* page = notes._build_notifications_tab("dark");
        // The page is never shown in this test, so isVisible would be false for the label in
        // either case. isHidden tells whether the label itself was hidden.
        QVERIFY(!page->empty_label()->isHidden());
        QCOMPARE(page->notifications_table()->objectName(), QString("notificationsTable"));

        for (int i = 1; i <= 201; ++i)
            notes._record_notification(QString("T%1").arg(i), QString("M%1").arg(i));
        QCOMPARE(notes.history().size(), size_t(200));
        QCOMPARE(notes.history().front().title, QString("T2"));
        QCOMPARE(notes.history().back().title, QString("T201"));
        QTableWidget* table = page->notifications_table();
        QCOMPARE(table->rowCount(), 200);
        QCOMPARE(table->item(0, 1)->text(), QString("T201"));
        QCOMPARE(table->item(0, 2)->text(), QString("M201"));
        QCOMPARE(table->item(199, 1)->text(), QString("T2"));
        // The clock time is not known beforehand, so only its form is checked, for example
        // 09:05:30.
        QVERIFY(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d$")
                    .match(table->item(0, 0)->text())
                    .hasMatch());
        QCOMPARE(table->item(0, 0)->textAlignment(), int(Qt::AlignCenter));
        QVERIFY(page->empty_label()->isHidden());
        QCOMPARE(table->horizontalHeaderItem(0)->text(), QString("Time"));
        QCOMPARE(table->verticalHeader()->defaultSectionSize(), 28);
    }

    void page_built_later_shows_earlier_messages() {
        Config config = english_config();
        Notifications notes(Translator(config), nullptr);
        notes.set_tray_usable_check([] { return true; });
        notes._setup_tray(QIcon());
        // The message is sent before the page exists, so its row can only come from the stored
        // history and not from an update of a live table.
        notes._notify_added_torrent("ubuntu.iso");
        NotificationsPage* page = notes._build_notifications_tab("light");
        QCOMPARE(page->notifications_table()->rowCount(), 1);
        QCOMPARE(page->notifications_table()->item(0, 1)->text(), QString("Torrent added"));
        QCOMPARE(page->notifications_table()->item(0, 2)->text(),
                 QString("Added to downloads: ubuntu.iso"));
        QVERIFY(page->empty_label()->isHidden());
        QCOMPARE(page->back_button()->text(), QString("Back to torrents"));
        // A spy counts only what is emitted after it was created, so it has to stand before the
        // click.
        QSignalSpy back(page, &NotificationsPage::back_requested);
        QTest::mouseClick(page->back_button(), Qt::LeftButton);
        QCOMPARE(back.count(), 1);
    }

    void with_a_tray_each_message_is_a_balloon() {
        Config config = english_config();
        Notifications notes(Translator(config), nullptr);
        // The check is replaced by one that says yes, so the choice of outlet does not depend on
        // the desktop the test runs on.
        notes.set_tray_usable_check([] { return true; });
        notes._setup_tray(QIcon());
        QSignalSpy balloons(&notes, &Notifications::shown_as_balloon);
        notes._notify_added_torrent("a");
        QCOMPARE(balloons.count(), 1);
        notes.notify("Download Complete", "b");
        QCOMPARE(balloons.count(), 2);
        // Argument 1 of the signal is the message text.
        QCOMPARE(balloons.last().at(1).toString(), QString("b"));
        QCOMPARE(notes.history().size(), size_t(2));
    }

    void without_tray_messages_gather_in_one_box_that_never_blocks() {
        Config config = english_config();
        QWidget window;
        Notifications notes(Translator(config), &window);
        // With an empty notifier here and a tray check that says no below, the box is the outlet
        // that remains.
        notes.set_desktop_notifier({});
        notes._setup_tray(QIcon());
        notes.set_tray_usable_check([] { return false; });
        QSignalSpy boxes(&notes, &Notifications::shown_as_box);
        QSignalSpy balloons(&notes, &Notifications::shown_as_balloon);
        notes._notify_added_torrent("<b>film</b>.mkv");
        ListMessageBox* box = notes.open_box();
        QVERIFY(box && box->isVisible());
        QVERIFY(!QApplication::activeModalWidget());  // the caller went on at once
        QCOMPARE(box->windowTitle(), QString("Torrent added"));
        QCOMPARE(box->headline()->text(), QString("Added to downloads: <b>film</b>.mkv"));
        QCOMPARE(box->headline()->textFormat(), Qt::PlainText);  // a name is never markup
        // A single notice needs no list: its title is the window title and its message is the
        // headline.
        QVERIFY(box->list()->isHidden());
        notes.notify("Download Complete", "film.mkv");
        // The second notice joins the box that is already open. The headline now joins the two
        // titles, and the list repeats both notices in full, including the first, which had been
        // the headline.
        QCOMPARE(notes.open_box(), box);
        QCOMPARE(box->headline()->text(), QString("Torrent added · Download Complete"));
        QCOMPARE(lines_of(*box), (QStringList{"Torrent added: Added to downloads: <b>film</b>.mkv",
                                              "Download Complete: film.mkv"}));
        // The signal counts notices put into a box, not boxes opened: two here, though there was
        // one box.
        QCOMPARE(boxes.count(), 2);
        QCOMPARE(balloons.count(), 0);
        QCOMPARE(notes.history().size(), size_t(2));  // recorded as well

        // Once closed, the next message opens a box of its own.
        QTest::mouseClick(box->ok_button(), Qt::LeftButton);
        // The box may go away only after the click has returned, so this keeps the event loop
        // running until open_box gives null.
        QTRY_VERIFY(!notes.open_box());
        notes.notify("Download Complete", "next");
        QVERIFY(notes.open_box());
        // The headline is the message alone, so nothing from the closed box was carried over.
        QCOMPARE(notes.open_box()->headline()->text(), QString("next"));
        notes.open_box()->close();

        // A usable tray takes the message as a balloon; the desktop's service comes first.
        notes.set_tray_usable_check([] { return true; });
        // The check was swapped after earlier messages had gone to the box and still takes effect,
        // so its answer must not be remembered from setup.
        notes.notify("x", "y");
        QCOMPARE(balloons.count(), 1);
        QStringList desktop;
        notes.set_desktop_notifier([&](const QString& title, const QString& message) {
            desktop << title + "|" + message;
            return true;
        });
        // The notifier returns true for this message, and the balloon count stays at 1 although
        // the tray is usable: a notice goes to one outlet, not to both.
        notes.notify("x", "z");
        QCOMPARE(desktop, QStringList{"x|z"});
        QCOMPARE(balloons.count(), 1);
    }

    // The expected headline is written out for each language, as a translated text with the count
    // in it.
    void many_notices_keep_the_box_on_a_small_screen_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("headline");
        QTest::newRow("en") << "en"
                            << "36 torrents added";
        QTest::newRow("ru") << "ru"
                            << "Добавлено торрентов: 36";
    }
    // Without a notification area or service, 36 added torrents on a 1200x700 screen: one
    // box of bounded size whose list scrolls and whose OK a user can reach and click.
    void many_notices_keep_the_box_on_a_small_screen() {
        QFETCH(QString, language);
        QFETCH(QString, headline);
        Config config(default_config());
        config.set({"ui", "language"}, language.toStdString());
        QWidget window;
        apply_window_theme(window, "dark");
        const QRect screen = window.screen()->availableGeometry();
        // The size is limited to the screen less 20 pixels, so the window itself always has room:
        // a screen 1024 wide gives 1004, one 1920 wide gives 1200.
        window.setGeometry(screen.left() + 10, screen.top() + 10,
                           std::min(1200, screen.width() - 20),
                           std::min(700, screen.height() - 20));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        Notifications notes(Translator(config), &window);
        // _setup_tray is not called in this test, so the notices have to reach the box without a
        // tray icon having been made.
        notes.set_desktop_notifier({});
        notes.set_tray_usable_check([] { return false; });
        for (int i = 1; i <= 36; ++i)
            notes._notify_added_torrent(QString("Stalled torrent number %1").arg(i));
        ListMessageBox* box = notes.open_box();
        QVERIFY(box);
        QVERIFY(QTest::qWaitForWindowExposed(box));
        // For 36 notices with the same title the headline is a count, whereas two different titles
        // were joined by a dot in the test above.
        QCOMPARE(box->headline()->text(), headline);
        QCOMPARE(box->list()->count(), 36);
        QVERIFY(box->list()->verticalScrollBar()->isVisible());
        // The height limit does not grow with the number of notices. On a screen lower than 420
        // the screen's own height is the limit.
        QVERIFY2(box->height() <= std::min(420, screen.height()),
                 qPrintable(QString::number(box->height())));
        QVERIFY(screen.contains(box->frameGeometry()));
        // The button's position is relative to its parent, so it is mapped to global coordinates
        // before it is compared with the screen.
        const QRect ok(box->ok_button()->mapToGlobal(QPoint(0, 0)), box->ok_button()->size());
        QVERIFY(screen.contains(ok));
        // The newest is in view.
        const QRect last = box->list()->visualItemRect(box->list()->item(35));
        // visualItemRect gives viewport coordinates. Item 35 is the 36th and last, and its
        // rectangle would lie outside the viewport if the list had not scrolled down.
        QVERIFY(box->list()->viewport()->rect().contains(last));
        QTest::mouseClick(box->ok_button(), Qt::LeftButton);
        QTRY_VERIFY(!notes.open_box());
    }

    void tray_menu_and_activation() {
        Config config = english_config();
        Notifications notes(Translator(config), nullptr);
        notes._setup_tray(QIcon());
        QSystemTrayIcon* tray = notes.tray();
        QVERIFY(tray);
        QVERIFY(tray->isVisible());
        QVERIFY(!tray->icon().isNull());  // falls back to the drawn icon
        QCOMPARE(tray->toolTip(), QString("Talvoro"));
        const QList<QAction*> actions = tray->contextMenu()->actions();
        // The order matters here, since the entries are triggered by index below.
        QCOMPARE(actions.size(), 2);
        QCOMPARE(actions[0]->text(), QString("Show"));
        QCOMPARE(actions[1]->text(), QString("Quit"));

        QSignalSpy show(&notes, &Notifications::show_requested);
        QSignalSpy quit(&notes, &Notifications::quit_requested);
        actions[0]->trigger();
        actions[1]->trigger();
        QCOMPARE(show.count(), 1);
        QCOMPARE(quit.count(), 1);
        // The signal is emitted by hand in place of real clicks on a tray. Trigger and DoubleClick
        // each ask for the window, which with the menu's Show makes 3. Context and MiddleClick add
        // nothing, and none of the four asks to quit.
        emit tray->activated(QSystemTrayIcon::Trigger);
        emit tray->activated(QSystemTrayIcon::DoubleClick);
        emit tray->activated(QSystemTrayIcon::Context);
        emit tray->activated(QSystemTrayIcon::MiddleClick);
        QCOMPARE(show.count(), 3);
        QCOMPARE(quit.count(), 1);
    }

    void rows_alternate_and_selection_shows_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QColor>("base");
        QTest::addColumn<QColor>("alternate");
        // The colours are the exact pixels expected for even rows and for odd rows, so a change to
        // either theme's table colours has to be made here as well.
        QTest::newRow("dark") << "dark" << QColor("#0F1420") << QColor("#111827");
        QTest::newRow("light") << "light" << QColor("#FFFFFF") << QColor("#F8FAFF");
    }
    // The page's own sheet paints every other row in the alternate colour, and a selected
    // row keeps the selection colour of the window sheet on both kinds of row.
    void rows_alternate_and_selection_shows() {
        QFETCH(QString, theme);
        QFETCH(QColor, base);
        QFETCH(QColor, alternate);
        Config config = english_config();
        QWidget window;
        apply_window_theme(window, theme.toStdString());
        auto* layout = new QVBoxLayout(&window);
        Notifications notes(Translator(config), nullptr);
        notes.set_tray_usable_check([] { return true; });
        // The page is built as a child of the themed window, so the window's sheet applies to the
        // table together with the page's own.
        NotificationsPage* page = notes._build_notifications_tab(theme.toStdString(), &window);
        layout->addWidget(page);
        for (int i = 0; i < 4; ++i)
            notes._record_notification("title", "message");
        window.resize(600, 400);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTableWidget* table = page->notifications_table();
        // Draws the whole window anew on each call, so a changed selection is seen. The pixel lies
        // 5 from the right edge and 3 below the top of the message cell, clear of the short text:
        // in a cell 300 wide, that is 295 from its left.
        auto colour_of_row = [&](int row) {
            QImage image(window.size(), QImage::Format_RGB32);
            window.render(&image);
            const QRect r = table->visualRect(table->model()->index(row, 2));
            return image.pixelColor(
                table->viewport()->mapTo(&window, r.topLeft() + QPoint(r.width() - 5, 3)));
        };
        QCOMPARE(colour_of_row(0), base);
        QCOMPARE(colour_of_row(1), alternate);
        QCOMPARE(colour_of_row(2), base);
        // Row 1 has the alternate colour and row 2 the base colour, so the two selections cover
        // both kinds of row.
        table->selectRow(1);
        QCOMPARE(colour_of_row(1), QColor("#FF3B30"));
        table->selectRow(2);
        QCOMPARE(colour_of_row(2), QColor("#FF3B30"));
    }
};

TALVORO_TEST_MAIN(NotificationsTest)
#include "test_notifications.moc"
