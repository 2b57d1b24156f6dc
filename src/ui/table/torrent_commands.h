#pragma once

#include <string>
#include <vector>

class QWidget;

namespace talvoro {

class ActiveTableView;
class Client;
class DetailsPanel;
class Translator;
class WindowOutlets;

// What the user does to the rows they chose, from the left menu, the right-click menu and
// the keyboard: the client's actions, with the row's state written at once and the boxes
// an action needs to show.
class TorrentCommands {
public:
    TorrentCommands(Client& client, ActiveTableView& table, DetailsPanel& details,
                    WindowOutlets& outlets, const Translator& tr, QWidget* window);

    std::vector<std::string> selected_hashes() const;
    void resume_selected();
    void pause_selected();
    void stop_selected();
    void remove_selected();
    void open_file_selection();
    void open_selected_folder();
    // The right-click menu of a row, already the only chosen one.
    void show_row_menu(const std::string& info_hash);
    void run(const std::string& key, const std::string& info_hash);

private:
    std::string _display_name_of(const std::string& info_hash) const;
    void _open_torrent_file(const std::string& info_hash);
    void _open_torrent_folder(const std::string& info_hash);

    Client& _client;
    ActiveTableView& _table;
    DetailsPanel& _details;
    WindowOutlets& _outlets;
    const Translator& _t;
    QWidget* _window;
};

}  // namespace talvoro
