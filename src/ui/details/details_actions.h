#pragma once

#include <functional>
#include <optional>
#include <string>

#include "engine/records.h"
#include "i18n/i18n.h"

class QMenu;
class QSplitter;
class QWidget;

namespace talvoro {

class Config;
class DetailsPanel;
class TorrentControls;

// The per-torrent controls shared by the details panel and the table's context menu.

// Runs one user action; a failure shows its text in an error box over `parent`.
void run_details_action(QWidget* parent, const Translator& t, const std::function<void()>& step);

// Asks for new limits (starting from the torrent's current ones) and applies them.
void ask_torrent_limits(QWidget* parent, const Translator& t, TorrentControls& controls,
                        const std::string& info_hash);

// Asks for a folder and starts moving the data there.
void ask_move_target(QWidget* parent, const Translator& t, TorrentControls& controls,
                     const std::string& info_hash, const std::optional<TorrentDetails>& now);

// Opens a file or folder on the desktop; a failure shows the usual warning.
void open_or_warn(QWidget* parent, const Translator& t, const std::string& path);

// Puts the torrent's magnet link on the clipboard; false when there is none.
bool copy_magnet(TorrentControls& controls, const std::string& info_hash);

// The window's wiring of the panel: its height under the table kept in ui.details_height.
void keep_details_height(QSplitter* splitter, DetailsPanel* panel, Config& config);

// The per-torrent entries of the table's right-click menu, after the others; the state of
// the sequential entry is read from the engine for this one torrent.
void add_details_menu_entries(QMenu& menu, const Translator& t, TorrentControls& controls,
                              const std::string& info_hash, const DetailsPanel* panel);
// Carries out one of those entries; false for a key that is none of them.
bool run_details_menu_entry(const std::string& key, QWidget* parent, const Translator& t,
                            TorrentControls& controls, const std::string& info_hash,
                            DetailsPanel* panel);

}  // namespace talvoro
