#pragma once

class QMenu;

namespace talvoro {

class Translator;

// The right-click menu of a torrent row; each entry carries its text key as data.
void fill_torrent_menu(QMenu& menu, const Translator& tr);

}  // namespace talvoro
