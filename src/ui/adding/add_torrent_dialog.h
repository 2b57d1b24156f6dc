#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace talvoro {

// Fills a list with one ticked, checkable entry "<path> (<size>)" per file, sizes in the
// interface language `lang`.
void fill_file_list(QListWidget* list, const std::vector<FileEntry>& files,
                    std::string_view lang = "en");
// 1 for every ticked entry, 0 for every cleared one, in list order.
std::vector<int> file_list_priorities(const QListWidget* list);

// Shown before a .torrent file is added: its files, the download folder and whether to
// start at once. OK and Cancel keep the toolkit's own texts.
class AddTorrentDialog : public QDialog {
    Q_OBJECT
public:
    AddTorrentDialog(const TorrentSummary& summary, const QString& save_path, const QString& title,
                     QWidget* parent = nullptr, std::string_view lang = "en");

    void set_labels(const QString& save_to_text, const QString& change_text,
                    const QString& start_text, const QString& files_count_text,
                    const QString& total_size_text);

    std::vector<int> priorities() const;
    std::string save_path() const;  // trimmed
    bool start_after() const;

    // Asks for a folder (title, starting folder); an empty answer changes nothing. The
    // default opens the toolkit's folder chooser.
    std::function<QString(const QString& title, const QString& start)> choose_folder;

    QListWidget* file_list() const { return _files; }
    QLineEdit* folder_edit() const { return _folder; }
    QCheckBox* start_box() const { return _start; }
    QLabel* info_label() const { return _info; }

private:
    void _change_folder();

    QLabel* _name = nullptr;
    QLabel* _info = nullptr;
    QListWidget* _files = nullptr;
    QLabel* _caption = nullptr;
    QLineEdit* _folder = nullptr;
    QPushButton* _change = nullptr;
    QCheckBox* _start = nullptr;
};

}  // namespace talvoro
