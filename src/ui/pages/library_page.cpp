/*
 * Shows the finished torrents as a table of four columns: name, save path, size and a time.
 * LibraryPage hands each snapshot to LibraryModel, either as a full rewrite of the rows or as a
 * lighter update of path and time alone. The model stores a name and size per row but a single
 * path and time for the whole table, and it formats a size only when the view asks for that cell.
 */
#include "ui/pages/library_page.h"

#include <QTableView>
#include <QVBoxLayout>

#include "client/format.h"
#include "core/config.h"
#include "ui/shell/theme.h"

namespace talvoro {

LibraryModel::LibraryModel(Translator tr, QObject* parent)
    : QAbstractTableModel(parent), _t(tr), _font(row_font()) {
    retranslate();
}

void LibraryModel::set_rows(const std::vector<TorrentStatus>& statuses, const QString& path,
                            const QDateTime& written) {
    std::vector<Row> rows;
    rows.reserve(_rows.size());
    for (const TorrentStatus& status : statuses)
        if (status.progress >= 1.0)
            rows.push_back({status.name, status.total_size});

    const int old_count = static_cast<int>(_rows.size());
    const int new_count = static_cast<int>(rows.size());
    // Grow or shrink at the end only, then report every kept cell as changed: the view keeps
    // its scroll position and no per-row structures are rebuilt.
    if (new_count < old_count) {
        // Going from 5 rows to 3 removes rows 3 to 4, as Qt takes the last index inclusively. The
        // cut happens between the begin and end calls so that rowCount() matches what the view has
        // been told.
        beginRemoveRows({}, new_count, old_count - 1);
        _rows.resize(new_count);
        endRemoveRows();
    }
    if (new_count > old_count) {
        beginInsertRows({}, old_count, new_count - 1);
        // Rows, path and time are all in place before endInsertRows(), because a view may read the
        // new cells as soon as that call signals them.
        _rows.swap(rows);
        _path = path;
        _completed = written.toString("yyyy-MM-dd HH:mm");
        endInsertRows();
    } else {
        _rows.swap(rows);
        _path = path;
        _completed = written.toString("yyyy-MM-dd HH:mm");
    }
    if (new_count > 0)
        emit dataChanged(index(0, 0), index(new_count - 1, 3), {Qt::DisplayRole});
}

void LibraryModel::set_written(const QString& path, const QDateTime& written) {
    const QString completed = written.toString("yyyy-MM-dd HH:mm");
    // The text stops at the minute, so passes at 10:15:02 and 10:15:40 with the same path compare
    // equal and cause no repaint.
    if (path == _path && completed == _completed)
        return;
    _path = path;
    _completed = completed;
    // An empty model has no valid cell to name in the signal. The range is one rectangle from path
    // to time, so the size column between them is included.
    if (!_rows.empty())
        emit dataChanged(index(0, 1), index(static_cast<int>(_rows.size()) - 1, 3),
                         {Qt::DisplayRole});
}

// Header texts are cached here and need this call after a language change, while data() looks the
// language up for each size it formats.
void LibraryModel::retranslate() {
    const char* keys[4] = {"header_name", "header_path", "header_size", "header_completed"};
    for (int i = 0; i < 4; ++i)
        _headers[i] = QString::fromStdString(_t(keys[i]));
    emit headerDataChanged(Qt::Horizontal, 0, 3);
}

int LibraryModel::rowCount(const QModelIndex& parent) const {
    // A valid parent means a cell, and cells of a flat table have no children.
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int LibraryModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 4;
}

QVariant LibraryModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(_rows.size()))
        return {};
    const Row& row = _rows[static_cast<size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                case 0:
                    return QString::fromStdString(row.name);
                case 1:
                    return _path;
                case 2:
                    return QString::fromStdString(
                        format_bytes(static_cast<double>(row.size), get_language(_t.config())));
                case 3:
                    return _completed;
            }
            return {};
        case Qt::TextAlignmentRole:
            return index.column() >= 2 ? int(Qt::AlignCenter)
                                       : int(Qt::AlignLeft | Qt::AlignVCenter);
        case Qt::FontRole:
            return _font;
    }
    return {};
}

QVariant LibraryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 4)
        return _headers[section];
    // The base class supplies the rest, such as the row numbers of the vertical header.
    return QAbstractTableModel::headerData(section, orientation, role);
}

LibraryPage::LibraryPage(Config& config, Translator tr, std::string_view theme, QWidget* parent)
    : QWidget(parent), _config(config) {
    setObjectName("library_tab");
    auto* layout = new QVBoxLayout(this);
    _model = new LibraryModel(tr, this);
    _table = new QTableView(this);
    _table->setObjectName("library_table");
    _table->setModel(_model);
    style_table(*_table, theme);
    _table->setWordWrap(false);
    layout->addWidget(_table);
}

void LibraryPage::_update_library(const std::vector<TorrentStatus>& statuses, bool rows_changed,
                                  const QDateTime& now) {
    // Read again on each pass, so a changed save path reaches the table even when the rows stay as
    // they are.
    const QString path = QString::fromStdString(_config.get_string({"save_path"}, ""));
    if (rows_changed)
        _model->set_rows(statuses, path, now);
    else
        _model->set_written(path, now);
}

void LibraryPage::apply_language() {
    _model->retranslate();
}

void LibraryPage::apply_theme(std::string_view theme) {
    _table->setStyleSheet(table_style(theme));
}

}  // namespace talvoro
