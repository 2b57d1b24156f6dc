/*
 * Keeps one list of action names with their keys and uses it in two directions: to look up the
 * keys of a name, and to create a QAction for each entry. A triggered action hands its name to the
 * caller's `run`, so one handler serves them all and must know each name in the list.
 */
#include "ui/table/torrent_shortcuts.h"

#include <QAction>
#include <QWidget>
#include <vector>

namespace talvoro {

namespace {

struct Shortcut {
    const char* action;
    QList<QKeySequence> keys;
    bool window_wide = false;
};

const std::vector<Shortcut>& shortcut_table() {
    static const std::vector<Shortcut> table = {
        {"ctx_remove", {QKeySequence(Qt::Key_Delete)}},
        {"ctx_remove_files", {QKeySequence(Qt::SHIFT | Qt::Key_Delete)}},
        {"select_all", {QKeySequence(Qt::CTRL | Qt::Key_A)}},
        {"menu_add", {QKeySequence(Qt::CTRL | Qt::Key_O)}, true},
        {"menu_magnet", {QKeySequence(Qt::CTRL | Qt::Key_U)}, true},
        {"pause_or_resume", {QKeySequence(Qt::Key_Space)}},
        // The keypad's Enter first: the first key is the one menus show.
        {"ctx_open_folder", {QKeySequence(Qt::Key_Enter), QKeySequence(Qt::Key_Return)}},
        {"ctx_recheck", {QKeySequence(Qt::CTRL | Qt::Key_R)}},
    };
    return table;
}

}  // namespace

QList<QKeySequence> torrent_shortcuts(const std::string& action) {
    for (const Shortcut& shortcut : shortcut_table())
        if (action == shortcut.action)
            return shortcut.keys;
    // Names without a key, such as "ctx_stop", end here.
    return {};
}

QKeySequence menu_entry_shortcut(const std::string& entry_key) {
    const bool toggles = entry_key == "ctx_pause" || entry_key == "ctx_resume";
    // "ctx_pause" is looked up as "pause_or_resume" and shows Space; "ctx_open_folder" has two
    // keys and shows the first.
    const QList<QKeySequence> keys = torrent_shortcuts(toggles ? "pause_or_resume" : entry_key);
    return keys.isEmpty() ? QKeySequence() : keys.front();
}

// Meant to run once per window and table: a second call would add the same keys again, and Qt
// treats a key shared by two active actions as ambiguous.
void install_torrent_shortcuts(QWidget& window, QWidget& table,
                               std::function<void(const std::string&)> run) {
    for (const Shortcut& shortcut : shortcut_table()) {
        QWidget& owner = shortcut.window_wide ? window : table;
        auto* action = new QAction(&owner);
        action->setObjectName(QString::fromLatin1(shortcut.action));
        action->setShortcuts(shortcut.keys);
        action->setShortcutContext(shortcut.window_wide ? Qt::WindowShortcut
                                                        : Qt::WidgetWithChildrenShortcut);
        const std::string name = shortcut.action;
        // `run` and the name are copied into the connection, which outlives this call and ends
        // with the owner.
        QObject::connect(action, &QAction::triggered, &owner, [run, name] { run(name); });
        // Being the action's parent is not enough: its keys work only once it is added to a
        // widget.
        owner.addAction(action);
    }
}

}  // namespace talvoro
