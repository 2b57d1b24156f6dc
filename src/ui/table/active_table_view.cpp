/*
 * Keeps apart what Qt has selected and what the user has chosen, and lets only chosen rows out.
 * Clicks, keys, a right click and the by-user methods raise the _user_selected flag; a rebuilt
 * table or an explicit clear drops it. selected_rows reads the selection through that flag, and
 * selected_hashes turns the rows into info hashes, which, unlike row numbers, still name the same
 * torrent after a rebuild.
 */
#include "ui/table/active_table_view.h"

#include <QItemSelectionModel>
#include <algorithm>
#include <utility>

#include "ui/shell/theme.h"
#include "ui/table/torrent_table.h"

namespace talvoro {

ActiveTableView::ActiveTableView(Config& config, const std::string& theme, QWidget* parent)
    : QTableView(parent), _model(new TorrentTableModel(config, this)) {
    setObjectName("active_table");
    _model->set_theme(theme);
    // Has to run before the connections below, because a view has no selection model until it gets
    // a model. A later setModel() would create a new one and leave the selectionChanged connection
    // on the old.
    setup_active_table(this, _model, theme, config);
    // The delegate reads selection and missing state at paint time.
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, viewport(),
            qOverload<>(&QWidget::update));
    connect(this, &QTableView::clicked, this, [this] { _user_selected = true; });
    connect(this, &QWidget::customContextMenuRequested, this, &ActiveTableView::_on_context_menu);
}

void ActiveTableView::show_pass(const TablePass& pass) {
    if (_model->apply_pass(pass))
        _user_selected = false;
}

std::vector<int> ActiveTableView::selected_rows() const {
    std::vector<int> rows;
    if (!_user_selected || !selectionModel())
        return rows;
    for (const QModelIndex& index : selectionModel()->selectedIndexes())
        rows.push_back(index.row());
    // A selected row gives one index per visible column, so its number repeats: 3, 3, 1, 1 is
    // sorted to 1, 1, 3, 3 and then cut to 1, 3. unique drops only neighbours, so the sort must
    // come first.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

std::string ActiveTableView::hash_at_row(int row) const {
    if (row < 0 || row >= _model->rowCount())
        return {};
    return _model
        ->data(_model->index(row, TorrentTableModel::Name), TorrentTableModel::InfoHashRole)
        .toString()
        .toStdString();
}

std::vector<std::string> ActiveTableView::selected_hashes() const {
    std::vector<std::string> hashes;
    for (int row : selected_rows()) {
        std::string hash = hash_at_row(row);
        if (!hash.empty())
            hashes.push_back(std::move(hash));
    }
    return hashes;
}

void ActiveTableView::clear_user_selection() {
    clearSelection();
    _user_selected = false;
    viewport()->update();
}

void ActiveTableView::select_all_by_user() {
    if (_model->rowCount() == 0)
        return;
    selectAll();
    _user_selected = true;
    viewport()->update();
}

void ActiveTableView::select_by_user(const std::string& info_hash) {
    const int row = _model->row_of(info_hash);
    if (row < 0)
        return;
    selectionModel()->select(_model->index(row, 0),
                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(_model->index(row, 0));
    setFocus();  // the table's keys act on it
    _user_selected = true;
    viewport()->update();
}

void ActiveTableView::keyPressEvent(QKeyEvent* event) {
    // Rows the user moves to with the keys are chosen as clicked ones are, already while
    // the selection changes, so the details follow.
    const bool before = std::exchange(_user_selected, true);
    // A copy, since the comparison after the key needs the earlier state. With row 2 selected, a
    // key that moves to row 3 leaves the flag set, while one that changes nothing puts the former
    // flag back.
    const QItemSelection kept = selectionModel()->selection();
    QTableView::keyPressEvent(event);
    if (selectionModel()->selection() == kept)
        _user_selected = before;
}

void ActiveTableView::showEvent(QShowEvent* event) {
    QTableView::showEvent(event);
    setFocus();
}

bool ActiveTableView::contains_global(const QPoint& global_pos) const {
    return viewport()->rect().contains(viewport()->mapFromGlobal(global_pos));
}

void ActiveTableView::apply_theme(const std::string& theme) {
    setStyleSheet(table_style(theme));
    _model->set_theme(theme);
    if (auto* delegate = qobject_cast<TorrentTableDelegate*>(itemDelegate()))
        delegate->repolish();
    viewport()->update();
}

void ActiveTableView::_on_context_menu(const QPoint& pos) {
    const int row = rowAt(pos.y());
    if (row < 0)
        return;
    selectionModel()->select(_model->index(row, 0),
                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Set before the signal goes out, so that a slot asking selected_hashes() already gets this
    // row.
    _user_selected = true;
    viewport()->update();
    const std::string hash = hash_at_row(row);
    if (!hash.empty())
        emit row_menu_requested(hash);
}

}  // namespace talvoro
