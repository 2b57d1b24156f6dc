#include "ui/table/torrent_context_menu.h"

#include <QMenu>

#include "i18n/i18n.h"

namespace talvoro {

void fill_torrent_menu(QMenu& menu, const Translator& tr) {
    const char* keys[] = {"ctx_stop",         "ctx_pause", "ctx_resume",    "ctx_remove",
                          "ctx_remove_files", nullptr,     "ctx_open_file", "ctx_open_folder"};
    for (const char* key : keys) {
        if (!key) {
            menu.addSeparator();
            continue;
        }
        menu.addAction(QString::fromStdString(tr(key)))->setData(QString::fromLatin1(key));
    }
}

}  // namespace talvoro
