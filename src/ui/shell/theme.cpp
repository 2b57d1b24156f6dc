/*
 * Turns a theme name into what the widgets show: style sheets, fonts and a few table settings. The
 * name starts in the configuration, toggle_theme flips and saves it, and the caller hands the
 * result to apply_window_theme and to the functions that give single tables or the VPN browser a
 * small sheet of their own; toggling alone repaints nothing. The big sheets also select on dynamic
 * properties such as state and selected, which set_style_property changes and repolish makes
 * visible. The font functions share Qt's process-wide substitution table, which they fill once
 * before they build a font.
 */
#include "ui/shell/theme.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHeaderView>
#include <QStyle>
#include <QTableView>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "ui/shell/message_box_fit.h"

namespace talvoro {

namespace {

// Rules are ordered so that the left menu's buttons come after the generic tool button: they
// tie with it on specificity and the later rule wins. The scroll areas' surfaces are named
// one by one: a descendant selector with an id would outrank, and flatten, every control
// and separator line inside them. The settings' number boxes keep the page's surface, so
// their text stays readable on it in both looks. A message box takes its floor width from its
// button row: one on its text would stop Qt from wrapping the text and cut it instead.
const char* const LIGHT_SHEET = R"(
QWidget { font-family: "Segoe UI"; font-size: 10pt; color: #1E2533; }
QMainWindow { background: #F4F6FB; color: #1E2533; }
QDialog { background: #FFFFFF; border: 1px solid #D7DCEB; border-radius: 10px; }
QDialog QLabel { color: #1F2937; }
QScrollArea#settingsScroll, QScrollArea#settingsScroll > QWidget#qt_scrollarea_viewport, QWidget#settingsBody { background: #FFFFFF; border: none; }
QScrollArea#settingsScroll QAbstractSpinBox, QScrollArea#settingsScroll QAbstractSpinBox QLineEdit { background: #FFFFFF; border: none; }

QToolBar { background: #FFFFFF; border: none; spacing: 6px; padding: 6px; }
QToolButton { background: #F2F4FA; border: 1px solid #D7DCEB; border-radius: 6px; padding: 6px 10px; }
QToolButton:hover { background: #E8ECF7; }
QTabWidget::pane { border: 1px solid #D7DCEB; border-radius: 10px; background: #FFFFFF; }
QTabBar::tab { background: #F2F4FA; padding: 6px 10px; border-radius: 8px; margin-right: 6px; }
QTabBar::tab:selected { background: #6D4CFF; color: #FFFFFF; }
QPushButton { background: #6D4CFF; color: #FFFFFF; border-radius: 8px; padding: 6px 12px; }
QPushButton:hover { background: #7C5CFF; }
QLineEdit, QComboBox { background: #FFFFFF; border: 1px solid #D7DCEB; border-radius: 6px; padding: 6px 8px; color: #1F2937; }
QComboBox QAbstractItemView { background: #FFFFFF; color: #1F2937; selection-background-color: #6D4CFF; selection-color: #FFFFFF; border: 1px solid #D7DCEB; }
QMenu { background: #FFFFFF; border: 1px solid #D7DCEB; padding: 6px; }
QMenu::item:selected { background: #EEF1FA; }

QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }
QMessageBox QDialogButtonBox { min-width: 320px; }
QPlainTextEdit, QTextEdit { background: #FFFFFF; color: #1F2937; border: 1px solid #D7DCEB; border-radius: 6px; selection-background-color: #6D4CFF; selection-color: #FFFFFF; }
QAbstractSpinBox { background: #FFFFFF; color: #1F2937; border: 1px solid #D7DCEB; border-radius: 6px; padding: 4px 6px; }
QAbstractSpinBox::up-button, QAbstractSpinBox::down-button { subcontrol-origin: border; width: 18px; background: #F2F4FA; border: none; }
QAbstractSpinBox::up-button { subcontrol-position: top right; border-top-right-radius: 6px; }
QAbstractSpinBox::down-button { subcontrol-position: bottom right; border-bottom-right-radius: 6px; }
QAbstractSpinBox::up-button:hover, QAbstractSpinBox::down-button:hover { background: #E8ECF7; }
QAbstractSpinBox::up-arrow { image: url(:/theme/spin_up_light.png); width: 10px; height: 6px; }
QAbstractSpinBox::down-arrow { image: url(:/theme/spin_down_light.png); width: 10px; height: 6px; }
QAbstractItemView { background: #FFFFFF; color: #1F2937; alternate-background-color: #F8FAFF; selection-background-color: #6D4CFF; selection-color: #FFFFFF; border: 1px solid #D7DCEB; }
QFileDialog QToolButton { padding: 3px; border-radius: 4px; min-width: 22px; min-height: 22px; }
QScrollBar:horizontal { background: #F2F4FA; height: 10px; margin: 2px; }
QScrollBar::handle:horizontal { background: #C9D0E3; border-radius: 4px; min-width: 20px; }
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0px; border: none; background: none; }

QWidget#leftMenu { background: #FFFFFF; border-right: 1px solid #D7DCEB; }
QToolButton[menuButton="true"] { background: transparent; border: none; border-radius: 8px; padding: 6px 12px; text-align: left; }
QToolButton[menuButton="true"]:hover { background: #E8ECF7; }
QToolButton[menuButton="true"]:pressed { background: #DDE3F3; }
QToolButton[menuButton="true"]:checked { background: #E6ECFF; border-left: 3px solid #6D4CFF; padding-left: 7px; }
QWidget#leftMenu[compact="true"] QToolButton[menuButton="true"] { padding: 4px; }
QToolButton[menuToggle="true"] { background: #F6F8FF; border: 1px solid #D7DCEB; border-radius: 8px; }
QToolButton[menuToggle="true"]:hover { background: #E8ECF7; }
QToolButton[menuToggle="true"]:pressed { background: #DDE3F3; }
QScrollArea#menuScroll { background: #FFFFFF; border: none; }
QScrollArea#menuScroll QWidget#qt_scrollarea_viewport, QWidget#menuContent { background: transparent; }
QLabel#menuSeparator { background: #D7DCEB; min-height: 1px; max-height: 1px; }

QTableView { background: #FFFFFF; border: 1px solid #D7DCEB; gridline-color: #E6E9F5; alternate-background-color: #F8FAFF; outline: 0; }
QTableView#notificationsTable { background: #FFFFFF; }
QTableView::item { font-weight: 400; padding: 4px 10px 6px 10px; }
QTableView::item:selected { background: #FF3B30; color: #FFFFFF; font-weight: 400; }
QTableView::item:focus { outline: none; }
QHeaderView::section { background: #EEF1FA; color: #2A3140; border: none; padding: 6px; font-weight: 600; }

QProgressBar { background: #F2F4FA; border: 1px solid #D7DCEB; border-radius: 6px; text-align: center; min-height: 12px; margin: 4px 6px; }
QProgressBar::chunk { background: #3FE0B6; border-radius: 6px; }
QProgressBar[state="paused"] { background: #FFF4D6; border: 1px solid #F6C453; }
QProgressBar[state="paused"]::chunk { background: #F6C453; }
QProgressBar[state="missing"] { background: #FFE6E6; border: 1px solid #FF5C5C; }
QProgressBar[state="missing"]::chunk { background: #FF5C5C; }
QProgressBar[state="checking"] { background: #E8F0FF; border: 1px solid #4F9CFF; }
QProgressBar[state="checking"]::chunk { background: #4F9CFF; }
QProgressBar[state="seeding"] { background: #EFE9FF; border: 1px solid #6D4CFF; }
QProgressBar[state="seeding"]::chunk { background: #6D4CFF; }
QProgressBar[selected="true"] { background: #E6ECFF; border: 1px solid #6D4CFF; }
QProgressBar[state="paused"][selected="true"] { background: #FFF4D6; border: 1px solid #F6C453; }
QProgressBar[state="missing"][selected="true"] { background: #FFE6E6; border: 1px solid #FF5C5C; }
)";

// The selectors here must keep the object names and property values of the light sheet, as the
// widgets carry the same ones in both looks. Order matters for the progress bars: selected="true"
// ties with a single state rule and wins by coming later, so a selected checking bar gets the
// background #2A2352 while its chunk stays #4F9CFF. The paused and missing rules that name both
// properties outrank it, so a selected paused bar keeps #2B2314. A new state that must keep its
// colours when selected needs such a double rule too.
const char* const DARK_SHEET = R"(
QWidget { font-family: "Segoe UI"; font-size: 10pt; color: #E6E9F5; }
QMainWindow { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #0b0f16, stop:1 #101827); color: #E6E9F5; }
QDialog { background: #111826; color: #E6E9F5; border: 1px solid #242B3D; border-radius: 10px; }
QDialog QLabel { color: #E6E9F5; }
QScrollArea#settingsScroll, QScrollArea#settingsScroll > QWidget#qt_scrollarea_viewport, QWidget#settingsBody { background: #0F1420; border: none; }
QScrollArea#settingsScroll QAbstractSpinBox, QScrollArea#settingsScroll QAbstractSpinBox QLineEdit { background: #0F1420; border: none; }
QCheckBox { color: #E6E9F5; }

QToolBar { background: #121826; border: none; spacing: 8px; padding: 8px; }
QToolButton { background: #1F2635; border: 1px solid #3A4461; border-radius: 8px; padding: 6px 12px; }
QToolButton:hover { background: #2A3350; }
QToolButton:pressed { background: #343F5E; }
QToolButton:checked { background: #6D4CFF; color: #FFFFFF; }
QTabWidget::pane { border: 1px solid #1F2635; border-radius: 12px; margin-top: 6px; background: #0F1420; }
QTabBar::tab { background: #111826; padding: 8px 14px; border-radius: 8px; margin-right: 6px; }
QTabBar::tab:selected { background: #6D4CFF; color: #FFFFFF; }
QPushButton { background: #6D4CFF; color: #FFFFFF; border-radius: 8px; padding: 6px 12px; }
QPushButton:hover { background: #7C5CFF; }
QPushButton:disabled { background: #3A3F52; color: #9AA0B6; }
QLineEdit, QComboBox { background: #151B2B; border: 1px solid #242B3D; border-radius: 8px; padding: 6px 10px; color: #E6E9F5; }
QComboBox QAbstractItemView { background: #151B2B; color: #E6E9F5; selection-background-color: #6D4CFF; selection-color: #FFFFFF; border: 1px solid #242B3D; }
QListWidget { background: #111826; border: 1px solid #242B3D; }
QListWidget::item { background: #111826; }
QMenu { background: #151B2B; border: 1px solid #2A3450; padding: 6px; }
QMenu::item { padding: 6px 12px; border-radius: 6px; }
QMenu::item:selected { background: #2A2352; }
QScrollBar:vertical { background: #0F1420; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: #2A3350; border-radius: 4px; min-height: 20px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; border: none; background: none; }

QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }
QMessageBox QDialogButtonBox { min-width: 320px; }
QPlainTextEdit, QTextEdit { background: #151B2B; color: #E6E9F5; border: 1px solid #242B3D; border-radius: 8px; selection-background-color: #6D4CFF; selection-color: #FFFFFF; }
QAbstractSpinBox { background: #151B2B; color: #E6E9F5; border: 1px solid #242B3D; border-radius: 8px; padding: 4px 6px; }
QAbstractSpinBox::up-button, QAbstractSpinBox::down-button { subcontrol-origin: border; width: 18px; background: #1F2635; border: none; }
QAbstractSpinBox::up-button { subcontrol-position: top right; border-top-right-radius: 8px; }
QAbstractSpinBox::down-button { subcontrol-position: bottom right; border-bottom-right-radius: 8px; }
QAbstractSpinBox::up-button:hover, QAbstractSpinBox::down-button:hover { background: #2A3350; }
QAbstractSpinBox::up-arrow { image: url(:/theme/spin_up_dark.png); width: 10px; height: 6px; }
QAbstractSpinBox::down-arrow { image: url(:/theme/spin_down_dark.png); width: 10px; height: 6px; }
QAbstractItemView { background: #0F1420; color: #E6E9F5; alternate-background-color: #111827; selection-background-color: #6D4CFF; selection-color: #FFFFFF; border: 1px solid #242B3D; }
QFileDialog QToolButton { padding: 3px; border-radius: 4px; min-width: 22px; min-height: 22px; }
QScrollBar:horizontal { background: #0F1420; height: 10px; margin: 2px; }
QScrollBar::handle:horizontal { background: #2A3350; border-radius: 4px; min-width: 20px; }
QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0px; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }

QWidget#leftMenu { background: #0F1420; border-right: 1px solid #1F2635; }
QToolButton[menuButton="true"] { background: transparent; border: none; border-radius: 8px; padding: 6px 12px; text-align: left; color: #E6E9F5; font-size: 10pt; }
QToolButton[menuButton="true"]:hover { background: #1C2436; }
QToolButton[menuButton="true"]:pressed { background: #20283A; }
QToolButton[menuButton="true"]:checked { background: #1B2334; border-left: 3px solid #6D4CFF; padding-left: 7px; }
QWidget#leftMenu[compact="true"] QToolButton[menuButton="true"] { padding: 4px; }
QToolButton[menuToggle="true"] { background: #141A28; border: 1px solid #242B3D; border-radius: 8px; }
QToolButton[menuToggle="true"]:hover { background: #1C2436; }
QToolButton[menuToggle="true"]:pressed { background: #20283A; }
QScrollArea#menuScroll { background: #0F1420; border: none; }
QScrollArea#menuScroll QWidget#qt_scrollarea_viewport, QWidget#menuContent { background: transparent; }
QLabel#menuSeparator { background: #1F2635; min-height: 1px; max-height: 1px; }

QTableView { background: #0F1420; border: 1px solid #1F2635; gridline-color: #1F2635; border-radius: 10px; selection-background-color: #FF3B30; selection-color: #FFFFFF; alternate-background-color: #111827; outline: 0; }
QTableView#notificationsTable { background: #0F1420; }
QTableView::item { font-weight: 400; padding: 4px 10px 6px 10px; }
QTableView::item:selected { background: #FF3B30; color: #FFFFFF; font-weight: 400; }
QTableView::item:focus { outline: none; }
QHeaderView { background: #151B2B; border: none; }
QHeaderView::section { background: #151B2B; color: #CBD1E5; border: none; padding: 6px; font-weight: 600; }
QTableCornerButton::section { background: #151B2B; border: none; }

QProgressBar { background: #111826; border: 1px solid #242B3D; border-radius: 6px; text-align: center; color: #E6E9F5; min-height: 12px; margin: 4px 6px; }
QProgressBar::chunk { background: #3FE0B6; border-radius: 6px; }
QProgressBar[state="paused"] { background: #2B2314; border: 1px solid #F6C453; }
QProgressBar[state="paused"]::chunk { background: #F6C453; }
QProgressBar[state="missing"] { background: #2A1414; border: 1px solid #FF5C5C; }
QProgressBar[state="missing"]::chunk { background: #FF5C5C; }
QProgressBar[state="checking"] { background: #142133; border: 1px solid #4F9CFF; }
QProgressBar[state="checking"]::chunk { background: #4F9CFF; }
QProgressBar[state="seeding"] { background: #1E1A2E; border: 1px solid #6D4CFF; }
QProgressBar[state="seeding"]::chunk { background: #6D4CFF; }
QProgressBar[selected="true"] { background: #2A2352; border: 1px solid #6D4CFF; }
QProgressBar[state="paused"][selected="true"] { background: #2B2314; border: 1px solid #F6C453; }
QProgressBar[state="missing"][selected="true"] { background: #2A1414; border: 1px solid #FF5C5C; }
)";

}  // namespace

// The one place where a name is mapped to a look; the four sheet functions below ask it, so they
// agree on an unknown name. The comparison is exact and case-sensitive: "light" gives true, while
// "Light" and "blue" give false and so the dark look.
bool is_light_theme(std::string_view theme) {
    return theme == "light";
}

// Takes no lock itself, because toggle_theme calls it with config_mutex() already held. The stored
// text is returned without a check against the known names, so callers must cope with other
// values.
std::string configured_theme(const Config& config) {
    return config.get_string({"ui", "theme"}, "dark");
}

// Tests for "dark" where is_light_theme tests for "light", so the two treat unknown names
// differently. A stored "blue" is drawn dark and toggles to "dark", which looks the same; the next
// toggle gives "light".
std::string toggled_theme(std::string_view current) {
    return current == "dark" ? "light" : "dark";
}

// Does the read, the change and the save as one step and leaves the drawing to the caller, who
// must pass the returned name on to apply_window_theme and to the widgets with their own sheets.
// The new name comes back even when saving fails, so only save_error tells the two cases apart.
std::string toggle_theme(Config& config, std::string* save_error) {
    // Held until the function returns, so another thread that takes the same mutex cannot change
    // ui.theme between the read and the write, nor the configuration while it is being saved.
    std::lock_guard guard(config_mutex());
    // With ui.theme missing, configured_theme gives "dark", so the first toggle yields "light".
    std::string next = toggled_theme(configured_theme(config));
    config.set({"ui", "theme"}, next);
    std::string error = save_config(config);
    // Written on success too, so a message left in the string by an earlier call does not survive.
    if (save_error)
        *save_error = error;
    return next;
}

// Picks one of the two literals whole and merges nothing, so a rule wanted in both looks has to be
// written in both. One found in a single sheet, such as QPushButton:disabled in the dark one, has
// no effect in the other look.
QString window_style_sheet(std::string_view theme) {
    return QString::fromUtf8(is_light_theme(theme) ? LIGHT_SHEET : DARK_SHEET);
}

// Meant for the table itself: in Qt a widget's own sheet beats those of its ancestors where both
// set the same property. It fixes just the background; padding, selection colours and the rest
// still cascade from the window sheet. The colours repeat the QTableView background there, so
// change them in step.
QString table_style(std::string_view theme) {
    return is_light_theme(theme) ? QStringLiteral("QTableView { background: #FFFFFF; }")
                                 : QStringLiteral("QTableView { background: #0F1420; }");
}

// Besides the base colour this sets the stripe colour and a tighter cell padding, 4px 8px in place
// of the window sheet's 4px 10px 6px 10px. Set on a table, it replaces the sheet from table_style
// instead of adding to it, which is why it repeats the background.
QString notifications_style(std::string_view theme) {
    const bool light = is_light_theme(theme);
    const QString base = light ? "#FFFFFF" : "#0F1420";
    const QString alternate = light ? "#F8FAFF" : "#111827";
    // The two-argument arg() fills both places in a single pass: in the light look %1 becomes
    // #FFFFFF and %2 becomes #F8FAFF. Qt uses the second colour only when the table has
    // alternating row colours switched on.
    return QStringLiteral(
               "QTableView { background: %1; alternate-background-color: %2; }\n"
               "QTableView::item { padding: 4px 8px; }\n")
        .arg(base, alternate);
}

// The id selector ties the sheet to a QTextBrowser whose object name is vpnBrowser; under another
// name it would match nothing. QTextBrowser derives from QTextEdit, so this overrides the border
// and background of the window sheet's QTextEdit rule but leaves that rule's text colour in force.
// The gradients must stay readable under it.
QString vpn_browser_style(std::string_view theme) {
    if (is_light_theme(theme))
        return QStringLiteral(
            "QTextBrowser#vpnBrowser { border: none; background: qlineargradient(x1:0, y1:0, "
            "x2:1, y2:1, stop:0 #F6F8FB, stop:1 #EEF2F7); }");
    // The gradient coordinates run from 0 to 1 across the widget, so the colours go from top left
    // to bottom right at any size. The middle stop at 0.6 puts #121329 a little past the centre.
    return QStringLiteral(
        "QTextBrowser#vpnBrowser { border: none; background: qlineargradient(x1:0, y1:0, x2:1, "
        "y2:1, stop:0 #0B0B14, stop:0.6 #121329, stop:1 #1A1230); }");
}

// Cheap to call from each function that needs the fonts, as later calls only test the static. The
// substitutions belong to the whole process, so they reach any font that asks for these two
// families, also one named in a style sheet.
void install_font_fallbacks() {
    // A function-local static is initialised once, and C++ makes a second thread that arrives
    // meanwhile wait, so both lists are complete before either goes on.
    static const bool installed = [] {
        // Substitutes are only consulted when the asked-for family is absent, so on a system
        // that has the Windows fonts nothing changes.
        // Liberation Sans first: its widths are close to the Windows UI font's, so menu and
        // header texts fit where they were laid out for it.
        QFont::insertSubstitutions("Segoe UI",
                                   {"Liberation Sans", "Noto Sans", "DejaVu Sans", "Sans Serif"});
        // The order is the order of preference: where both Noto Color Emoji and Symbola are
        // installed, the former is taken.
        QFont::insertSubstitutions("Segoe UI Emoji", {"Noto Color Emoji", "Apple Color Emoji",
                                                      "Twemoji", "EmojiOne Color", "Symbola"});
        // The value carries no information; the static just needs something to hold so that the
        // lambda runs once.
        return true;
    }();
    (void)installed;
}

// Family and size repeat the QWidget rule of the window sheets, and the weight repeats their 400
// for table items, so change them together.
QFont row_font() {
    install_font_fallbacks();
    QFont font("Segoe UI", 10);
    font.setWeight(QFont::Normal);
    font.setBold(false);
    return font;
}

QFont emoji_font(int point_size) {
    install_font_fallbacks();
    QFont font;
    // Qt tries the families in this order. Naming the second one here as well lets it match
    // without going through the substitution table.
    font.setFamilies({"Segoe UI Emoji", "Noto Color Emoji"});
    // Must be above zero: Qt answers other values with a warning and keeps the size the font had.
    font.setPointSize(point_size);
    return font;
}

// setStyleSheet replaces the whole earlier sheet, so a switch from light to dark leaves none of
// the old rules behind. Widgets with a sheet of their own keep it and have to be restyled
// separately, as ActiveTableView::apply_theme does for its table.
void apply_window_theme(QWidget& window, std::string_view theme) {
    install_font_fallbacks();
    install_message_box_fitting();
    window.setStyleSheet(window_style_sheet(theme));
}

// Needed because Qt does not match the property selectors again by itself when a dynamic property
// changes. It covers this widget alone: a button styled through the compact property of leftMenu
// needs its own call after that property changes. Null is accepted and ignored.
void repolish(QWidget* widget) {
    if (!widget)
        return;
    QStyle* style = widget->style();
    // Unpolishing comes first so that the style drops what it keeps for the widget; polish then
    // matches the rules afresh against the current properties.
    style->unpolish(widget);
    style->polish(widget);
    widget->update();
}

// An unchanged value returns early, because restyling costs far more than the comparison: setting
// state to "paused" on a bar that is already paused does nothing.
void set_style_property(QWidget* widget, const char* name, const QVariant& value) {
    if (!widget || widget->property(name) == value)
        return;
    // Has to precede the repolish, which reads the property to decide which rules apply.
    widget->setProperty(name, value);
    repolish(widget);
}

// Reaches only the buttons the box holds at this moment, so call it after the last one has been
// added.
void drop_button_icons(QDialogButtonBox& buttons) {
    for (QAbstractButton* button : buttons.buttons())
        button->setIcon(QIcon());
}

// Overwrites whatever the table had for these settings, so a table that differs in some point must
// apply its own choice after this call.
void style_table(QTableView& table, std::string_view theme) {
    table.setSelectionBehavior(QAbstractItemView::SelectRows);
    // Ctrl and Shift extend the selection, so code that acts on it must expect several rows.
    table.setSelectionMode(QAbstractItemView::ExtendedSelection);
    table.setEditTriggers(QAbstractItemView::NoEditTriggers);
    table.verticalHeader()->setVisible(false);
    // The last column takes the width left over, so a width set for it does not hold.
    table.horizontalHeader()->setStretchLastSection(true);
    // Applies to header sections for which the model gives no alignment of its own.
    table.horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    // With the grid off, the gridline-color in the window sheets does not show on these tables.
    table.setShowGrid(false);
    // Neither Tab nor a click moves the focus here, so a table whose keys matter needs another
    // policy.
    table.setFocusPolicy(Qt::NoFocus);
    table.setFont(row_font());
    // Replaces any sheet set on the table before, so notifications_style has to be applied
    // afterwards to last.
    table.setStyleSheet(table_style(theme));
}

}  // namespace talvoro
