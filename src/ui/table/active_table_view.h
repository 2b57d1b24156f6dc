#pragma once

#include <QTableView>
#include <string>
#include <vector>

#include "client/torrent_table_logic.h"

namespace talvoro {

class Config;
class TorrentTableModel;

// The table of active torrents: its model, and which rows the user chose. Rows count as
// chosen only after the user clicked them or moved to them with the keys, so a selection
// the toolkit keeps on its own never becomes the target of an action.
class ActiveTableView : public QTableView {
    Q_OBJECT
public:
    ActiveTableView(Config& config, const std::string& theme, QWidget* parent = nullptr);

    TorrentTableModel& table_model() const { return *_model; }

    // Draws one refresh pass; a rebuilt table forgets the user's choice.
    void show_pass(const TablePass& pass);
    std::vector<int> selected_rows() const;  // ascending; empty unless the user chose
    std::vector<std::string> selected_hashes() const;
    std::string hash_at_row(int row) const;
    bool user_selected() const { return _user_selected; }
    void clear_user_selection();
    // Choices made for the user by a key or a command count as the user's own.
    void select_all_by_user();
    void select_by_user(const std::string& info_hash);
    bool contains_global(const QPoint& global_pos) const;
    void apply_theme(const std::string& theme);

signals:
    // A right click on a row, after that row became the only chosen one.
    void row_menu_requested(const std::string& info_hash);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    // Takes the focus whenever the rows show, so that their keys act on them.
    void showEvent(QShowEvent* event) override;

private:
    void _on_context_menu(const QPoint& pos);

    TorrentTableModel* _model;
    bool _user_selected = false;
};

}  // namespace talvoro
