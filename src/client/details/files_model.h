#pragma once

#include <QAbstractItemModel>
#include <memory>
#include <vector>

#include "engine/records.h"
#include "i18n/i18n.h"

namespace talvoro {

// Priorities the panel offers; the library's 1..7 read as normal below 6, high above.
enum class FilePriority { skip = 0, normal = 4, high = 7 };
FilePriority priority_class(int priority);

// A torrent's files as a tree of folders and files, with size, progress and priority.
// The list of files is set once per torrent; their states arrive on every refresh.
class FilesModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Column { Name, Size, Progress, Priority, ColumnCount };
    // Per row: the file's index in the torrent, -1 for a folder.
    static constexpr int FileIndexRole = Qt::UserRole + 1;
    // Progress 0..1 and size in bytes for sorting and painting.
    static constexpr int ValueRole = Qt::UserRole + 2;

    explicit FilesModel(const Translator& t, QObject* parent = nullptr);
    ~FilesModel() override;

    void set_files(const std::vector<FileEntry>& files);
    void set_states(const std::vector<FileState>& states);
    void clear();
    bool has_files() const { return !_files.empty(); }

    // The whole priority list with every file under `index` (a file or a folder) set to
    // `priority`; the current list when the index is invalid.
    std::vector<int> priorities_with(const QModelIndex& index, FilePriority priority) const;
    std::vector<int> priorities() const;
    // The torrent-relative path of a file row, or of a folder row.
    std::string path_of(const QModelIndex& index) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    struct Node;
    Node* node_of(const QModelIndex& index) const;
    void collect(const Node& node, std::vector<int>& files) const;
    // Sums sizes and bytes done and merges priorities from the leaves up (-1: mixed).
    void add_up(Node& node);
    void announce_changes(const Node& folder);
    QString priority_text(const Node& node) const;

    const Translator& _t;
    std::unique_ptr<Node> _root;
    std::vector<FileEntry> _files;
    std::vector<FileState> _states;  // by file index
};

}  // namespace talvoro
