#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QFont>
#include <QStyledItemDelegate>
#include <QTableView>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/table_columns.h"
#include "client/torrent_table_logic.h"

class QProgressBar;

namespace talvoro {

class Config;

// The active torrents as a model; texts are formatted only for the cells the view paints.
class TorrentTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Name, Size, Progress, Down, Up, Peers, Eta, Uploaded, State, ColumnCount };
    // Data roles beyond Qt's own.
    enum Role {
        InfoHashRole = Qt::UserRole + 1,
        BarStateRole,
        MissingRole,
        StateTextColorRole,
        StateBackgroundRole
    };

    TorrentTableModel(const Config& config, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The rows of a pass. A rebuild resets the model, which drops the selection, and
    // returns true; otherwise the rewritten rows are reported changed and moved to the
    // column sort's order when they broke it, keeping the selection. Under a column sort a
    // rebuild that kept the same torrents counts as such a move.
    bool apply_pass(const TablePass& pass);
    // The rows in the default order, as the table update writes them; the view shows them
    // in the column sort's order.
    std::vector<RowData>& rows() { return _rows; }
    const std::vector<RowData>& rows() const { return _rows; }
    // The shown row of a torrent, or -1; under a column sort it is no index into rows().
    int row_of(const std::string& info_hash) const;
    // The row a torrent shows, or null when it has none.
    const RowData* row_data(const std::string& info_hash) const { return shown(row_of(info_hash)); }

    const ColumnSort& sort() const { return _sort; }
    // Re-orders the shown rows at once; the selection stays on the same torrents.
    void set_sort(const ColumnSort& sort);

    void set_language(const std::string& lang);
    void set_theme(const std::string& theme);
    const std::string& theme() const { return _theme; }
    // Re-reads the header texts in the current language.
    void relabel_headers();
    // The widest texts a column shows, in the current language, for sizing it.
    QStringList content_samples(int column) const;
    // Writes a state text into a row at once, ahead of the next pass (e.g. "Removed").
    // A given text colour holds until the next pass rewrites the row.
    void set_row_state(const std::string& info_hash, RowState state, QColor text_color = {});

private:
    QColor state_text_color(const RowData& r, const RowStateLook& look, bool dark) const;
    // The row shown at `row`; null while a pass has rewritten the rows and not yet applied
    // them.
    const RowData* shown(int row) const;
    void _reorder(std::vector<int> order);
    void _changed_all();
    void _changed(std::vector<size_t> rows);  // indices into _rows
    bool _same_torrents() const;
    void _map_rows();

    const Config& _config;
    std::vector<RowData> _rows;
    std::vector<int> _order;     // shown row -> index into _rows
    std::vector<int> _shown_of;  // index into _rows -> shown row
    ColumnSort _sort;
    std::unordered_map<std::string, int> _row_by_hash;
    std::unordered_map<std::string, QColor> _state_color_until_pass;
    std::string _lang;
    std::string _theme = "dark";
    QStringList _headers;
    QString _state_texts[kRowStateCount];
    QFont _font;
};

// Paints the progress column with the style sheet's look for each `state` and `selected`
// pair, through hidden progress bars that carry those properties, and gives selected rows
// white text over the selection look.
class TorrentTableDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TorrentTableDelegate(QTableView* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    // Re-polishes the hidden bars after the style sheet changed.
    void repolish();
    // The bar that paints one look, with its properties set and polished.
    QProgressBar* bar_for(const QString& state, bool selected) const;
    // A name cut by the column's width shows in full as a tool tip.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;

private:
    QTableView* _view;
    mutable std::map<std::pair<QString, bool>, QProgressBar*> _bars;
};

// The shared table look plus rows of table_row_height, the delegate, and the columns the
// user arranged (kept in ui.table_columns of `config`).
void setup_active_table(QTableView* table, TorrentTableModel* model, std::string_view theme,
                        Config& config);
// 62-pixel rows, or the compact rows ui.compact_rows asks for.
int table_row_height(const Config& config);
// Gives the rows of `table` the height the configuration asks for now.
void apply_row_height(QTableView& table, const Config& config);

}  // namespace talvoro
