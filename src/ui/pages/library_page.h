#pragma once

#include <QAbstractTableModel>
#include <QDateTime>
#include <QFont>
#include <QString>
#include <QWidget>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records.h"
#include "i18n/i18n.h"

class QTableView;

namespace talvoro {

class Config;

// The finished torrents of the latest snapshot. Texts are made only for the rows the view
// asks for, so a pass over thousands of torrents costs one copy of names and sizes.
class LibraryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit LibraryModel(Translator tr, QObject* parent = nullptr);

    // Rewrites every row: the statuses with progress >= 1.0, in their order. `path` is shown
    // in every row, `written` is the time the rows were written.
    void set_rows(const std::vector<TorrentStatus>& statuses, const QString& path,
                  const QDateTime& written);
    // The same rows, with the path and time of this pass; cells repaint only when the
    // texts changed.
    void set_written(const QString& path, const QDateTime& written);
    void retranslate();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    struct Row {
        std::string name;
        long long size;
    };
    Translator _t;
    std::vector<Row> _rows;
    QString _path;
    QString _completed;
    QString _headers[4];
    QFont _font;
};

class LibraryPage : public QWidget {
    Q_OBJECT
public:
    LibraryPage(Config& config, Translator tr, std::string_view theme, QWidget* parent = nullptr);

    // Once per refresh pass with the sorted snapshot; the rows are rewritten only when
    // `rows_changed` says that the finished torrents or their order changed.
    void _update_library(const std::vector<TorrentStatus>& statuses, bool rows_changed,
                         const QDateTime& now = QDateTime::currentDateTime());
    void apply_language();
    // Re-applies the plain table sheet after a theme change.
    void apply_theme(std::string_view theme);

    QTableView* library_table() const { return _table; }
    LibraryModel* model() const { return _model; }

private:
    Config& _config;
    LibraryModel* _model;
    QTableView* _table;
};

}  // namespace talvoro
