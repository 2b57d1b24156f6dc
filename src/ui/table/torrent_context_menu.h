#pragma once

#include "client/user_choices.h"

class QMenu;

namespace talvoro {

class Translator;

// The right-click menu of a torrent row; each entry carries its text key as data and
// shows its key. Only the state changes the torrent's hold allows are enabled: Resume for
// a held torrent, Pause for a running one, Stop for one not stopped.
void fill_torrent_menu(QMenu& menu, const Translator& tr, UserChoices::Hold hold);

}  // namespace talvoro
