/*
 * Presents the torrents to a Qt table view and paints them. The table update writes the rows in
 * their default order through rows(); apply_pass() must follow, as it works out the shown order,
 * rebuilds the lookup maps and tells the view what changed. From then on data() goes from a shown
 * row through `_order` to the torrent and formats just the cell asked for. The delegate draws the
 * progress column from the value and the bar state the model gives it. setup_active_table() joins
 * the view, model, delegate, columns and row height.
 */
#include "ui/table/torrent_table.h"

#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QPainter>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QToolTip>
#include <algorithm>

#include "client/format.h"
#include "core/config.h"
#include "i18n/i18n.h"
#include "ui/shell/theme.h"
#include "ui/table/torrent_table_columns.h"

namespace talvoro {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

TorrentTableModel::TorrentTableModel(const Config& config, QObject* parent)
    : QAbstractTableModel(parent), _config(config), _lang(get_language(config)), _font(row_font()) {
    // Fills the header and state texts before a view can ask for them; with no rows yet, only the
    // header signal goes out.
    relabel_headers();
}

int TorrentTableModel::rowCount(const QModelIndex& parent) const {
    // Counts `_order`, not `_rows`, so the view keeps the row count it was last told while a pass
    // is rewriting the rows.
    return parent.isValid() ? 0 : static_cast<int>(_order.size());
}

const RowData* TorrentTableModel::shown(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= _order.size())
        return nullptr;
    const auto index = static_cast<size_t>(_order[static_cast<size_t>(row)]);
    // `_rows` may have shrunk since `_order` was made. With five rows shown and three left, shown
    // row 4 may point at index 4, which gives null, and data() then returns an empty value.
    return index < _rows.size() ? &_rows[index] : nullptr;
}

int TorrentTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

void TorrentTableModel::relabel_headers() {
    _headers.clear();
    for (int c = 0; c < ColumnCount; ++c)
        _headers << qs(t(table_column_info(c).header_key, _config));
    // State texts are kept by the numeric value of RowState, which data() uses as the index. t()
    // is given `_config` and not `_lang`, so the configuration has to carry the new language
    // before set_language() is called.
    for (int s = 0; s < kRowStateCount; ++s)
        _state_texts[s] = qs(t(row_state_look(static_cast<RowState>(s)).text_key, _config));
    emit headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
}

QStringList TorrentTableModel::content_samples(int column) const {
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    switch (column) {
        case Size:
        case Uploaded:
            // 1023.9 is the largest value with one decimal below 1024, so the text has four digits
            // before the decimal point.
            return {qs(format_bytes(1023.9 * kGiB, _lang))};
        case Down:
        case Up:
            // The first sample is 1023.9 KiB/s, the second 999.9 MiB/s; both are given because
            // unit names can differ in width.
            return {qs(format_rate(1023.9 * 1024.0, _lang)),
                    qs(format_rate(999.9 * 1024.0 * 1024.0, _lang))};
        case Peers:
            return {QStringLiteral("↑999 ↓999")};
        case Eta:
            // 99 h 59 min is 359940 seconds and 59 min 59 s is 3599, one sample with hours and one
            // without.
            return {qs(format_eta(99 * 3600 + 59 * 60, _lang)),
                    qs(format_eta(59 * 60 + 59, _lang))};
        case State: {
            QStringList texts;
            for (const QString& text : _state_texts)
                texts << text;
            return texts;
        }
    }
    // Name and Progress have no samples.
    return {};
}

void TorrentTableModel::set_language(const std::string& lang) {
    // Set first, because relabel_headers() makes the view ask for its cells again and their
    // numbers are formatted with `_lang`.
    _lang = lang;
    relabel_headers();
}

void TorrentTableModel::set_theme(const std::string& theme) {
    _theme = theme;
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
}

QVariant TorrentTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= ColumnCount)
        return {};
    if (role == Qt::DisplayRole)
        return _headers.value(section);
    if (role == Qt::TextAlignmentRole)
        return int(Qt::AlignCenter);
    return {};
}

QVariant TorrentTableModel::data(const QModelIndex& index, int role) const {
    const RowData* shown_row = index.isValid() ? shown(index.row()) : nullptr;
    if (!shown_row)
        return {};
    const RowData& r = *shown_row;
    const int column = index.column();
    const bool dark = _theme == "dark";
    const RowStateLook& look = row_state_look(r.state);
    switch (role) {
        case Qt::DisplayRole:
            switch (column) {
                case Name:
                    // The spaces set the name off from the cell's edge; the delegate trims them
                    // from the tool tip.
                    return r.name.empty() ? QString() : QStringLiteral("   ") + qs(r.name);
                case Size:
                    return qs(format_bytes(static_cast<double>(r.total_size), _lang));
                case Progress:
                    // Stays a number: the delegate reads it as the bar's value and adds the
                    // percent sign itself.
                    return r.progress_value;
                case Down:
                    return qs(format_rate(static_cast<double>(r.down), _lang));
                case Up:
                    return qs(format_rate(static_cast<double>(r.up), _lang));
                case Peers:
                    return QStringLiteral("↑%1 ↓%2").arg(r.seeds).arg(r.peers);
                case Eta:
                    return r.eta > 0 ? qs(format_eta(r.eta, _lang)) : QStringLiteral("--");
                case Uploaded:
                    return qs(format_bytes(static_cast<double>(r.uploaded), _lang));
                case State:
                    return _state_texts[static_cast<int>(r.state)];
            }
            return {};
        case Qt::TextAlignmentRole:
            return int(column == Name ? (Qt::AlignLeft | Qt::AlignVCenter) : Qt::AlignCenter);
        case Qt::FontRole:
            return _font;
        case Qt::ForegroundRole:
            if (column == State)
                return state_text_color(r, look, dark);
            return {};
        case Qt::BackgroundRole:
            // Tested before the missing tint, so the State cell keeps its own background in a
            // missing torrent's row. Progress is left out of the tint as well.
            if (column == State)
                return QColor(dark ? look.dark_background : look.light_background);
            if (r.missing && column != Progress)
                return QColor(dark ? "#3A1414" : "#FFE6E6");
            return {};
        case Qt::ToolTipRole:
            return r.error.empty() ? QVariant() : QVariant(qs(r.error));
        case InfoHashRole:
            return qs(r.info_hash);
        case BarStateRole:
            return QString::fromLatin1(r.bar_state);
        case MissingRole:
            return r.missing;
        // Answers for whichever column is asked, while the foreground role gives the colour to the
        // State column alone.
        case StateTextColorRole:
            return state_text_color(r, look, dark);
        case StateBackgroundRole:
            return QColor(dark ? look.dark_background : look.light_background);
    }
    return {};
}

QColor TorrentTableModel::state_text_color(const RowData& r, const RowStateLook& look,
                                           bool dark) const {
    // A colour given to set_row_state wins over the look of either theme. It is kept by info hash,
    // so it follows the torrent when rows move.
    if (!_state_color_until_pass.empty()) {
        auto it = _state_color_until_pass.find(r.info_hash);
        if (it != _state_color_until_pass.end())
            return it->second;
    }
    return QColor(dark ? look.dark_text : look.light_text);
}

bool TorrentTableModel::apply_pass(const TablePass& pass) {
    std::vector<size_t> repaint;
    // These rows lose their temporary colour now and need repainting even if the pass did not
    // rewrite them. They are collected as indices into `_rows`, which stay right when the shown
    // order changes below. A pass over every row repaints them anyway.
    for (const auto& [hash, color] : _state_color_until_pass)
        if (int row = row_of(hash); row >= 0 && !pass.every_row)
            repaint.push_back(static_cast<size_t>(_order[static_cast<size_t>(row)]));
    _state_color_until_pass.clear();
    if (pass.rebuilt) {
        std::vector<int> order = display_order(_rows, _sort);
        // Under a column sort the default order is not what the user sees: a pass that only
        // moved the same torrents in it keeps the selection like any other re-sort.
        if (!(_sort.active() && _same_torrents())) {
            // The order and the maps change inside the reset, so whoever reacts to its end already
            // finds row_of() up to date.
            beginResetModel();
            _order = std::move(order);
            _map_rows();
            endResetModel();
            return true;
        }
        _reorder(std::move(order));
        // Moving the rows does not report new cell values, so these are announced separately.
        _changed_all();
        return false;
    }
    if (pass.every_row) {
        const std::vector<int> order = display_order(_rows, _sort);
        // An unchanged order skips the layout change, which would make the view lay its rows out
        // again for nothing.
        if (order != _order)
            _reorder(order);
        _changed_all();
        return false;
    }
    // The full sort runs only when the rewritten rows no longer fit where they are shown. The
    // check needs `_order` and `_shown_of` as the last _map_rows() left them.
    if (!pass.rewritten.empty() &&
        !display_order_holds(_rows, _order, _shown_of, _sort, pass.rewritten))
        _reorder(display_order(_rows, _sort));
    repaint.insert(repaint.end(), pass.rewritten.begin(), pass.rewritten.end());
    // Has to come after _reorder(), because it turns indices into shown rows through the rebuilt
    // `_shown_of`.
    _changed(std::move(repaint));
    return false;
}

void TorrentTableModel::_changed_all() {
    if (rowCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
}

void TorrentTableModel::_changed(std::vector<size_t> rows) {
    std::vector<int> shown;
    shown.reserve(rows.size());
    for (size_t i : rows)
        if (i < _shown_of.size())
            shown.push_back(_shown_of[i]);
    std::sort(shown.begin(), shown.end());
    // A row that both lost its colour and was rewritten is listed twice. Shown rows 7, 2, 3, 2
    // become 2, 3, 7 and go out as the ranges 2 to 3 and 7.
    shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
    // Neighbouring rows go out as one range.
    for (size_t first = 0; first < shown.size();) {
        size_t last = first;
        while (last + 1 < shown.size() && shown[last + 1] == shown[last] + 1)
            ++last;
        emit dataChanged(index(shown[first], 0), index(shown[last], ColumnCount - 1));
        first = last + 1;
    }
}

// Compares the new rows with the map of the last applied pass, so it must run before _map_rows().
// With each hash present once, equal sizes and no unknown hash mean the same set: A, B against B,
// A is true, A, C against A, B is false.
bool TorrentTableModel::_same_torrents() const {
    if (_row_by_hash.size() != _rows.size())
        return false;
    return std::all_of(_rows.begin(), _rows.end(),
                       [&](const RowData& row) { return _row_by_hash.count(row.info_hash) > 0; });
}

void TorrentTableModel::set_sort(const ColumnSort& sort) {
    if (sort == _sort)
        return;
    _sort = sort;
    std::vector<int> order = display_order(_rows, _sort);
    if (order != _order)
        _reorder(std::move(order));
}

// Moves the shown rows without losing the selection, by pointing each persistent index at its
// torrent's new row. The new order needs as many rows as the old one: a layout change cannot
// announce added or removed rows, and index() still checks against the old `_order` when the new
// positions are made.
void TorrentTableModel::_reorder(std::vector<int> order) {
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Rows are matched by torrent, not by position: a pass may have rewritten them in
    // another default order.
    std::vector<const std::string*> hash_at(_row_by_hash.size());
    // Points at the map's own keys, so `_row_by_hash` must stay as it is until the persistent
    // indexes are converted.
    for (const auto& [hash, row] : _row_by_hash)
        hash_at[static_cast<size_t>(row)] = &hash;
    std::unordered_map<std::string, int> shown_at;
    shown_at.reserve(order.size());
    for (size_t row = 0; row < order.size(); ++row)
        shown_at[_rows[static_cast<size_t>(order[row])].info_hash] = static_cast<int>(row);
    // Read after the signal above, since a selection model turns its ranges into persistent
    // indexes in response to it.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& old : before) {
        const auto row = static_cast<size_t>(old.row());
        auto it = row < hash_at.size() ? shown_at.find(*hash_at[row]) : shown_at.end();
        // If a selected torrent moves from row 4 to row 1, its index becomes row 1 in the same
        // column. A torrent no longer there gets an invalid index, which drops it from the
        // selection.
        after << (it == shown_at.end() ? QModelIndex() : index(it->second, old.column()));
    }
    _order = std::move(order);
    changePersistentIndexList(before, after);
    // Clears the keys `hash_at` points to, so it comes last, yet before layoutChanged lets the
    // view ask again.
    _map_rows();
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// Builds both reverse lookups from `_order`. With `_order` 2, 0, 1, `_shown_of` becomes 1, 2, 0:
// the torrent at index 0 is shown in row 1. It has to follow each change of `_order`.
void TorrentTableModel::_map_rows() {
    _row_by_hash.clear();
    _row_by_hash.reserve(_order.size());
    _shown_of.assign(_rows.size(), 0);
    for (size_t row = 0; row < _order.size(); ++row) {
        const auto index = static_cast<size_t>(_order[row]);
        _row_by_hash[_rows[index].info_hash] = static_cast<int>(row);
        _shown_of[index] = static_cast<int>(row);
    }
}

int TorrentTableModel::row_of(const std::string& info_hash) const {
    auto it = _row_by_hash.find(info_hash);
    return it == _row_by_hash.end() ? -1 : it->second;
}

void TorrentTableModel::set_row_state(const std::string& info_hash, RowState state,
                                      QColor text_color) {
    int row = row_of(info_hash);
    if (row < 0)
        return;
    // `_order` is used here without the bounds check of shown(), so call this only while the rows
    // match the last applied pass. The row is not re-sorted, even under a sort by state.
    _rows[static_cast<size_t>(_order[static_cast<size_t>(row)])].state = state;
    if (text_color.isValid())
        _state_color_until_pass[info_hash] = text_color;
    else
        _state_color_until_pass.erase(info_hash);
    emit dataChanged(index(row, State), index(row, State));
}

TorrentTableDelegate::TorrentTableDelegate(QTableView* view)
    : QStyledItemDelegate(view), _view(view) {}

QProgressBar* TorrentTableDelegate::bar_for(const QString& state, bool selected) const {
    // The lookup inserts a null pointer for a new pair, so each bar is made once and reused. Three
    // states give at most six bars, which the view owns as their parent.
    auto& bar = _bars[{state, selected}];
    if (!bar) {
        bar = new QProgressBar(_view);
        bar->hide();
        bar->setRange(0, 100);
        bar->setMinimumHeight(12);
        bar->setTextVisible(true);
        bar->setProperty("state", state);
        bar->setProperty("selected", selected);
        // Comes after the properties, because the style sheet's selectors match on them when the
        // bar is polished.
        bar->ensurePolished();
    }
    return bar;
}

void TorrentTableDelegate::repolish() {
    for (auto& [key, bar] : _bars) {
        // A polished widget keeps its old look until it is unpolished and polished again.
        bar->style()->unpolish(bar);
        bar->style()->polish(bar);
    }
}

bool TorrentTableDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                     const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip || index.column() != TorrentTableModel::Name)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    QStyleOptionViewItem opt = option;
    // Gives the same text and font the cell is painted with. A name 300 pixels wide in a text area
    // of 220 gets a tip.
    initStyleOption(&opt, index);
    const QRect text_rect = view->style()->subElementRect(QStyle::SE_ItemViewItemText, &opt, view);
    if (opt.fontMetrics.horizontalAdvance(opt.text) > text_rect.width()) {
        QToolTip::showText(event->globalPos(), opt.text.trimmed(), view->viewport(),
                           view->visualRect(index));
    } else {
        QToolTip::hideText();
    }
    // The name column's event ends here, so the model's error tool tip shows only over the other
    // columns.
    return true;
}

void TorrentTableDelegate::initStyleOption(QStyleOptionViewItem* option,
                                           const QModelIndex& index) const {
    // Goes first: it fills the option from the model, and the changes below have to override those
    // colours.
    QStyledItemDelegate::initStyleOption(option, index);
    option->textElideMode = Qt::ElideRight;
    option->features &= ~QStyleOptionViewItem::WrapText;
    option->state &= ~QStyle::State_HasFocus;
    if (option->state & QStyle::State_Selected) {
        // The selection look shows through; every cell's text turns white.
        option->backgroundBrush = Qt::NoBrush;
        const QColor white(0xFF, 0xFF, 0xFF);
        option->palette.setColor(QPalette::Text, white);
        option->palette.setColor(QPalette::HighlightedText, white);
    }
}

void TorrentTableDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    if (index.column() != TorrentTableModel::Progress) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const bool selected = option.state & QStyle::State_Selected;
    // Background first (selection look), then the bar in its own look.
    QStyleOptionViewItem background = option;
    initStyleOption(&background, index);
    // Otherwise the progress number would be drawn as plain text beneath the bar.
    background.text.clear();
    QStyle* style = _view->style();
    style->drawControl(QStyle::CE_ItemViewItem, &background, painter, _view);

    QProgressBar* bar = bar_for(index.data(TorrentTableModel::BarStateRole).toString(), selected);
    const int value = index.data(Qt::DisplayRole).toInt();
    QRect area = option.rect.adjusted(6, 6, -6, -6);
    // The inner std::max keeps the upper bound from falling below 12, which std::clamp does not
    // allow. In a cell 62 high the area is 50; a bar wanting 20 gets 20 and starts 15 below the
    // area's top.
    const int height = std::clamp(bar->sizeHint().height(), 12, std::max(12, area.height()));
    QRect rect(area.left(), area.top() + (area.height() - height) / 2, area.width(), height);
    if (bar->size() != rect.size())
        bar->resize(rect.size());
    bar->setValue(value);

    QStyleOptionProgressBar opt;
    opt.initFrom(bar);
    // initFrom() has set the hidden bar's own rectangle, so the cell's must be written after it.
    opt.rect = rect;
    opt.minimum = 0;
    opt.maximum = 100;
    opt.progress = value;
    opt.textVisible = true;
    opt.text = QStringLiteral("%1%").arg(value);
    opt.textAlignment = Qt::AlignCenter;
    opt.state |= QStyle::State_Horizontal;
    painter->save();
    bar->style()->drawControl(QStyle::CE_ProgressBar, &opt, painter, bar);
    painter->restore();
}

void setup_active_table(QTableView* table, TorrentTableModel* model, std::string_view theme,
                        Config& config) {
    table->setModel(model);
    // The view does not take ownership of a delegate; passing it as the parent has it deleted with
    // the table.
    table->setItemDelegate(new TorrentTableDelegate(table));
    style_table(*table, theme);
    // The row keys are the table's own, so it takes the focus; the delegate paints no
    // focus frame.
    table->setFocusPolicy(Qt::StrongFocus);
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideRight);
    // Needs the model set above, as the header has no sections before that.
    new TorrentTableColumns(table, model, config);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    apply_row_height(*table, config);
    // Right clicks come out as the customContextMenuRequested signal, for the owner of the table
    // to answer.
    table->setContextMenuPolicy(Qt::CustomContextMenu);
}

int table_row_height(const Config& config) {
    return config.get_bool({"ui", "compact_rows"}, false) ? 34 : 62;
}

void apply_row_height(QTableView& table, const Config& config) {
    const int height = table_row_height(config);
    QHeaderView* rows = table.verticalHeader();
    // Lowers an old minimum before the new default is set. Going from 62 to 34, the minimum drops
    // to 34 first; going from 34 to 62 it stays 34 here and rises to 62 in the last step.
    rows->setMinimumSectionSize(std::min(height, rows->minimumSectionSize()));
    rows->setDefaultSectionSize(height);
    rows->setMinimumSectionSize(height);
}

}  // namespace talvoro
