/*
 * Shows the shared checkable file list with OK and Cancel and returns the ticks as priorities.
 * Filling and reading both go through the helpers of the add dialog, so the two dialogs agree on
 * row order and on the meaning of a tick.
 */
#include "ui/adding/file_selection_dialog.h"

#include <QDialogButtonBox>
#include <QListWidget>
#include <QVBoxLayout>

#include "ui/adding/add_torrent_dialog.h"
#include "ui/dialogs/dialog_localization.h"

namespace talvoro {

FileSelectionDialog::FileSelectionDialog(const std::vector<FileEntry>& files, const QString& title,
                                         QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    resize(600, 400);
    auto* layout = new QVBoxLayout(this);
    _files = new QListWidget(this);
    fill_file_list(_files, files, language_of(parent));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    _localize_dialog_buttons(buttons, parent);
    layout->addWidget(_files, 1);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// One value per file in the order given to the constructor, 0 for a cleared file.
std::vector<int> FileSelectionDialog::priorities() const {
    return file_list_priorities(_files);
}

}  // namespace talvoro
