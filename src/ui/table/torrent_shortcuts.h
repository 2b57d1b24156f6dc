#pragma once

#include <QKeySequence>
#include <QList>
#include <functional>
#include <string>

class QWidget;

namespace talvoro {

// The window's keys for torrents, one table for both the window's actions (which own the
// keys) and the right-click menu (which only shows them). Action names are the menu's
// entry keys where there is an entry, plus "select_all", "menu_add", "menu_magnet" and
// "pause_or_resume".
QList<QKeySequence> torrent_shortcuts(const std::string& action);

// The key a menu entry shows; Pause and Resume both show the key that does whichever of
// them the selection allows.
QKeySequence menu_entry_shortcut(const std::string& entry_key);

// One window-wide action per key of the table; `run` gets the action name.
void install_torrent_shortcuts(QWidget& window, std::function<void(const std::string&)> run);

}  // namespace talvoro
