/*
 * Checks the light and dark looks by painting real widgets into images and measuring the pixels,
 * and also tests how the theme choice is stored and how the icons are drawn. A typical test styles
 * a window with apply_window_theme, fills it with widgets and renders it, then compares single
 * pixels or passes an area through surface_of and strongest_contrast. Exact colours are expected
 * where the theme fixes them; contrast limits, 4.5 for text and 3.0 for arrows and icon marks,
 * serve where fonts and styles may shift the pixels. The toggle tests share the file at
 * config_path(), which toggle_theme writes and theme_in_file reads back.
 */
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QHash>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProxyStyle>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QStyleOptionSpinBox>
#include <QTableView>
#include <QTextBrowser>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "i18n/i18n.h"
#include "support/test_home.h"
#include "ui/adding/add_torrent_dialog.h"
#include "ui/adding/magnet_dialog.h"
#include "ui/shell/icons.h"
#include "ui/shell/left_menu.h"
#include "ui/shell/theme.h"

using namespace talvoro;

namespace {

// The contrast ratio of two colours, from their relative luminance (1 to 21).
double contrast(const QColor& a, const QColor& b) {
    // Undoes the sRGB gamma of each channel and then weights the channels by how bright they look,
    // green most and blue least. The weights add up to 1, so white has luminance 1 and black 0.
    auto luminance = [](const QColor& c) {
        auto channel = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    // The 0.05 keeps the divisor above zero and sets the range: white on black gives 1.05 / 0.05 =
    // 21, equal colours give 1. Taking max and min makes the order of the arguments irrelevant.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `top` with its alpha laid over an opaque `panel`.
QColor over(const QColor& top, const QColor& panel) {
    // Plain alpha blending per channel: white with alpha 0.5 over black gives 0.5. The result is
    // opaque, which contrast() needs because it ignores alpha.
    const double a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + panel.redF() * (1 - a),
                            top.greenF() * a + panel.greenF() * (1 - a),
                            top.blueF() * a + panel.blueF() * (1 - a));
}

// Reads the file and not the Config object, so a toggle that changed the theme in memory alone
// would be noticed. The bracketed words cannot be theme names; in a failed comparison they tell a
// file that did not parse from one without the entry.
std::string theme_in_file() {
    std::string text;
    read_file(config_path(), text);
    const auto json = parse_json(text);
    if (!json)
        return "<unreadable>";
    return json->value("ui", Json::object()).value("theme", std::string("<missing>"));
}

// The colour of a bar's empty part after the window sheet of `theme` styled it.
QColor bar_background(const std::string& theme, const QString& state, bool selected,
                      int value = 0) {
    QWidget window;
    apply_window_theme(window, theme);
    auto* layout = new QVBoxLayout(&window);
    auto* bar = new QProgressBar(&window);
    // The probe below is the centre of the bar, where the percentage text would otherwise be
    // drawn.
    bar->setTextVisible(false);
    bar->setRange(0, 100);
    bar->setValue(value);
    bar->setProperty("state", state);
    // The bar is polished as unselected first and switched afterwards, so the colour is right only
    // if the change of a property restyles a widget that already has its look. A style sheet does
    // not follow property changes by itself.
    bar->setProperty("selected", false);
    layout->addWidget(bar);
    window.resize(300, 60);
    window.ensurePolished();
    bar->ensurePolished();
    set_style_property(bar, "selected", selected);
    QImage image(window.size(), QImage::Format_RGB32);
    window.render(&image);
    // Read after render(), which also lays out a window that was never shown; before that the bar
    // has no final geometry. At value 0 the centre lies in the empty part, at 100 in the filled
    // chunk.
    const QPoint probe = bar->geometry().center();
    return image.pixelColor(probe);
}

// The most frequent colour of `area` in `image`: the surface a widget paints.
QColor surface_of(const QImage& image, const QRect& area) {
    // Text and marks cover fewer pixels than the surface behind them, so the colour counted most
    // often is taken as the surface. Between equal counts the order of the hash decides.
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb best = 0;
    // Starts below zero so that the first colour wins whatever its count. An empty area has no
    // colours and gives black.
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    return QColor(best);
}

// The strongest contrast any pixel of `area` makes with the area's surface: what its text
// or mark stands off the background with.
double strongest_contrast(const QImage& image, const QRect& area) {
    const QColor surface = surface_of(image, area);
    // 1 is the lowest ratio there is, so an area of one single colour gives exactly 1 and fails
    // the limits of 3.0 and 4.5.
    double best = 1;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            best = std::max(best, contrast(image.pixelColor(x, y), surface));
    return best;
}

// A desktop style that gives dialog buttons their stock icons.
class ButtonIconsStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        // This one hint makes QDialogButtonBox put icons on its standard buttons; the other hints
        // pass through to the base style.
        if (hint == SH_DialogButtonBox_ButtonsHaveIcons)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

// Gives a null image when the window does not appear in time, so callers check isNull() before
// they measure pixels.
QImage grab_shown(QWidget& window) {
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return {};
    QImage image(window.size(), QImage::Format_RGB32);
    window.render(&image);
    return image;
}

}  // namespace

class ThemeTest : public QObject {
    Q_OBJECT
private slots:
    void toggle_is_stored_data() {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("next");
        QTest::newRow("dark") << "dark"
                              << "light";
        QTest::newRow("light") << "light"
                               << "dark";
        // An unknown name is not "dark", so the toggle leads to "dark", just as it does from
        // "light". A missing entry counts as "dark" and leads to "light".
        QTest::newRow("unknown name") << "blue"
                                      << "dark";
        QTest::newRow("missing") << "<missing>"
                                 << "light";
    }
    void toggle_is_stored() {
        QFETCH(QString, start);
        QFETCH(QString, next);
        Config config(default_config());
        // The key is erased from the tree itself, because setting a value could not produce a
        // configuration without the entry.
        if (start == "<missing>")
            config.with_tree([](Json& tree) { tree["ui"].erase("theme"); });
        else
            config.set({"ui", "theme"}, start.toStdString());
        // Starts non-empty so that the later check proves a successful toggle clears the text
        // instead of leaving it alone.
        std::string error = "unset";
        QCOMPARE(QString::fromStdString(toggle_theme(config, &error)), next);
        QCOMPARE(error, std::string());
        QCOMPARE(QString::fromStdString(configured_theme(config)), next);
        QCOMPARE(QString::fromStdString(theme_in_file()), next);
    }

    void toggling_twice_returns_and_saves_each_time() {
        Config config(default_config());
        // The error argument is left out here. The default theme is dark, so the first toggle
        // gives light; the file is read after both steps, since a save missed at the second one
        // would leave "light" behind.
        QCOMPARE(toggle_theme(config), std::string("light"));
        QCOMPARE(theme_in_file(), std::string("light"));
        QCOMPARE(toggle_theme(config), std::string("dark"));
        QCOMPARE(theme_in_file(), std::string("dark"));
        QVERIFY(!is_light_theme("blue"));
        QVERIFY(is_light_theme("light"));
    }

    void progress_bar_colours_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<int>("value");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("dark downloading") << "dark"
                                          << "downloading" << false << 0 << QColor("#111826");
        QTest::newRow("dark seeding selected") << "dark"
                                               << "seeding" << true << 0 << QColor("#2A2352");
        QTest::newRow("dark paused selected") << "dark"
                                              << "paused" << true << 0 << QColor("#2B2314");
        QTest::newRow("dark missing selected") << "dark"
                                               << "missing" << true << 0 << QColor("#2A1414");
        QTest::newRow("dark checking") << "dark"
                                       << "checking" << false << 0 << QColor("#142133");
        QTest::newRow("light seeding") << "light"
                                       << "seeding" << false << 0 << QColor("#EFE9FF");
        QTest::newRow("light stopped selected") << "light"
                                                << "stopped" << true << 0 << QColor("#E6ECFF");
        QTest::newRow("light paused selected") << "light"
                                               << "paused" << true << 0 << QColor("#FFF4D6");
        // At value 100 the chunk covers the centre of the bar, so the rows with 100 expect the
        // colour of the filled part and the rows with 0 that of the empty part.
        QTest::newRow("light full paused chunk") << "light"
                                                 << "paused" << true << 100 << QColor("#F6C453");
        QTest::newRow("dark full seeding chunk") << "dark"
                                                 << "seeding" << true << 100 << QColor("#6D4CFF");
        QTest::newRow("dark full downloading")
            << "dark"
            << "downloading" << false << 100 << QColor("#3FE0B6");
    }
    void progress_bar_colours() {
        QFETCH(QString, theme);
        QFETCH(QString, state);
        QFETCH(bool, selected);
        QFETCH(int, value);
        QFETCH(QColor, colour);
        const QColor seen = bar_background(theme.toStdString(), state, selected, value);
        // Names both colours on failure, since the row name alone does not tell what was painted.
        QVERIFY2(seen == colour, qPrintable(seen.name() + " != " + colour.name()));
    }

    void menu_look_follows_theme() {
        for (const auto& [theme, panel, checked] :
             {std::tuple{"dark", "#0F1420", "#1B2334"}, {"light", "#FFFFFF", "#E6ECFF"}}) {
            Config config(default_config());
            QWidget window;
            apply_window_theme(window, theme);
            auto* layout = new QVBoxLayout(&window);
            // Without margins the menu fills the window up to its edges, and the probes see the
            // menu and not the window around it.
            layout->setContentsMargins(0, 0, 0, 0);
            auto* menu = new LeftMenu(config, Translator(config), &window);
            layout->addWidget(menu);
            window.resize(170, 700);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QToolButton* btn = menu->button("menu_files");
            // Checked before rendering, because both the accent stripe and the inner background
            // belong to the checked look.
            btn->setChecked(true);
            QImage image(window.size(), QImage::Format_RGB32);
            window.render(&image);
            // Four pixels below the top edge of the menu the bare panel is expected to show.
            QCOMPARE(image.pixelColor(menu->mapTo(&window, QPoint(100, 4))), QColor(panel));
            // The checked button: the accent stripe on the left, its own background inside.
            const QPoint origin = btn->mapTo(&window, QPoint(0, 0));
            // The stripe has the same accent colour in both themes; the panel and the checked
            // background change.
            QCOMPARE(image.pixelColor(origin + QPoint(1, 23)), QColor("#6D4CFF"));
            QCOMPARE(image.pixelColor(origin + QPoint(btn->width() - 6, 23)), QColor(checked));
        }
    }

    void settings_page_keeps_its_controls_styled_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QColor>("surface");
        QTest::newRow("dark") << "dark" << QColor("#0F1420");
        QTest::newRow("light") << "light" << QColor("#FFFFFF");
    }
    // The settings page paints its own surface, but the buttons and separator lines on it
    // keep their looks.
    void settings_page_keeps_its_controls_styled() {
        QFETCH(QString, theme);
        QFETCH(QColor, surface);
        QWidget window;
        apply_window_theme(window, theme.toStdString());
        auto* outer = new QVBoxLayout(&window);
        // A small copy of the page built by hand: the object names are set here because a style
        // sheet can select widgets by them, and the real settings page is not needed.
        auto* scroll = new QScrollArea(&window);
        scroll->setObjectName("settingsScroll");
        scroll->setWidgetResizable(true);
        auto* body = new QWidget();
        body->setObjectName("settingsBody");
        auto* layout = new QVBoxLayout(body);
        auto* button = new QPushButton("Change", body);
        auto* line = new QFrame(body);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        layout->addWidget(button);
        layout->addWidget(line);
        // The stretch pushes the button and the line to the top, which leaves the bottom of the
        // body empty for the surface probe.
        layout->addStretch(1);
        scroll->setWidget(body);
        outer->addWidget(scroll);
        window.resize(400, 300);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QImage image(window.size(), QImage::Format_RGB32);
        window.render(&image);
        // Takes a point in the widget's own coordinates and maps it to the window, since the image
        // covers the whole window.
        auto at = [&](QWidget* widget, QPoint point) {
            return image.pixelColor(widget->mapTo(&window, point));
        };
        QCOMPARE(at(body, QPoint(body->width() / 2, body->height() - 10)), surface);
        // Four pixels above the bottom edge the probe is below the centred caption but still on
        // the button's fill.
        QCOMPARE(at(button, QPoint(button->width() / 2, button->height() - 4)), QColor("#6D4CFF"));
        // Where the line sits inside its frame depends on the style, so the middle column is
        // searched from top to bottom and one pixel unlike the surface is enough.
        bool drawn = false;
        for (int y = 0; y < line->height() && !drawn; ++y)
            drawn = at(line, QPoint(line->width() / 2, y)) != surface;
        QVERIFY2(drawn, "the separator line is not drawn");
    }

    void dialogs_follow_the_theme_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QColor>("base");
        QTest::addColumn<QColor>("text");
        QTest::newRow("dark") << "dark" << QColor("#0F1420") << QColor("#E6E9F5");
        QTest::newRow("light") << "light" << QColor("#FFFFFF") << QColor("#1F2937");
    }
    // Qt's own file chooser, a multi-line prompt and message boxes opened over the window
    // take its look: readable lists, no stock icons on their buttons, room for the title.
    void dialogs_follow_the_theme() {
        QFETCH(QString, theme);
        QFETCH(QColor, base);
        QFETCH(QColor, text);
        QWidget window;
        apply_window_theme(window, theme.toStdString());

        QFileDialog chooser(&window, "Open .torrent");
        // A native file chooser has no Qt child widgets, so neither the theme nor findChildren
        // could reach its lists and buttons.
        chooser.setOption(QFileDialog::DontUseNativeDialog);
        chooser.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chooser));
        const QList<QAbstractItemView*> views = chooser.findChildren<QAbstractItemView*>();
        // Without this check an empty list of views would let the loop below pass without testing
        // anything.
        QVERIFY(!views.isEmpty());
        for (QAbstractItemView* view : views) {
            // Headers and a combo box's popup keep their own surfaces.
            if (!view->isVisible() || view->window() != &chooser ||
                qobject_cast<QHeaderView*>(view))
                continue;
            QCOMPARE(view->palette().color(QPalette::Base), base);
            QCOMPARE(view->palette().color(QPalette::Text), text);
        }
        for (QDialogButtonBox* box : chooser.findChildren<QDialogButtonBox*>())
            for (QAbstractButton* button : box->buttons())
                QVERIFY2(button->icon().isNull(), qPrintable(button->text()));
        chooser.hide();

        QDialog prompt(&window);
        auto* edit = new QPlainTextEdit(&prompt);
        auto* buttons =
            new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &prompt);
        // The prompt is never shown, so the edit is polished by hand; until then its palette does
        // not carry the colours of the style sheet.
        edit->ensurePolished();
        const bool dark = theme == "dark";
        QCOMPARE(edit->palette().color(QPalette::Text), text);
        // In the dark theme a multi-line field has a surface of its own, lighter than the lists of
        // the chooser; in the light theme both are white.
        QCOMPARE(edit->palette().color(QPalette::Base), QColor(dark ? "#151B2B" : "#FFFFFF"));
        for (QAbstractButton* button : buttons->buttons())
            QVERIFY(button->icon().isNull());

        QMessageBox box(QMessageBox::Warning, "Проверка обновлений недоступна", "Short.",
                        QMessageBox::Ok, &window);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        // The message is a single short word, so the width cannot come from the text and the box
        // must keep room for its long title.
        QVERIFY(box.width() >= 320);
        QVERIFY(box.button(QMessageBox::Ok)->icon().isNull());
    }

    void views_and_inputs_are_readable_data() {
        QTest::addColumn<QString>("theme");
        QTest::newRow("dark") << "dark";
        QTest::newRow("light") << "light";
    }
    // Every kind of list and field the window shows, outside any dialog, as a user sees
    // it: its text stands off its own surface.
    void views_and_inputs_are_readable() {
        // Also used by the rows of spin_box_arrows_show, which takes its data from the same
        // function; a column added there reaches both tests.
        QFETCH(QString, theme);
        QMainWindow window;
        apply_window_theme(window, theme.toStdString());
        window.setCentralWidget(new QWidget(&window));
        auto* layout = new QVBoxLayout(window.centralWidget());
        // The tree and the table show the same model, which the window owns, so both outlive
        // neither it nor their data.
        auto* model = new QStandardItemModel(0, 2, &window);
        for (const char* name : {"Season 1", "Season 2"})
            model->appendRow({new QStandardItem(name), new QStandardItem("38.1 MB")});
        auto* tree = new QTreeView(&window);
        tree->setModel(model);
        auto* table = new QTableView(&window);
        table->setModel(model);
        auto* list = new QListWidget(&window);
        list->addItems({"episode_01.mkv", "episode_02.mkv"});
        auto* combo = new QComboBox(&window);
        combo->addItem("All categories");
        auto* spin = new QSpinBox(&window);
        spin->setRange(0, 99999);
        spin->setValue(8888);
        auto* plain = new QPlainTextEdit("udp://tracker.example:80", &window);
        auto* browser = new QTextBrowser(&window);
        browser->setPlainText("Tracker said: not registered");
        const QList<QWidget*> widgets = {
            tree, table, list,    new QLineEdit("magnet:?xt=urn:btih:abc", &window), combo,
            spin, plain, browser, new QCheckBox("Sequential download", &window)};
        for (QWidget* widget : widgets)
            layout->addWidget(widget);
        // Nine widgets share the height; enough of it is needed for rows and text to be painted in
        // all of them.
        window.resize(500, 900);
        const QImage image = grab_shown(window);
        QVERIFY(!image.isNull());
        for (QWidget* widget : widgets) {
            auto* view = qobject_cast<QAbstractScrollArea*>(widget);
            // Scrolling widgets paint their content on the viewport. Measuring the viewport keeps
            // headers, scroll bars and frames out of the result.
            QWidget* surface = view ? view->viewport() : widget;
            const QRect area(surface->mapTo(&window, QPoint(0, 0)), surface->size());
            // Two pixels are trimmed from each side so that the contrast of a border cannot stand
            // in for that of the text.
            const double seen = strongest_contrast(image, area.adjusted(2, 2, -2, -2));
            QVERIFY2(seen >= 4.5, qPrintable(QString("%1: text contrast %2 on %3")
                                                 .arg(widget->metaObject()->className())
                                                 .arg(seen)
                                                 .arg(surface_of(image, area).name())));
        }
    }

    void spin_box_arrows_show_data() { views_and_inputs_are_readable_data(); }
    // The arrows of a number box, in the window and on the settings page's own surface.
    void spin_box_arrows_show() {
        QFETCH(QString, theme);
        QWidget window;
        apply_window_theme(window, theme.toStdString());
        auto* layout = new QVBoxLayout(&window);
        auto* plain_spin = new QSpinBox(&window);
        auto* scroll = new QScrollArea(&window);
        scroll->setObjectName("settingsScroll");
        scroll->setWidgetResizable(true);
        auto* body = new QWidget();
        body->setObjectName("settingsBody");
        auto* settings_spin = new QSpinBox(body);
        (new QVBoxLayout(body))->addWidget(settings_spin);
        scroll->setWidget(body);
        layout->addWidget(plain_spin);
        layout->addWidget(scroll);
        window.resize(300, 200);
        const QImage image = grab_shown(window);
        QVERIFY(!image.isNull());
        for (QSpinBox* spin : {plain_spin, settings_spin}) {
            // The arrow areas are not widgets, so the style is asked for them with an option like
            // the one the spin box paints with. The widget's own style is used because the sheet
            // may move the arrows.
            QStyleOptionSpinBox option;
            option.initFrom(spin);
            option.subControls = QStyle::SC_All;
            option.buttonSymbols = spin->buttonSymbols();
            for (auto part : {QStyle::SC_SpinBoxUp, QStyle::SC_SpinBoxDown}) {
                const QRect button =
                    spin->style()->subControlRect(QStyle::CC_SpinBox, &option, part, spin);
                QVERIFY(button.isValid());
                // subControlRect answers in the coordinates of the spin box, so the corner is
                // mapped to the window before the image is read.
                const QRect area(spin->mapTo(&window, button.topLeft()), button.size());
                // Inside the button the most frequent colour is its face, and the arrow has to
                // stand off it by at least 3 to 1. An arrow that is not drawn leaves the area
                // flat.
                const double seen = strongest_contrast(image, area);
                QVERIFY2(seen >= 3.0, qPrintable(QString("arrow contrast %1").arg(seen)));
            }
        }
    }

    // The adding dialogs are built first and attached to the window afterwards, on a
    // desktop whose style puts icons on dialog buttons.
    void adding_dialogs_show_text_only_buttons() {
        // The name is kept and not the pointer, because setStyle() makes the application delete
        // the style it replaces.
        const QString previous_style = QApplication::style()->name();
        QApplication::setStyle(new ButtonIconsStyle);
        // A failed QVERIFY returns from the middle of the test; the guard still runs then, so
        // later tests do not inherit the icon style. It is declared before the window and dialogs
        // and so runs after they are gone.
        const auto restore = qScopeGuard([&] { QApplication::setStyle(previous_style); });
        Config config(default_config());
        QWidget window;
        apply_window_theme(window, "dark");
        TorrentSummary summary;
        summary.name = "film";
        AddTorrentDialog add(summary, "/tmp", "Add torrent");
        MagnetDialog magnet{Translator(config)};
        for (QDialog* dialog : {static_cast<QDialog*>(&add), static_cast<QDialog*>(&magnet)}) {
            // setParent() with the parent alone would clear the window flags and turn the dialog
            // into an embedded child. The dialogs are declared after the window, so they are
            // destroyed first and the window does not delete them again.
            dialog->setParent(&window, dialog->windowFlags());
            dialog->show();
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            QDialogButtonBox* box = dialog->findChild<QDialogButtonBox*>();
            QVERIFY(box);
            // Guards the loop below against an empty box, in which no button would be checked for
            // an icon.
            QCOMPARE(box->buttons().size(), qsizetype(2));
            for (QAbstractButton* button : box->buttons())
                QVERIFY2(button->icon().isNull(), qPrintable(button->text()));
            dialog->hide();
        }
    }

    void drawn_and_loaded_app_icon() {
        const QImage drawn = _make_app_icon().pixmap(64, 64).toImage();
        QCOMPARE(drawn.size(), QSize(64, 64));
        QCOMPARE(qAlpha(drawn.pixel(0, 0)), 0);  // outside the rounded square
        // The gradient runs from violet at the top left to light blue at the bottom right.
        const QColor top_left = drawn.pixelColor(8, 8);
        const QColor bottom_right = drawn.pixelColor(56, 56);
        QCOMPARE(top_left.alpha(), 255);
        QVERIFY(top_left.red() > bottom_right.red());
        QVERIFY(bottom_right.green() > top_left.green());
        // White letters in the middle.
        bool white = false;
        // Glyph edges are blended with the gradient, so the middle row is searched for one fully
        // covered, pure white pixel.
        for (int x = 10; x < 54 && !white; ++x)
            white = drawn.pixelColor(x, 32) == QColor(Qt::white);
        QVERIFY(white);

        // The compiled-in icon has every size, whatever lies in the working directory.
        QDir().mkpath("assets");
        QImage decoy(32, 32, QImage::Format_ARGB32);
        decoy.fill(Qt::red);
        QVERIFY(decoy.save("assets/semrik_32.png"));
        QVERIFY(decoy.save("assets/talvoro_32.png"));
        const QIcon icon = _load_app_icon();
        // Removed right after loading and before the remaining checks, so a failure there does not
        // leave the files behind. The whole assets directory goes, not just the two decoys.
        QDir("assets").removeRecursively();
        QList<QSize> sizes = icon.availableSizes();
        // QIcon does not promise an order for its sizes, so they are sorted by width before the
        // comparison.
        std::sort(sizes.begin(), sizes.end(),
                  [](const QSize& a, const QSize& b) { return a.width() < b.width(); });
        QCOMPARE(sizes, (QList<QSize>{{16, 16},
                                      {24, 24},
                                      {32, 32},
                                      {48, 48},
                                      {64, 64},
                                      {128, 128},
                                      {256, 256},
                                      {512, 512}}));
        QVERIFY(icon.pixmap(32, 32).toImage().pixelColor(16, 16) != QColor(Qt::red));

        // At 16 px: a white mark on the tile, and a tile edge that stands off dark and light
        // panels alike.
        const QImage tiny = icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
        QCOMPARE(tiny.size(), QSize(16, 16));
        // The three probes fit the drawing at exactly 16 pixels: a point on the mark, one on the
        // tile and one on its rim. A changed icon needs new coordinates.
        const QColor mark = tiny.pixelColor(8, 4);
        const QColor tile = tiny.pixelColor(3, 9);
        QCOMPARE(tile.alpha(), 255);
        QVERIFY2(contrast(mark, tile) >= 3.0, qPrintable(mark.name() + " on " + tile.name()));
        const QColor rim = tiny.pixelColor(1, 8);
        for (const QColor panel : {QColor("#202024"), QColor("#F2F2F2")}) {
            // The rim may be partly transparent, so its visible colour depends on the panel behind
            // it and is worked out for the dark and the light one.
            const QColor edge = over(rim, panel);
            // It is enough that either the rim or the tile stands off the panel: a tile close to a
            // dark panel can be saved by a lighter rim.
            const double outer = std::max(contrast(edge, panel), contrast(tile, panel));
            QVERIFY2(outer >= 3.0, qPrintable(edge.name() + " on " + panel.name()));
        }
    }

    void emoji_icons_are_in_colour() {
        const QImage image =
            _emoji_icon(QString::fromUtf8("\U0001F3A8"), 22).pixmap(22, 22).toImage();
        QCOMPARE(image.size(), QSize(22, 22));
        int coloured = 0;
        for (int y = 0; y < 22; ++y)
            for (int x = 0; x < 22; ++x) {
                const QColor c = image.pixelColor(x, y);
                // Leaves out soft, half transparent edges and near-grey pixels. A glyph from a
                // single-colour font in black, white or grey has saturation 0 and counts nothing.
                if (c.alpha() > 200 && c.hsvSaturation() > 80)
                    ++coloured;
            }
        // More than 20 of the 484 pixels must be coloured, which a few stray ones do not reach and
        // which does not depend on the exact drawing of the font.
        QVERIFY2(coloured > 20, "the palette emoji came out without colour");
    }
};

// The .moc file is included after the class because Q_OBJECT is used in a .cpp file, where the
// meta-object code needs the full class definition above it.
TALVORO_TEST_MAIN(ThemeTest)
#include "test_theme.moc"
