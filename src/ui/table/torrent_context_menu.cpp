/*
 * Builds a torrent row's menu from a fixed list of text keys, each serving as label lookup,
 * shortcut lookup and the data the caller later dispatches on.
 */
#include "ui/table/torrent_context_menu.h"

#include <QMenu>
#include <string>

#include "i18n/i18n.h"
#include "ui/table/torrent_shortcuts.h"

namespace talvoro {

namespace {

// A stopped torrent gets only Resume of these three; one with no hold gets Stop and Pause. Keys
// without a rule stay enabled.
bool allowed(const std::string& key, UserChoices::Hold hold) {
    if (key == "ctx_stop")
        return hold != UserChoices::Hold::stopped;
    if (key == "ctx_pause")
        return hold == UserChoices::Hold::none;
    if (key == "ctx_resume")
        return hold != UserChoices::Hold::none;
    return true;
}

}  // namespace

void fill_torrent_menu(QMenu& menu, const Translator& tr, UserChoices::Hold hold) {
    const char* keys[] = {"ctx_stop",         "ctx_pause", "ctx_resume",    "ctx_remove",
                          "ctx_remove_files", nullptr,     "ctx_open_file", "ctx_open_folder"};
    for (const char* key : keys) {
        // The null key marks the place of the separator.
        if (!key) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(QString::fromStdString(tr(key)));
        action->setData(QString::fromLatin1(key));
        action->setShortcut(menu_entry_shortcut(key));
        action->setEnabled(allowed(key, hold));
    }
}

}  // namespace talvoro
