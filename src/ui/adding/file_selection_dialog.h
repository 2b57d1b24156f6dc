#pragma once

#include <QDialog>
#include <vector>

#include "engine/records.h"

class QListWidget;

namespace talvoro {

// Chooses which of a torrent's files are fetched. Every file starts ticked, whatever was
// chosen before; OK and Cancel take the parent window's translated texts.
class FileSelectionDialog : public QDialog {
    Q_OBJECT
public:
    FileSelectionDialog(const std::vector<FileEntry>& files, const QString& title,
                        QWidget* parent = nullptr);

    std::vector<int> priorities() const;
    QListWidget* file_list() const { return _files; }

private:
    QListWidget* _files = nullptr;
};

}  // namespace talvoro
