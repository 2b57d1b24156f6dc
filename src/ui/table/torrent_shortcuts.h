#pragma once

#include <QKeySequence>
#include <QList>
#include <functional>
#include <string>

class QWidget;

namespace talvoro {

// The keys for torrents, one table for both the actions (which own the keys) and the
// right-click menu (which only shows them). Action names are the menu's
// entry keys where there is an entry, plus "select_all", "menu_add", "menu_magnet" and
// "pause_or_resume".
QList<QKeySequence> torrent_shortcuts(const std::string& action);

// The key a menu entry shows; Pause and Resume both show the key that does whichever of
// them the selection allows.
QKeySequence menu_entry_shortcut(const std::string& entry_key);

// One action per key; `run` gets the action name. The keys that open the adding dialogs
// work anywhere in `window`; those that act on rows only while `table` has the focus, so
// that a text field elsewhere keeps its Return, Space, Delete and Ctrl+A.
void install_torrent_shortcuts(QWidget& window, QWidget& table,
                               std::function<void(const std::string&)> run);

}  // namespace talvoro
