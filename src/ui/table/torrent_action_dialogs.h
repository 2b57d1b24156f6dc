#pragma once

#include <functional>
#include <string>

#include "client/torrent_actions.h"

class QDialog;
class QWidget;

namespace talvoro {

class CoreInterface;
class Translator;

// Shows what an open attempt needs to tell: the metadata box or the open-failed warning.
void show_open_result(TorrentActions::OpenResult result, QWidget* parent, const Translator& tr);

// The file choice: every file ticked again; OK sends the full priority list. Returns false
// (after the "Metadata not available yet." box) when the torrent has no files yet. `run`
// shows the dialog modally and answers OK (default: exec()).
bool open_file_selection(CoreInterface& core, const std::string& info_hash, QWidget* parent,
                         const Translator& tr, const std::function<bool(QDialog&)>& run = {});

}  // namespace talvoro
