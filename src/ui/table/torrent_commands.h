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
    // Asks the files question for each selected torrent, last row first.
    void remove_selected_with_files();
    // Pauses the selection when any of it runs, else resumes all of it.
    void pause_or_resume_selected();
    void recheck_selected();
    void open_file_selection();
    void open_selected_folder();
    // The right-click menu of a row, already the only chosen one.
    void show_row_menu(const std::string& info_hash);
    void run(const std::string& key, const std::string& info_hash);
    // The name the row shows, or empty when the torrent has no row.
    std::string display_name_of(const std::string& info_hash) const;

private:
    void _remove_with_files(const std::string& info_hash);
    void _mark_removed(const std::string& info_hash);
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
