/*
 * Turns the user's commands on torrent rows into calls on the client. A command arrives either as
 * a method that works on the table's selection, or as a text key with one info hash, which run()
 * leads to the matching action. Removals, and stopping a selection, also write the new state
 * straight into the table model, so the row changes before the next table pass. Boxes get
 * `_window` as their parent, while the row menu and the file choice are shown through `_outlets`.
 */
#include "ui/table/torrent_commands.h"

#include <QAction>
#include <QColor>
#include <QDialog>
#include <QMenu>
#include <algorithm>

#include "client/client.h"
#include "client/details/torrent_controls.h"
#include "client/existing_data.h"
#include "client/torrent_actions.h"
#include "client/user_choices.h"
#include "ui/details/details_actions.h"
#include "ui/details/details_panel.h"
#include "ui/table/active_table_view.h"
#include "ui/table/removal_question.h"
#include "ui/table/torrent_action_dialogs.h"
#include "ui/table/torrent_context_menu.h"
#include "ui/table/torrent_table.h"
#include "ui/window_outlets.h"

namespace talvoro {

TorrentCommands::TorrentCommands(Client& client, ActiveTableView& table, DetailsPanel& details,
                                 WindowOutlets& outlets, const Translator& tr, QWidget* window)
    : _client(client),
      _table(table),
      _details(details),
      _outlets(outlets),
      _t(tr),
      _window(window) {}

std::vector<std::string> TorrentCommands::selected_hashes() const {
    return _table.selected_hashes();
}

void TorrentCommands::resume_selected() {
    // The selection is read once, before the first start, and the loop works on that copy.
    for (const std::string& hash : selected_hashes())
        _client.actions().start(hash);
}

void TorrentCommands::pause_selected() {
    for (const std::string& hash : selected_hashes())
        _client.actions().pause(hash);
}

void TorrentCommands::stop_selected() {
    const std::vector<std::string> hashes = selected_hashes();
    for (auto it = hashes.rbegin(); it != hashes.rend(); ++it) {
        _client.actions().stop(*it);
        // Written after stop() returns, so a stop that throws leaves the row's state as it was.
        // The grey text lasts until the next pass is applied.
        _table.table_model().set_row_state(*it, RowState::stopped, QColor("#9AA0B6"));
    }
}

void TorrentCommands::remove_selected() {
    const std::vector<std::string> hashes = selected_hashes();
    for (auto it = hashes.rbegin(); it != hashes.rend(); ++it) {
        // Goes ahead without a question, unlike the removal with files.
        _client.actions().remove(*it, _client.now());
        _mark_removed(*it);
    }
}

void TorrentCommands::remove_selected_with_files() {
    const std::vector<std::string> hashes = selected_hashes();
    for (auto it = hashes.rbegin(); it != hashes.rend(); ++it)
        _remove_with_files(*it);
}

void TorrentCommands::pause_or_resume_selected() {
    const std::vector<std::string> hashes = selected_hashes();
    const UserChoices& choices = _client.choices();
    // A torrent that is not held counts as running. With two held and one running, all three are
    // paused; once all three are held, the next call resumes them. An empty selection gives false
    // here and then resumes nothing.
    const bool any_runs = std::any_of(hashes.begin(), hashes.end(),
                                      [&](const std::string& hash) { return !choices.held(hash); });
    if (any_runs)
        pause_selected();
    else
        resume_selected();
}

void TorrentCommands::recheck_selected() {
    for (const std::string& hash : selected_hashes())
        run_details_action(_window, _t, [&] { _client.controls().force_recheck(hash); });
}

void TorrentCommands::_remove_with_files(const std::string& info_hash) {
    // The name and folder are looked up before anything is removed. A torrent without a row is
    // asked about with an empty name, and a false answer leaves both the client and the row
    // untouched.
    if (!confirm_remove_with_files(_window, _t, display_name_of(info_hash),
                                   _client.existing()._torrent_base_folder(info_hash)))
        return;
    _client.actions().remove_with_files(info_hash, _client.now());
    _mark_removed(info_hash);
}

void TorrentCommands::_mark_removed(const std::string& info_hash) {
    // The row stays in the model; only its state and text colour change here. A hash without a row
    // is ignored by set_row_state.
    _table.table_model().set_row_state(info_hash, RowState::removed, QColor("#FF5C5C"));
}

void TorrentCommands::open_file_selection() {
    const std::vector<std::string> hashes = selected_hashes();
    if (hashes.empty())
        return;
    // The qualifier is needed: inside the class the plain name finds this method, which hides the
    // free function. With several torrents selected, the first one is used.
    talvoro::open_file_selection(_client.core(), hashes.front(), _window, _t,
                                 [this](QDialog& dialog) { return _outlets.run_dialog(dialog); });
}

void TorrentCommands::open_selected_folder() {
    const std::vector<std::string> hashes = selected_hashes();
    if (!hashes.empty())
        _open_torrent_folder(hashes.front());
}

std::string TorrentCommands::display_name_of(const std::string& info_hash) const {
    const RowData* row = _table.table_model().row_data(info_hash);
    return row ? row->name : std::string();
}

void TorrentCommands::_open_torrent_file(const std::string& info_hash) {
    show_open_result(_client.actions()._open_torrent_file(info_hash), _window, _t);
}

void TorrentCommands::_open_torrent_folder(const std::string& info_hash) {
    show_open_result(_client.actions()._open_torrent_folder(info_hash), _window, _t);
}

void TorrentCommands::show_row_menu(const std::string& info_hash) {
    QMenu menu(_window);
    // The hold is read as the menu is built, so the enabled entries reflect that moment.
    fill_torrent_menu(menu, _t, _client.choices().hold(info_hash));
    add_details_menu_entries(menu, _t, _client.controls(), info_hash, &_details);
    // The key is read from the chosen entry while `menu` is still alive. A null result means no
    // choice and runs nothing.
    if (QAction* chosen = _outlets.run_menu(menu))
        run(chosen->data().toString().toStdString(), info_hash);
}

void TorrentCommands::run(const std::string& key, const std::string& info_hash) {
    // Failures other than a failed stop (which falls back to pause) go on to the
    // application's last-chance handler.
    TorrentActions& actions = _client.actions();
    if (key == "ctx_stop") {
        actions.stop(info_hash);
    } else if (key == "ctx_pause") {
        actions.pause(info_hash);
    } else if (key == "ctx_resume") {
        actions.start(info_hash);
    } else if (key == "ctx_remove") {
        actions.remove(info_hash, _client.now());
        _mark_removed(info_hash);
    } else if (key == "ctx_remove_files") {
        _remove_with_files(info_hash);
    } else if (key == "ctx_open_file") {
        _open_torrent_file(info_hash);
    } else if (key == "ctx_open_folder") {
        _open_torrent_folder(info_hash);
    } else {
        // Takes the keys not matched above, such as those of the entries add_details_menu_entries
        // put into the same menu.
        run_details_menu_entry(key, _window, _t, _client.controls(), info_hash, &_details);
    }
}

}  // namespace talvoro
