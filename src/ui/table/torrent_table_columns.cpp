/*
 * Keeps a table's header and a stored ColumnLayout in step: header signals write the user's
 * widths, order and sort into _layout, and _apply_layout plays _layout back onto the header.
 * Widths come from fit(), which measures header and cell texts and runs again whenever the
 * viewport, the header texts, the sort or the shown columns change. _fitting is raised while the
 * code itself moves or resizes sections, so that those signals are not taken for the user's.
 * Changes reach the config file through one restarting timer, or in the destructor if it is still
 * running.
 */
#include "ui/table/torrent_table_columns.h"

#include <QAction>
#include <QEvent>
#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "i18n/i18n.h"
#include "ui/table/torrent_table.h"

namespace talvoro {

namespace {

// Cell padding of the table sheets (10 left and right) and of the header sections (6),
// plus a little air so a full-width text is not cut by rounding.
constexpr int kCellPadding = 22;
constexpr int kHeaderPadding = 16;
// Added in _header_width to the sorted column alone, so its text keeps its room beside the arrow.
constexpr int kSortArrowRoom = 18;
// A bar still reads at this width ("100%" and its margins); it gives way first.
constexpr int kProgressNatural = 72;
constexpr int kNameFloorMin = 160;
// Before the name goes below its floor, the others give up to a third of their width, their
// cell texts cut (the widest texts they are sized for are rarely shown) but not their
// header; the bar is already as narrow as it reads.
int least_width(int column, int natural, int header) {
    if (column == static_cast<int>(TableColumn::progress))
        return natural;
    // With natural 120 and header 70 the column may shrink to 80; with natural 90 and header 80
    // two thirds would be 60, so the header's 80 holds.
    return std::max(header, natural * 2 / 3);
}
// Counted from the last change, so a drag that emits many resize signals ends in one write.
constexpr int kSaveDelayMs = 600;

}  // namespace

TorrentTableColumns::TorrentTableColumns(QTableView* table, TorrentTableModel* model,
                                         Config& config)
    : QObject(table),
      _table(table),
      _header(table->horizontalHeader()),
      _model(model),
      _config(config),
      _layout(load_column_layout(config)),
      _save_timer(new QTimer(this)) {
    _save_timer->setSingleShot(true);
    _save_timer->setInterval(kSaveDelayMs);
    connect(_save_timer, &QTimer::timeout, this, &TorrentTableColumns::save_now);

    _header->setStretchLastSection(false);
    _header->setSectionsMovable(true);
    _header->setSectionsClickable(true);
    _header->setHighlightSections(false);
    _header->setTextElideMode(Qt::ElideRight);
    _header->setContextMenuPolicy(Qt::CustomContextMenu);
    _table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Runs before the header's signals are connected below, so restoring the stored layout does
    // not schedule a save.
    _apply_layout();

    connect(_header, &QHeaderView::sectionClicked, this, &TorrentTableColumns::_on_section_clicked);
    connect(_header, &QHeaderView::sectionResized, this, &TorrentTableColumns::_on_section_resized);
    connect(_header, &QHeaderView::sectionMoved, this, &TorrentTableColumns::_on_section_moved);
    connect(_header, &QWidget::customContextMenuRequested, this, &TorrentTableColumns::_show_menu);
    // New header texts (a language switch) need new natural widths.
    connect(_model, &QAbstractItemModel::headerDataChanged, this, &TorrentTableColumns::fit);
    // The columns share the viewport's width, which also changes when a vertical scroll bar comes
    // or goes, so the viewport is watched and not the table.
    _table->viewport()->installEventFilter(this);
}

// A running timer means a change not yet written. save_now uses the timer, the config and the
// layout but not the table, which as the parent may already be partly destroyed; the config must
// still be alive.
TorrentTableColumns::~TorrentTableColumns() {
    if (_save_timer->isActive())
        save_now();
}

void TorrentTableColumns::_apply_layout() {
    _fitting = true;
    // Positions are settled from left to right, and a move shifts just the sections between its
    // two ends, so those already placed stay put. For the order 0, 2, 1, column 2 moves from
    // position 2 to 1 and column 1 slides to 2.
    for (int visual = 0; visual < kTableColumnCount; ++visual) {
        const int column = _layout.order[static_cast<size_t>(visual)];
        const int from = _header->visualIndex(column);
        if (from != visual)
            _header->moveSection(from, visual);
    }
    for (int c = 0; c < kTableColumnCount; ++c) {
        _header->setSectionResizeMode(c, c == static_cast<int>(TableColumn::name)
                                             ? QHeaderView::Stretch
                                             : QHeaderView::Interactive);
        _header->setSectionHidden(c, _layout.hidden[static_cast<size_t>(c)]);
    }
    _fitting = false;
    _model->set_sort(_layout.sort);
    _show_sort_indicator();
    fit();
}

int TorrentTableColumns::_header_width(int column) const {
    QFont header_font = _header->font();
    header_font.setWeight(QFont::DemiBold);
    const QFontMetrics header_metrics(header_font);
    int width = header_metrics.horizontalAdvance(
                    _model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString()) +
                kHeaderPadding;
    // This makes the width depend on the sort, which is why a header click has to call fit().
    if (_layout.sort.column == column)
        width += kSortArrowRoom;
    return width;
}

int TorrentTableColumns::_natural_width(int column) const {
    int width = _header_width(column);
    if (column == static_cast<int>(TableColumn::progress))
        return std::max(width, kProgressNatural);
    const QFontMetrics cell_metrics(_table->font());
    // The widest sample decides unless the header is wider: a header of 60 and a widest text of 90
    // give 90 + 22 = 112.
    for (const QString& sample : _model->content_samples(column))
        width = std::max(width, cell_metrics.horizontalAdvance(sample) + kCellPadding);
    return width;
}

void TorrentTableColumns::fit() {
    const int available = _table->viewport()->width();
    // Without a width there is nothing to share out, so the sections keep their sizes until a
    // later resize event.
    if (available <= 0)
        return;
    std::vector<int> shown;
    std::vector<ColumnNeed> needs;
    // Starts at 1 because column 0, the name, stretches over whatever the others leave.
    for (int c = 1; c < kTableColumnCount; ++c) {
        if (_header->isSectionHidden(c))
            continue;
        // shown and needs grow together, so widths[i] below belongs to the column shown[i].
        shown.push_back(c);
        const int natural = _natural_width(c);
        needs.push_back({natural, table_column_info(c).reference_width,
                         _layout.widths[static_cast<size_t>(c)],
                         least_width(c, natural, _header_width(c))});
    }
    // A viewport of 1000 keeps 250 for the name; one of 500 would give 125, so the floor of 160
    // applies.
    const int name_floor = std::max(kNameFloorMin, available / 4);
    const std::vector<int> widths = fit_column_widths(available, needs, name_floor);
    _fitting = true;
    for (size_t i = 0; i < shown.size(); ++i)
        if (_header->sectionSize(shown[i]) != widths[i])
            _header->resizeSection(shown[i], widths[i]);
    _fitting = false;
}

// The base class returns false, so the viewport still handles its own resize after the fit.
bool TorrentTableColumns::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _table->viewport() && event->type() == QEvent::Resize)
        fit();
    return QObject::eventFilter(watched, event);
}

void TorrentTableColumns::_on_section_clicked(int column) {
    _layout.sort.click(column);
    _model->set_sort(_layout.sort);
    _show_sort_indicator();
    fit();  // the sorted header makes room for its arrow
    _keep_selection_in_view();
    _schedule_save();
}

void TorrentTableColumns::_keep_selection_in_view() {
    const QItemSelectionModel* selection = _table->selectionModel();
    const QModelIndex current = _table->currentIndex();
    // The current row can lie outside the selection, so it is followed only when it is selected
    // too.
    if (current.isValid() && selection->isRowSelected(current.row(), current.parent())) {
        _table->scrollTo(current);
        return;
    }
    const QModelIndexList rows = selection->selectedRows();
    // Model indexes compare by row first, so the smallest is the topmost selected row;
    // selectedRows() promises no order.
    if (!rows.isEmpty())
        _table->scrollTo(*std::min_element(rows.begin(), rows.end()));
}

void TorrentTableColumns::_show_sort_indicator() {
    _header->setSortIndicatorShown(_layout.sort.active());
    if (_layout.sort.active())
        _header->setSortIndicator(_layout.sort.column, _layout.sort.descending
                                                           ? Qt::DescendingOrder
                                                           : Qt::AscendingOrder);
}

void TorrentTableColumns::_on_section_resized(int column, int, int new_size) {
    // The name's size is a result of stretching, and a hidden section reports size 0; neither is a
    // width to remember.
    if (_fitting || column == static_cast<int>(TableColumn::name) || new_size <= 0 ||
        _header->isSectionHidden(column))
        return;
    _layout.widths[static_cast<size_t>(column)] = new_size;
    _schedule_save();
}

void TorrentTableColumns::_on_section_moved() {
    if (_fitting)
        return;
    // One move shifts every section in between, so the whole order is read again.
    for (int visual = 0; visual < kTableColumnCount; ++visual)
        _layout.order[static_cast<size_t>(visual)] = _header->logicalIndex(visual);
    _schedule_save();
}

void TorrentTableColumns::set_hidden(int column, bool hidden) {
    // Refuses the name column, which must stay visible, and indexes outside the layout's arrays.
    if (column <= 0 || column >= kTableColumnCount)
        return;
    _layout.hidden[static_cast<size_t>(column)] = hidden;
    // Showing a section again resizes it; that is no width the user chose.
    _fitting = true;
    _header->setSectionHidden(column, hidden);
    _fitting = false;
    fit();
    _schedule_save();
}

void TorrentTableColumns::reset() {
    _layout = default_column_layout();
    _apply_layout();
    _schedule_save();
}

void TorrentTableColumns::fill_menu(QMenu& menu) {
    const Translator tr(_config);
    for (int c = 1; c < kTableColumnCount; ++c) {
        QAction* action =
            menu.addAction(_model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
        action->setCheckable(true);
        // Ticked before toggled is connected, so building the menu does not itself call
        // set_hidden.
        action->setChecked(!_header->isSectionHidden(c));
        connect(action, &QAction::toggled, this, [this, c](bool on) { set_hidden(c, !on); });
    }
    menu.addSeparator();
    connect(menu.addAction(QString::fromStdString(tr("table_columns_reset"))), &QAction::triggered,
            this, &TorrentTableColumns::reset);
}

void TorrentTableColumns::_show_menu(const QPoint& pos) {
    QMenu menu(_header);
    fill_menu(menu);
    menu.exec(_header->viewport()->mapToGlobal(pos));
}

void TorrentTableColumns::_schedule_save() {
    // Starting a running timer begins its interval again.
    _save_timer->start();
}

void TorrentTableColumns::save_now() {
    _save_timer->stop();
    try {
        // Held over both calls, so other holders of this mutex cannot change the config between
        // storing the layout and writing the file.
        std::lock_guard guard(config_mutex());
        store_column_layout(_config, _layout);
        save_config(_config);
    } catch (const std::exception& e) {
        // Caught here because save_now also runs in the destructor, where an escaping exception
        // would end the program.
        _log(std::string("Saving the table columns failed: ") + e.what());
    }
}

}  // namespace talvoro
