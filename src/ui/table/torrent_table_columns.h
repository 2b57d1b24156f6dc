#pragma once

#include <QObject>
#include <QPoint>

#include "client/table_columns.h"

class QHeaderView;
class QMenu;
class QTableView;
class QTimer;

namespace talvoro {

class Config;
class TorrentTableModel;

// The active table's columns as the user arranges them: the name takes the free width, the
// others fit their content and give way as the window narrows; dragged widths, moved and
// hidden columns and the header-click sort are kept in ui.table_columns.
class TorrentTableColumns : public QObject {
    Q_OBJECT
public:
    TorrentTableColumns(QTableView* table, TorrentTableModel* model, Config& config);
    ~TorrentTableColumns() override;

    // Re-sizes the columns the user did not size to the table's current width.
    void fit();
    // The header's right-click menu: one check box per column but the name, and a reset.
    void fill_menu(QMenu& menu);
    void set_hidden(int column, bool hidden);
    // Back to the default order, widths, visible columns and sort.
    void reset();
    // Writes a pending change to the configuration file now.
    void save_now();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _apply_layout();
    void _show_menu(const QPoint& pos);
    void _on_section_clicked(int column);
    void _on_section_resized(int column, int old_size, int new_size);
    void _on_section_moved();
    void _show_sort_indicator();
    // The row the user works on stays on screen when a sort moves it.
    void _keep_selection_in_view();
    int _header_width(int column) const;
    // Its header and its widest content.
    int _natural_width(int column) const;
    void _schedule_save();

    QTableView* _table;
    QHeaderView* _header;
    TorrentTableModel* _model;
    Config& _config;
    ColumnLayout _layout;
    QTimer* _save_timer;
    bool _fitting = false;
};

}  // namespace talvoro
