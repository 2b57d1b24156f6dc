/*
 * Turns the outcome of opening a torrent's files into message boxes and runs the dialog that sets
 * file priorities.
 */
#include "ui/table/torrent_action_dialogs.h"

#include <QDialog>
#include <QMessageBox>

#include "engine/core_interface.h"
#include "i18n/i18n.h"
#include "ui/adding/file_selection_dialog.h"

namespace talvoro {

void show_open_result(TorrentActions::OpenResult result, QWidget* parent, const Translator& tr) {
    // Results other than these two show no box.
    if (result == TorrentActions::OpenResult::metadata_missing)
        QMessageBox::information(parent, QString::fromStdString(tr("dialog_files")),
                                 QString::fromStdString(tr("dialog_metadata_missing")));
    else if (result == TorrentActions::OpenResult::open_failed)
        QMessageBox::warning(parent, QString::fromStdString(tr("dialog_error")),
                             QString::fromStdString(tr("dialog_open_failed")));
}

bool open_file_selection(CoreInterface& core, const std::string& info_hash, QWidget* parent,
                         const Translator& tr, const std::function<bool(QDialog&)>& run) {
    std::vector<FileEntry> files = core.get_files(info_hash);
    // An empty list is taken as metadata that has not arrived, and no dialog is built.
    if (files.empty()) {
        show_open_result(TorrentActions::OpenResult::metadata_missing, parent, tr);
        return false;
    }
    FileSelectionDialog dialog(files, QString::fromStdString(tr("dialog_select_files")), parent);
    // An empty `run` falls back to exec().
    bool accepted = run ? run(dialog) : dialog.exec() == QDialog::Accepted;
    if (accepted)
        core.set_file_priorities(info_hash, dialog.priorities());
    // True means the dialog was shown, not that it was accepted; after a cancel the priorities
    // stay untouched.
    return true;
}

}  // namespace talvoro
