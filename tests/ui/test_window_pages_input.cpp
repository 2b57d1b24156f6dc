// The window's pages, its settings and its update offers, used with the mouse and the
// keyboard through the real window, with the torrent table sorted and a row chosen.
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSpinBox>
#include <QStyleOptionButton>
#include <QTextBlock>
#include <QTextBrowser>
#include <QToolButton>
#include <fstream>

#include "message_box_catcher.h"
#include "platform/platform.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/dialogs/update_dialogs.h"
#include "ui/pages/notifications.h"
#include "ui/pages/search_page.h"
#include "ui/pages/vpn_page.h"
#include "ui/shell/speed_graph.h"
#include "ui/shell/speed_panel.h"
#include "window_input.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

// Not in alphabetical order, so sorting by name gives an order different from that in which the
// torrents are added.
const std::vector<std::string> kNames = {"b-two", "a-one", "c-three"};

// Asks the style where it draws the tick mark, in the box's own coordinates. The middle of a check
// box that is stretched wide can lie to the right of its label, where a click does not toggle it.
QPoint check_indicator(QCheckBox* box) {
    QStyleOptionButton option;
    option.initFrom(box);
    return box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
}

// Chooses an entry of a combo box as a person does: a click opens the list, a click on
// the entry picks it.
void pick_in_combo(QComboBox* combo, const QString& data) {
    window_click(combo);
    QTRY_VERIFY(combo->view()->isVisible());
    // The data must belong to one of the entries: findData() returns -1 otherwise, and there is no
    // row to click.
    const int row = combo->findData(data);
    QAbstractItemView* list = combo->view();
    window_click(list->viewport(), list->visualRect(list->model()->index(row, 0)).center());
    // Waits for the list to close, so that the next click of the caller does not land on the
    // popup.
    QTRY_VERIFY(!combo->view()->isVisible());
}

// The click point of a document link: the middle of its first character.
QPoint link_point(QTextBrowser* browser, const QString& href) {
    QTextDocument* document = browser->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        // A fragment is a run of text in one format, so a link's text is found by the anchor its
        // format carries, whatever the visible words are.
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().anchorHref() != href)
                continue;
            QTextCursor cursor(document);
            // One position past the start is the right edge of the first character, and two pixels
            // to the left of it is still on the link. cursorRect() is in viewport coordinates, so
            // callers click the viewport.
            cursor.setPosition(fragment.position() + 1);
            const QRect rect = browser->cursorRect(cursor);
            return QPoint(rect.left() - 2, rect.center().y());
        }
    }
    // A null point means that the document has no such link. Callers check for it before they
    // click.
    return {};
}

// While it lives, notes what the program asks the desktop to open, and answers true as if it had
// been opened. The list is declared before the opener, so it exists first and goes last. The
// opener keeps a pointer to this object, which must therefore stay where it was built.
struct OpenedTargets {
    std::vector<std::string> targets;
    ScopedDesktopOpener opener{[this](DesktopAction, const std::string& target) {
        targets.push_back(target);
        return true;
    }};
};

}  // namespace

class WindowPagesInputTest : public QObject {
    Q_OBJECT
private slots:
    void menu_buttons_open_their_page_and_the_page_leads_back_data() {
        // The rows cover two ways back: the page's own button, or a second click on the menu
        // button that opened it. The key names the menu button and the page is the class expected
        // behind it.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("page");
        QTest::addColumn<bool>("back_by_page_button");
        QTest::newRow("vpn, its back button") << "tab_search"
                                              << "talvoro::VpnPage" << true;
        QTest::newRow("vpn, its menu button again") << "tab_search"
                                                    << "talvoro::VpnPage" << false;
        QTest::newRow("notifications") << "tab_notifications"
                                       << "talvoro::NotificationsPage" << true;
        QTest::newRow("search, its back button") << "menu_search"
                                                 << "talvoro::SearchPage" << true;
        QTest::newRow("search, its menu button again") << "menu_search"
                                                       << "talvoro::SearchPage" << false;
    }
    void menu_buttons_open_their_page_and_the_page_leads_back() {
        QFETCH(QString, key);
        QFETCH(QString, page);
        QFETCH(bool, back_by_page_button);
        InputWindow w(kNames);
        w.sort_by_name();
        w.click_row("a-one");
        w.click_menu(key.toLatin1().constData());
        // The meta object gives the class name with its namespace, which is why the data rows
        // spell out talvoro::.
        QCOMPARE(QString(w.page()->metaObject()->className()), page);
        QVERIFY(w.menu().button(key)->isChecked());
        if (back_by_page_button) {
            QToolButton* back = nullptr;
            // findChildren() also returns tool buttons nested deeper in the page. The back button
            // is told from them as a visible one whose parent is the page itself.
            for (QToolButton* button : w.page()->findChildren<QToolButton*>())
                if (button->isVisible() && button->parentWidget() == w.page())
                    back = button;
            QVERIFY(back);
            window_click(back);
        } else {
            w.click_menu(key.toLatin1().constData());
        }
        QVERIFY(w.on_active_page());
        // The table the user comes back to still acts on the row chosen before.
        w.click_row("c-three");
        w.click_menu("menu_pause");
        // The list must hold "c-three" alone. If the click after coming back had not replaced the
        // earlier choice, "a-one" would be here.
        QCOMPARE(w.core->hashes_of("pause_torrent"), std::vector<std::string>{hash_for("c-three")});
    }

    void the_collapse_button_narrows_the_menu_and_keeps_the_choice() {
        InputWindow w(kNames);
        w.sort_by_name();
        w.click_row("a-one");
        // Taken before the click, to show that the room the menu gives up goes to the table.
        const int table_width = w.table().width();
        window_click(w.menu().menu_toggle());
        // The comparison is repeated for a while, since the new width need not be there as soon as
        // the click returns.
        QTRY_COMPARE(w.menu().width(), LeftMenu::COMPACT_WIDTH);
        QTRY_VERIFY(w.table().width() > table_width);
        QVERIFY(w.config.get_bool({"ui", "menu_compact"}, false));
        // In the strip of icons the buttons still act on the chosen row.
        w.click_menu("menu_stop");
        QCOMPARE(w.core->hashes_of("stop_torrent"), std::vector<std::string>{hash_for("a-one")});
        window_click(w.menu().menu_toggle());
        QTRY_COMPARE(w.menu().width(), LeftMenu::EXPANDED_WIDTH);
        // The label must be back as well as the width, so that the expanded menu is not left as
        // wide icons without text.
        QTRY_COMPARE(w.menu().button("menu_stop")->text(), QString("Stop"));
    }

    void theme_button_switches_the_whole_window() {
        InputWindow w(kNames, {{"ui", {{"theme", "dark"}}}});
        // Joins the application's sheet and the window's, so the check holds whichever of the two
        // the theme is set on. The table's own sheet is compared separately.
        auto sheets = [&] { return qApp->styleSheet() + w.window->styleSheet(); };
        const QString dark_sheet = sheets();
        const QString dark_table = w.table().styleSheet();
        w.click_menu("menu_theme");
        QCOMPARE(w.window->theme(), std::string("light"));
        QCOMPARE(w.config.get_string({"ui", "theme"}, ""), std::string("light"));
        QVERIFY(sheets() != dark_sheet);
        QVERIFY(w.table().styleSheet() != dark_table);
        w.click_menu("menu_theme");
        QCOMPARE(w.window->theme(), std::string("dark"));
    }

    void settings_from_the_menu_data() {
        // Two ways to accept and two to give up, each by mouse and by keyboard. Every check after
        // the dialog is written in terms of stored, so the same code covers both outcomes.
        QTest::addColumn<QString>("finish");
        QTest::addColumn<bool>("stored");
        QTest::newRow("click OK") << "ok" << true;
        QTest::newRow("Return") << "return" << true;
        QTest::newRow("click Cancel") << "cancel" << false;
        QTest::newRow("Escape") << "escape" << false;
    }
    void settings_from_the_menu() {
        QFETCH(QString, finish);
        QFETCH(bool, stored);
        InputWindow w(kNames);
        MessageBoxCatcher boxes;
        auto* panel = w.window->findChild<SpeedPanel*>();
        SpeedGraph* graph = panel->speed_graph();
        QVERIFY(graph->isVisible());
        const int table_height = w.table().height();
        const long long downloads_before = w.config.get_int({"active_downloads"}, 0);
        // The test types 3. If the setting were 3 already, the check after the dialog could not
        // tell a stored value from an untouched one.
        QVERIFY(downloads_before != 3);
        // Set up before the menu click, because that click does not return until the modal dialog
        // is closed. The handler does the user's part while it is open.
        WhenOpen settings(modal_of_type<SettingsDialog>(), [&](QWidget& widget) {
            auto& dialog = static_cast<SettingsDialog&>(widget);
            QScrollArea* scroll = dialog.scroll_area();
            scroll->ensureWidgetVisible(dialog.language_box());
            pick_in_combo(dialog.language_box(), "ru");
            scroll->ensureWidgetVisible(dialog.max_downloads_box());
            window_click(dialog.max_downloads_box());
            // Selects the old number, so that the 3 replaces it and is not added to its digits.
            press_key(Qt::Key_A, Qt::ControlModifier);
            type_text("3");
            scroll->ensureWidgetVisible(dialog.speed_graph_box());
            window_click(dialog.speed_graph_box(), check_indicator(dialog.speed_graph_box()));
            QVERIFY(!dialog.speed_graph_box()->isChecked());
            if (finish == "ok")
                window_click(dialog.button_box()->button(QDialogButtonBox::Ok));
            else if (finish == "cancel")
                window_click(dialog.button_box()->button(QDialogButtonBox::Cancel));
            else {
                // The click puts the focus in a field of the dialog before the key is pressed.
                // From there Return reaches the default button and Escape cancels the dialog.
                window_click(dialog.max_downloads_box());
                press_key(finish == "return" ? Qt::Key_Return : Qt::Key_Escape);
            }
        });
        w.click_menu("menu_settings");
        QVERIFY(settings.done());
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(w.config.get_int({"active_downloads"}, 0), stored ? 3LL : downloads_before);
        // The box was unticked before either ending, so OK leaves false here and Cancel leaves the
        // true that was there before.
        QCOMPARE(w.config.get_bool({"ui", "show_speed_graph"}, true), !stored);
        QCOMPARE(graph->isVisible(), !stored);
        // Without the graph the panel shrinks to its line and the table takes the room.
        QTRY_COMPARE(w.table().height() > table_height, stored);
        // Without the graph the panel is no higher than its speed label needs; with it, the panel
        // must be higher than that.
        QCOMPARE(panel->height() <= panel->findChild<QLabel*>("speed_label")->sizeHint().height(),
                 stored);
        const QString add_text = w.menu().button("menu_add")->text();
        QCOMPARE(add_text == QString("Open torrent"), !stored);
        // The first check tells whether the language changed, and this one that the button agrees
        // with the translator the window now uses, so the two cannot drift apart.
        QCOMPARE(add_text, QString::fromStdString(w.window->translator()("menu_add")));
        // Storing brings one message box, and cancelling must bring none.
        QCOMPARE(boxes.seen().size(), size_t(stored ? 1 : 0));
    }

    // In Russian the dialog speaks Russian only, apart from the names of the libraries and
    // of the program.
    void settings_in_russian_have_no_english_words() {
        InputWindow w(kNames, {{"ui", {{"language", "ru"}}}});
        QStringList english;
        WhenOpen settings(modal_of_type<SettingsDialog>(), [&](QWidget& widget) {
            auto& dialog = static_cast<SettingsDialog&>(widget);
            // These widgets may show Latin names. They are left out by identity and not by text,
            // so the same words in another label would still be reported.
            QList<QWidget*> names = {dialog.version_label()};
            for (const auto& [label, button] : dialog.license_rows())
                names << label << button;
            auto check = [&](QWidget* owner, const QString& text) {
                // Two or more Latin letters in a row count as a word, so a single letter passes.
                static const QRegularExpression latin_word("\\b[A-Za-z]{2,}\\b");
                if (!names.contains(owner) && text.contains(latin_word))
                    english << text;
            };
            for (QLabel* label : dialog.findChildren<QLabel*>())
                check(label, label->text());
            for (QAbstractButton* button : dialog.findChildren<QAbstractButton*>())
                check(button, button->text());
            // The dialog has to be closed here, or the menu click that opened it would not return.
            window_click(dialog.button_box()->button(QDialogButtonBox::Cancel));
        });
        w.click_menu("menu_settings");
        QVERIFY(settings.done());
        // The texts are collected first and reported together, so one run shows every label that
        // still needs a translation.
        QVERIFY2(english.isEmpty(), qPrintable(english.join(" | ")));
    }

    void vpn_page_links_download_and_open_the_site() {
        OpenedTargets opened;
        const std::string torrent = (test_workdir() + "/semrik.torrent").toStdString();
        // A very small torrent file: a dictionary whose info holds just the name x. The temporary
        // stream is closed at the end of the statement, so the file is complete before the window
        // reads it.
        std::ofstream(torrent) << "d4:infod4:name1:xee";
        // The download address is set to the local file, so the test needs no network.
        InputWindow w(kNames, {{"vpn", {{"torrent_url", torrent}}}});
        w.click_menu("tab_search");
        auto* page = w.window->findChild<VpnPage*>();
        QCOMPARE(w.page(), static_cast<QWidget*>(page));
        QTextBrowser* browser = page->vpn_browser;
        const QPoint download = link_point(browser, "app://download");
        QVERIFY(!download.isNull());
        window_click(browser->viewport(), download);
        QCOMPARE(w.core->hashes_of("add_torrent_file").size(), size_t(1));
        // The download link is handled inside the program; just the site link further down goes to
        // the desktop.
        QVERIFY(opened.targets.empty());
        const QPoint site = link_point(browser, VPN_SITE_URL);
        QVERIFY(!site.isNull());
        window_click(browser->viewport(), site);
        QCOMPARE(opened.targets, std::vector<std::string>{VPN_SITE_URL});
        // A text browser by itself follows a clicked link and replaces its document. The user must
        // still be on the VPN page after both clicks.
        QCOMPARE(w.page(), static_cast<QWidget*>(page));
    }

    void an_optional_update_offer_goes_with_later() {
        OpenedTargets opened;
        InputWindow w(kNames);
        // The update object need not exist as soon as the window does, so the test waits for it
        // before using the pointer.
        QTRY_VERIFY(w.updates);
        bool offered = false;
        WhenOpen offer(modal_of_type<UpdateDialog>(), [&](QWidget& widget) {
            auto& dialog = static_cast<UpdateDialog&>(widget);
            offered = dialog.findChild<QLabel*>("updateVersion")->text().contains("9.9");
            // Opening the site must leave the offer open, since the Later button is clicked on the
            // same dialog straight afterwards.
            window_click(dialog.site_button());
            window_click(dialog.later_button());
        });
        // The last argument, false, makes the offer optional and therefore modal. The call returns
        // after the handler has closed the dialog, so offered can be read on the next line.
        w.updates->_show_update_dialog("9.9", "notes", "http://127.0.0.1:9/setup.exe", false);
        QVERIFY(offered);
        QCOMPARE(opened.targets, std::vector<std::string>{UPDATE_HOME_PAGE});
        QVERIFY(!QApplication::activeModalWidget());
        w.sort_by_name();
        w.click_row("c-three");
        w.click_menu("menu_stop");
        QCOMPARE(w.core->hashes_of("stop_torrent"), std::vector<std::string>{hash_for("c-three")});
    }

    void a_required_update_offer_stays_while_the_window_works() {
        OpenedTargets opened;
        InputWindow w(kNames);
        QTRY_VERIFY(w.updates);
        // With true the call returns while the dialog is still open, so no handler is needed and
        // the test works on the dialog directly.
        w.updates->_show_update_dialog("9.9", "notes", "http://127.0.0.1:9/setup.exe", true);
        UpdateDialog* dialog = w.updates->required_dialog();
        QVERIFY(dialog && dialog->isVisible());
        // A plain QDialog closes on Escape. A required offer must ignore the key.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(dialog->isVisible());
        window_click(dialog->site_button());
        QCOMPARE(opened.targets, std::vector<std::string>{UPDATE_HOME_PAGE});
        QVERIFY(dialog->isVisible());
        // Gives the main window the activation back from the dialog, so that the clicks below go
        // to an active window.
        w.window->activateWindow();
        w.sort_by_name();
        w.click_row("b-two");
        w.click_menu("menu_pause");
        QCOMPARE(w.core->hashes_of("pause_torrent"), std::vector<std::string>{hash_for("b-two")});
        // The dialog is still open at this point, so the test removes it itself, while the window
        // is still alive.
        delete dialog;
    }
};

TALVORO_TEST_MAIN(WindowPagesInputTest)
#include "test_window_pages_input.moc"
