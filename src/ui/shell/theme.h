#pragma once

#include <QFont>
#include <QString>
#include <QVariant>
#include <string>
#include <string_view>

class QDialogButtonBox;
class QTableView;
class QWidget;

namespace talvoro {

class Config;

// "light" selects the light look; every other name the dark one.
bool is_light_theme(std::string_view theme);

// ui.theme, "dark" when missing.
std::string configured_theme(const Config& config);

// The theme a toggle moves to: only "dark" turns into "light", anything else into "dark".
std::string toggled_theme(std::string_view current);

// Writes the toggled theme into ui.theme and saves the configuration; returns the new theme.
// A failed save leaves the new value in memory (the text goes to `save_error` when given).
std::string toggle_theme(Config& config, std::string* save_error = nullptr);

// The big sheet set on the main window; it cascades to every child and child dialog.
QString window_style_sheet(std::string_view theme);
// The small sheets set directly on the tables and on the VPN page's browser.
QString table_style(std::string_view theme);
QString notifications_style(std::string_view theme);
QString vpn_browser_style(std::string_view theme);

// Sets the window sheet (after installing the font fall-backs).
void apply_window_theme(QWidget& window, std::string_view theme);

// "Segoe UI" and "Segoe UI Emoji" are Windows fonts: map them onto what this system has
// (DejaVu / Noto sans, Noto Color Emoji) so that texts and menu emoji still show. Idempotent.
void install_font_fallbacks();

// "Segoe UI" 10 pt, normal weight: the font of every table cell.
QFont row_font();
// The colour-emoji font at `point_size`.
QFont emoji_font(int point_size);

// Re-applies the style of `widget` after a property the sheets select on has changed.
void repolish(QWidget* widget);
// Sets a dynamic property and re-polishes only when the value really changed.
void set_style_property(QWidget* widget, const char* name, const QVariant& value);

// Takes the stock icons off the box's buttons. A dialog built before it is attached to the
// window gets them from the desktop, as the window's sheet that turns them off does not
// reach it yet.
void drop_button_icons(QDialogButtonBox& buttons);

// The look shared by the window's tables: whole rows, multi-selection, read-only, no row
// numbers, last section stretched, centred header texts, no grid, no keyboard focus, the row
// font and the plain table sheet of `theme`.
void style_table(QTableView& table, std::string_view theme);

}  // namespace talvoro
