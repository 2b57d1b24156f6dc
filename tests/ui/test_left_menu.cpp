/*
 * Drives the left menu as a real widget and checks how it fits its entries to the height, how it
 * looks when compact or expanded, how it moves between the two and how it handles clicks. The
 * tests that build a menu start from a fresh English config. Toggling changes that config object
 * and the config file on disk, so both are checked. Where layout or animation matters, the menu is
 * shown first and the checks wait with the event loop running, since widths and texts change over
 * time.
 */
#include <QParallelAnimationGroup>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QtTest>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "i18n/i18n.h"
#include "support/test_home.h"
#include "ui/shell/icons.h"
#include "ui/shell/left_menu.h"

using namespace talvoro;

namespace {

// Returned by value and kept by the caller. The menu writes its compact state back into the
// caller's object, so a test has to declare the config before the menu and keep it alive as long.
Config english_config(bool compact) {
    Config config(default_config());
    config.set({"ui", "language"}, "en");
    config.set({"ui", "menu_compact"}, compact);
    return config;
}

// Non-transparent pixels of an icon drawn at 22 pixels.
int painted_pixels(const QIcon& icon) {
    // The loops take their bounds from the image, because the pixmap an icon returns need not be
    // exactly 22 by 22.
    const QImage image = icon.pixmap(22, 22).toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0)
                ++count;
    return count;
}

QStringList texts(const LeftMenu& menu) {
    QStringList out;
    for (QToolButton* btn : menu.menu_buttons())
        out << btn->text();
    return out;
}

// Searches the raw text, including the space after the colon. A change in how the file is
// formatted would make this return false even for a compact menu.
bool compact_in_file() {
    std::string text;
    read_file(config_path(), text);
    return text.find("\"menu_compact\": true") != std::string::npos;
}

}  // namespace

class LeftMenuTest : public QObject {
    Q_OBJECT
private slots:
    void entries_shrink_their_spacing_before_a_scroll_bar_data() {
        QTest::addColumn<int>("height");
        QTest::addColumn<bool>("compact");
        // Only the 900-pixel row has room for the designed look. The others are low enough that
        // the gaps must shrink.
        QTest::newRow("900 expanded") << 900 << false;
        QTest::newRow("700 expanded") << 700 << false;
        QTest::newRow("700 compact") << 700 << true;
        QTest::newRow("650 expanded") << 650 << false;
    }
    void entries_shrink_their_spacing_before_a_scroll_bar() {
        QFETCH(int, height);
        QFETCH(bool, compact);
        Config config = english_config(compact);
        LeftMenu menu(config, Translator(config));
        // Only the height is changed; the width stays the one the menu chose for its state.
        menu.resize(menu.width(), height);
        menu.show();
        QVERIFY(QTest::qWaitForWindowExposed(&menu));
        // Lets pending layout work finish, so the positions read below are the final ones.
        QCoreApplication::processEvents();
        QScrollArea* scroll = menu.menu_scroll();
        QVERIFY(!scroll->verticalScrollBar()->isVisible());
        for (QToolButton* btn : menu.menu_buttons()) {
            // The button's rectangle is moved into the viewport's coordinates. A button could be
            // cut off there even with no scroll bar visible, so it must lie fully inside.
            const QRect area(btn->mapTo(scroll->viewport(), QPoint()), btn->size());
            QVERIFY2(scroll->viewport()->rect().contains(area),
                     qPrintable(btn->property("menuKey").toString()));
        }
        // The two numbers in a fit are the gap and then the button height, so {8, 46} means
        // 8-pixel gaps and 46-pixel buttons.
        const LeftMenu::EntryFit fit = menu.entry_fit();
        if (height >= 900) {
            QCOMPARE(fit, (LeftMenu::EntryFit{8, 46}));
        } else {
            // The gaps must have given way, while the buttons may still be at their full height;
            // 38 is their lower limit.
            QVERIFY(fit.spacing < 8);
            QVERIFY(fit.button_height >= 38);
        }
    }

    void fit_gives_way_in_turns() {
        using Fit = LeftMenu::EntryFit;
        // The height that the designed look needs exactly. Asking for a fit at this very height
        // must give the same look back, with no pixel lost to rounding.
        const int designed = LeftMenu::height_for({8, 46});
        // Enough room: the designed look; short of room, the gaps give way first.
        QCOMPARE(LeftMenu::fit_for_height(designed), (Fit{8, 46}));
        const Fit some = LeftMenu::fit_for_height(designed - 10);
        // Ten pixels are missing and must come wholly from the gaps, so the buttons keep their 46.
        QCOMPARE(some.button_height, 46);
        QVERIFY(some.spacing < 8 && some.spacing >= 4);
        // Turns the fit back into a height, to show that it really goes into the room it was
        // given.
        QVERIFY(LeftMenu::height_for(some) <= designed - 10);
        // Then the buttons, down to 40, before the gaps go below 4 pixels.
        const Fit tight = LeftMenu::fit_for_height(LeftMenu::height_for({4, 46}) - 10);
        // The height tried is 10 pixels below what 4-pixel gaps and full buttons need. The gaps
        // are at the end of their first stage, so the buttons have to make up the difference.
        QCOMPARE(tight.spacing, 4);
        QVERIFY(tight.button_height < 46 && tight.button_height >= 40);
        // Nothing smaller than 2-pixel gaps and 38-pixel buttons: then the scroll bar shows.
        QCOMPARE(LeftMenu::fit_for_height(100), (Fit{2, 38}));
    }

    void buttons_in_order_with_emoji() {
        Config config = english_config(false);
        LeftMenu menu(config, Translator(config));
        const QStringList keys = {"menu_add",    "menu_magnet",  "menu_create", "menu_resume",
                                  "menu_pause",  "menu_stop",    "menu_remove", "menu_files",
                                  "menu_folder", "menu_search",  "tab_search",  "tab_notifications",
                                  "menu_theme",  "menu_settings"};
        QStringList seen;
        for (QToolButton* btn : menu.menu_buttons()) {
            seen << btn->property("menuKey").toString();
            QVERIFY(btn->property("menuButton").toBool());
            QVERIFY(btn->isCheckable());
            QVERIFY(!btn->isChecked());
            // The menu has not been shown or resized here, so the buttons still have the designed
            // height.
            QCOMPARE(btn->height(), 46);
            // Every emoji must come out of the fonts of this system, not as an empty square.
            QVERIFY2(painted_pixels(btn->icon()) > 40, qPrintable(seen.last()));
        }
        QCOMPARE(seen, keys);
        QCOMPARE(menu.objectName(), QString("leftMenu"));
        QCOMPARE(menu.menu_scroll()->objectName(), QString("menuScroll"));
        // Found by object name: the two separators divide the buttons into three groups.
        QCOMPARE(menu.findChildren<QWidget*>("menuSeparator").size(), 2);
        QVERIFY(menu.menu_toggle()->property("menuToggle").toBool());
        QCOMPARE(menu.menu_toggle()->size(), QSize(44, 44));
    }

    void expanded_at_start() {
        Config config = english_config(false);
        LeftMenu menu(config, Translator(config));
        // Equal minimum and maximum widths pin the panel at 170 pixels.
        QCOMPARE(menu.minimumWidth(), 170);
        QCOMPARE(menu.maximumWidth(), 170);
        QToolButton* add = menu.button("menu_add");
        QCOMPARE(add->text(), QString("Open torrent"));
        // The label is visible in this state, so a tooltip would only repeat it.
        QVERIFY(add->toolTip().isEmpty());
        QCOMPARE(add->iconSize(), LeftMenu::expanded_icon_size());
        QCOMPARE(add->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
        QCOMPARE(menu.menu_toggle()->toolTip(), QString("Collapse menu"));
        QCOMPARE(menu.property("compact").toBool(), false);
    }

    void compact_at_start_without_animation() {
        Config config = english_config(true);
        LeftMenu menu(config, Translator(config));
        QVERIFY(menu.is_compact());
        // A menu that starts compact must take its final width at once and not slide there from
        // the expanded one.
        QVERIFY(!menu.running_animation());
        QCOMPARE(menu.minimumWidth(), 78);
        QCOMPARE(menu.maximumWidth(), 78);
        QCOMPARE(menu.property("compact").toBool(), true);
        for (QToolButton* btn : menu.menu_buttons()) {
            QVERIFY(btn->text().isEmpty());
            QCOMPARE(btn->iconSize(), QSize(22, 22));
            QCOMPARE(btn->toolButtonStyle(), Qt::ToolButtonIconOnly);
        }
        // With the labels gone, the tooltip is where the name of an entry can still be read.
        QCOMPARE(menu.button("menu_magnet")->toolTip(), QString("Magnet"));
        QCOMPARE(menu.button("menu_settings")->toolTip(), QString("Settings"));
        QCOMPARE(menu.menu_toggle()->toolTip(), QString("Expand menu"));
    }

    void collapse_and_expand_animate_and_save() {
        Config config = english_config(false);
        LeftMenu menu(config, Translator(config));
        menu.show();
        QVERIFY(QTest::qWaitForWindowExposed(&menu));
        QCOMPARE(menu.width(), 170);

        menu._toggle_menu();
        // Texts go at once; the width follows over 240 ms.
        QVERIFY(texts(menu).join("").isEmpty());
        QVERIFY(menu.running_animation());
        QCOMPARE(menu.running_animation()->duration(), 240);
        // Checked right after the toggle, so the state is saved at the start of the movement and
        // not at its end.
        QVERIFY(compact_in_file());
        QCOMPARE(config.get_bool({"ui", "menu_compact"}, false), true);
        QTRY_COMPARE_WITH_TIMEOUT(menu.width(), 78, 5000);
        // The running animation must be cleared as well, not only reach its last width.
        QTRY_VERIFY_WITH_TIMEOUT(!menu.running_animation(), 5000);

        menu._toggle_menu();
        // Texts come back only once the panel is wide again.
        QVERIFY(texts(menu).join("").isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(menu.width(), 170, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(menu.button("menu_add")->text(), QString("Open torrent"), 5000);
        QVERIFY(!compact_in_file());
        QVERIFY(menu.button("menu_add")->toolTip().isEmpty());
    }

    // Toggles a second time while the first movement is still under way, which must end in the
    // expanded state without two animations pulling at the width.
    void quick_double_toggle_restarts_from_current_width() {
        Config config = english_config(false);
        LeftMenu menu(config, Translator(config));
        menu.show();
        QVERIFY(QTest::qWaitForWindowExposed(&menu));
        menu._toggle_menu();
        // A QPointer turns null when the animation is deleted, so it can be looked at after the
        // second toggle.
        QPointer<QParallelAnimationGroup> first = menu.running_animation();
        // Waits until the width has really moved, so that the second toggle comes in mid-course.
        QTRY_VERIFY_WITH_TIMEOUT(menu.width() < 170, 5000);
        menu._toggle_menu();
        // The first animation is stopped (and goes away); a new one starts from here.
        QVERIFY(first.isNull() || first->state() == QAbstractAnimation::Stopped);
        QVERIFY(menu.running_animation());
        QVERIFY(menu.running_animation() != first.data());
        // Waits with the event loop running, because the stopped animation may be deleted later
        // than the toggle itself.
        QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(menu.width(), 170, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(menu.button("menu_pause")->text(), QString("Pause"), 5000);
        QVERIFY(!menu.is_compact());
    }

    void click_keeps_last_button_checked_and_ignores_failures() {
        Config config = english_config(false);
        LeftMenu menu(config, Translator(config));
        QStringList ran;
        menu.set_action("menu_theme", [&] { ran << "theme"; });
        // Notes its run before it throws. The exception must stay inside the menu's click
        // handling, and the clicks after it must work as usual.
        menu.set_action("menu_add", [&] {
            ran << "add";
            throw std::runtime_error("dialog failed");
        });
        QSignalSpy triggered(&menu, &LeftMenu::triggered);

        QTest::mouseClick(menu.button("menu_add"), Qt::LeftButton);
        QVERIFY(menu.button("menu_add")->isChecked());
        QTest::mouseClick(menu.button("menu_theme"), Qt::LeftButton);
        QVERIFY(menu.button("menu_theme")->isChecked());
        QVERIFY(!menu.button("menu_add")->isChecked());
        // Clicking the checked button again keeps it checked.
        QTest::mouseClick(menu.button("menu_theme"), Qt::LeftButton);
        QVERIFY(menu.button("menu_theme")->isChecked());
        QCOMPARE(ran, (QStringList{"add", "theme", "theme"}));
        // Three clicks give three signals, including the click whose action failed.
        QCOMPARE(triggered.count(), 3);
        QCOMPARE(triggered.at(0).at(0).toString(), QString("menu_add"));
        // Adds up the checked states, each counting as 0 or 1, so a total of 1 means that no
        // second button stayed checked.
        int checked = 0;
        for (QToolButton* btn : menu.menu_buttons())
            checked += btn->isChecked();
        QCOMPARE(checked, 1);
    }

    void language_switch_relabels() {
        Config config = english_config(true);
        LeftMenu menu(config, Translator(config));
        // The language changes in the config after the menu was built, so apply_language() has to
        // look it up anew. The compact state must stay: only tooltips change and no labels appear.
        config.set({"ui", "language"}, "ru");
        menu.apply_language();
        QVERIFY(menu.button("menu_settings")->text().isEmpty());
        QCOMPARE(menu.button("menu_settings")->toolTip(),
                 QString::fromStdString(t("menu_settings", config)));
        QCOMPARE(menu.menu_toggle()->toolTip(), QString::fromStdString(t("menu_expand", config)));
        // The comparisons above would also hold if both sides were still English. This one shows
        // that the language did change.
        QVERIFY(menu.menu_toggle()->toolTip() != QString("Expand menu"));
    }
};

TALVORO_TEST_MAIN(LeftMenuTest)
#include "test_left_menu.moc"
