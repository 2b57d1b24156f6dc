/*
 * Builds the dialog for one torrent and the tickable file list that the file selection dialog
 * shares. The list is filled from the summary's files in order, and the ticks are read back as
 * priorities by row, so nothing may sort or remove rows in between. The constructor leaves the
 * info line, caption, folder button and start box without text, so set_labels has to run before
 * the dialog is shown. Callers read the folder, the priorities and the start tick through the
 * getters after the dialog was accepted.
 */
#include "ui/adding/add_torrent_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/format.h"
#include "ui/shell/theme.h"

namespace talvoro {

void fill_file_list(QListWidget* list, const std::vector<FileEntry>& files, std::string_view lang) {
    for (const FileEntry& file : files) {
        // Giving the list as parent appends each entry, so row i stands for files[i].
        auto* item = new QListWidgetItem(
            QString::fromStdString(file.path + " (" +
                                   format_bytes(static_cast<double>(file.size), lang) + ")"),
            list);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
    }
}

// Three files with the second one cleared give 1, 0, 1; an empty list gives an empty vector.
std::vector<int> file_list_priorities(const QListWidget* list) {
    std::vector<int> out;
    out.reserve(list->count());
    for (int i = 0; i < list->count(); ++i)
        out.push_back(list->item(i)->checkState() == Qt::Checked ? 1 : 0);
    return out;
}

AddTorrentDialog::AddTorrentDialog(const TorrentSummary& summary, const QString& save_path,
                                   const QString& title, QWidget* parent, std::string_view lang)
    : QDialog(parent) {
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    resize(600, 420);

    auto* layout = new QVBoxLayout(this);
    _name = new QLabel(QString::fromStdString(summary.name), this);
    _info = new QLabel(this);
    _files = new QListWidget(this);
    fill_file_list(_files, summary.files, lang);
    _caption = new QLabel(this);
    auto* row = new QHBoxLayout();
    _folder = new QLineEdit(save_path, this);
    _change = new QPushButton(this);
    row->addWidget(_folder, 1);
    row->addWidget(_change);
    _start = new QCheckBox(this);
    _start->setChecked(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    drop_button_icons(*buttons);

    layout->addWidget(_name);
    layout->addWidget(_info);
    layout->addWidget(_files, 1);
    layout->addWidget(_caption);
    layout->addLayout(row);
    layout->addWidget(_start);
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(_change, &QPushButton::clicked, this, &AddTorrentDialog::_change_folder);

    // A replaceable member; the default captures this and so must not be called once the dialog is
    // gone.
    choose_folder = [this](const QString& chooser_title, const QString& start) {
        return QFileDialog::getExistingDirectory(this, chooser_title, start);
    };
}

void AddTorrentDialog::set_labels(const QString& save_to_text, const QString& change_text,
                                  const QString& start_text, const QString& files_count_text,
                                  const QString& total_size_text) {
    _caption->setText(save_to_text);
    _change->setText(change_text);
    _start->setText(start_text);
    _info->setText(files_count_text + " | " + total_size_text);
}

// The caption doubles as the chooser's title and the field's present text as its starting folder.
// An unset choose_folder makes the button do nothing.
void AddTorrentDialog::_change_folder() {
    if (!choose_folder)
        return;
    QString chosen = choose_folder(_caption->text(), _folder->text());
    if (!chosen.isEmpty())
        _folder->setText(chosen);
}

std::vector<int> AddTorrentDialog::priorities() const {
    return file_list_priorities(_files);
}

// Empty when the user cleared the field; the caller has to supply a folder then.
std::string AddTorrentDialog::save_path() const {
    return _folder->text().trimmed().toStdString();
}

bool AddTorrentDialog::start_after() const {
    return _start->isChecked();
}

}  // namespace talvoro
