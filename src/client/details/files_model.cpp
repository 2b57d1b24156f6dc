/*
 * Keeps a torrent's files as a tree of nodes under a nameless root and serves it to Qt views.
 * set_files builds the tree from the path strings inside a model reset; set_states then replaces
 * the per-file states, lets add_up recompute the folders from their leaves and announces the
 * changed columns without a reset, so the nodes stay in place between refreshes. A model index
 * carries a Node pointer, so one taken before set_files or clear must not be used afterwards.
 */
#include "client/details/files_model.h"

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <map>

#include "client/format.h"

namespace talvoro {

// 0 and below read as skip, and that includes the -1 of a mixed folder, so test for -1 before
// calling this. 1 to 5 are normal, 6 and up high.
FilePriority priority_class(int priority) {
    if (priority <= 0)
        return FilePriority::skip;
    return priority >= 6 ? FilePriority::high : FilePriority::normal;
}

// A folder owns its children; `up` and `folders` only point at nodes owned that way. Growing
// `children` moves the unique_ptrs and not the nodes, so these pointers hold until the tree is
// replaced.
struct FilesModel::Node {
    QString name;
    int file = -1;  // index into the torrent's files; -1 for a folder
    Node* up = nullptr;
    int row = 0;
    std::vector<std::unique_ptr<Node>> children;
    std::map<QString, Node*> folders;  // children that are folders, by name
    long long size = 0;
    long long done = 0;
    int priority = 4;  // -1 when the files below differ
};

FilesModel::FilesModel(const Translator& t, QObject* parent)
    : QAbstractItemModel(parent), _t(t), _root(std::make_unique<Node>()) {}

// Defaulted here because the header only declares Node, and unique_ptr needs the full type to
// delete it.
FilesModel::~FilesModel() = default;

void FilesModel::clear() {
    beginResetModel();
    _root = std::make_unique<Node>();
    _files.clear();
    _states.clear();
    endResetModel();
}

// Splits at both kinds of slash and drops empty parts, so a\b//c.txt gives the folders a and b and
// the file c.txt. The old states go too: until set_states runs, files count 0 bytes done and
// priority 4.
void FilesModel::set_files(const std::vector<FileEntry>& files) {
    beginResetModel();
    _root = std::make_unique<Node>();
    _files = files;
    _states.clear();
    static const QRegularExpression separators(R"([/\\])");
    for (const FileEntry& file : files) {
        const QStringList parts =
            QString::fromStdString(file.path).split(separators, Qt::SkipEmptyParts);
        Node* at = _root.get();
        for (int i = 0; i + 1 < parts.size(); ++i) {
            auto found = at->folders.find(parts[i]);
            if (found == at->folders.end()) {
                auto folder = std::make_unique<Node>();
                folder->name = parts[i];
                folder->up = at;
                folder->row = static_cast<int>(at->children.size());
                found = at->folders.emplace(parts[i], folder.get()).first;
                at->children.push_back(std::move(folder));
            }
            at = found->second;
        }
        auto leaf = std::make_unique<Node>();
        leaf->name = parts.isEmpty() ? QString::fromStdString(file.path) : parts.back();
        leaf->file = file.index;
        leaf->up = at;
        leaf->row = static_cast<int>(at->children.size());
        leaf->size = file.size;
        at->children.push_back(std::move(leaf));
    }
    add_up(*_root);
    endResetModel();
}

// A file missing from `states` falls back to a default FileState instead of keeping its last one;
// an index outside the file list is ignored.
void FilesModel::set_states(const std::vector<FileState>& states) {
    _states.assign(_files.size(), FileState{});
    for (const FileState& state : states) {
        if (state.index >= 0 && static_cast<size_t>(state.index) < _states.size())
            _states[static_cast<size_t>(state.index)] = state;
    }
    add_up(*_root);
    announce_changes(*_root);
}

// dataChanged covers the rows of a single parent, so each folder announces its own children and
// then recurses. Name and Size are left out because states do not change them.
void FilesModel::announce_changes(const Node& folder) {
    if (folder.children.empty())
        return;
    const QModelIndex up = &folder == _root.get()
                               ? QModelIndex()
                               : createIndex(folder.row, 0, const_cast<Node*>(&folder));
    const int last = static_cast<int>(folder.children.size()) - 1;
    emit dataChanged(index(0, Progress, up), index(last, Priority, up));
    for (const auto& child : folder.children) {
        if (child->file < 0)
            announce_changes(*child);
    }
}

void FilesModel::add_up(Node& node) {
    if (node.file >= 0) {
        const size_t i = static_cast<size_t>(node.file);
        node.done = i < _states.size() ? _states[i].downloaded : 0;
        node.priority = i < _states.size() ? _states[i].priority : 4;
        return;
    }
    // Folder totals start from 0 on each run, or repeated refreshes would pile up. Leaf sizes come
    // from set_files and are left alone.
    node.size = 0;
    node.done = 0;
    bool first = true;
    for (auto& child : node.children) {
        add_up(*child);
        node.size += child->size;
        node.done += child->done;
        // Classes are compared, not raw values: children 1 and 4 are both normal and leave the
        // folder at 1, while 4 and 7 make it -1. The test for a negative child is needed because
        // -1 would otherwise pass as skip next to a 0. Once -1, the folder stays so.
        if (first)
            node.priority = child->priority;
        else if (priority_class(node.priority) != priority_class(child->priority) ||
                 child->priority < 0)
            node.priority = -1;
        first = false;
    }
}

FilesModel::Node* FilesModel::node_of(const QModelIndex& index) const {
    return index.isValid() ? static_cast<Node*>(index.internalPointer()) : _root.get();
}

void FilesModel::collect(const Node& node, std::vector<int>& files) const {
    if (node.file >= 0)
        files.push_back(node.file);
    for (const auto& child : node.children)
        collect(*child, files);
}

std::vector<int> FilesModel::priorities() const {
    std::vector<int> out(_files.size(), 4);
    for (size_t i = 0; i < _states.size() && i < out.size(); ++i)
        out[i] = _states[i].priority;
    return out;
}

std::vector<int> FilesModel::priorities_with(const QModelIndex& index,
                                             FilePriority priority) const {
    std::vector<int> out = priorities();
    // node_of turns an invalid index into the root, which would set every file.
    if (!index.isValid())
        return out;
    std::vector<int> files;
    collect(*node_of(index), files);
    for (int file : files) {
        if (file >= 0 && static_cast<size_t>(file) < out.size())
            out[static_cast<size_t>(file)] = static_cast<int>(priority);
    }
    return out;
}

// Joins the names from the row up to the root with '/', whichever separator the torrent used. An
// invalid index gives an empty string.
std::string FilesModel::path_of(const QModelIndex& index) const {
    QStringList parts;
    for (const Node* at = node_of(index); at && at != _root.get(); at = at->up)
        parts.prepend(at->name);
    return parts.join('/').toStdString();
}

QModelIndex FilesModel::index(int row, int column, const QModelIndex& parent) const {
    const Node* up = node_of(parent);
    if (row < 0 || column < 0 || column >= ColumnCount ||
        static_cast<size_t>(row) >= up->children.size())
        return {};
    return createIndex(row, column, up->children[static_cast<size_t>(row)].get());
}

// The parent is given in column 0, the one column for which rowCount reports children. Top-level
// rows get an invalid index, which stands for the root.
QModelIndex FilesModel::parent(const QModelIndex& child) const {
    if (!child.isValid())
        return {};
    const Node* up = node_of(child)->up;
    if (!up || up == _root.get())
        return {};
    return createIndex(up->row, 0, const_cast<Node*>(up));
}

int FilesModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() && parent.column() != 0)
        return 0;
    return static_cast<int>(node_of(parent)->children.size());
}

int FilesModel::columnCount(const QModelIndex&) const {
    return ColumnCount;
}

QString FilesModel::priority_text(const Node& node) const {
    if (node.priority < 0)
        return QString::fromStdString(_t("details_priority_mixed"));
    switch (priority_class(node.priority)) {
        case FilePriority::skip:
            return QString::fromStdString(_t("details_priority_skip"));
        case FilePriority::high:
            return QString::fromStdString(_t("details_priority_high"));
        case FilePriority::normal:
            break;
    }
    return QString::fromStdString(_t("details_priority_normal"));
}

QVariant FilesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    const Node& node = *node_of(index);
    // Empty files, and folders holding nothing but empty files, count as complete; this also
    // avoids a division by zero.
    const double progress =
        node.size > 0 ? std::clamp(static_cast<double>(node.done) / node.size, 0.0, 1.0) : 1.0;
    if (role == FileIndexRole)
        return node.file;
    if (role == ValueRole) {
        switch (index.column()) {
            case Size:
                return node.size;
            case Progress:
                return progress;
            case Priority:
                return node.priority;
            default:
                return node.name;
        }
    }
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
        case Name:
            return node.name;
        case Size:
            return QString::fromStdString(
                format_bytes(static_cast<double>(node.size), get_language(_t.config())));
        case Progress:
            return QString::number(progress * 100.0, 'f', 1) + "%";
        case Priority:
            return priority_text(node);
        default:
            return {};
    }
}

QVariant FilesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // Must stay in the order of Column, which indexes it.
    static const char* const keys[] = {"header_name", "header_size", "header_progress",
                                       "details_header_priority"};
    if (section < 0 || section >= ColumnCount)
        return {};
    return QString::fromStdString(_t(keys[section]));
}

}  // namespace talvoro
