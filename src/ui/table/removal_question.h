#pragma once

#include <string>

class QWidget;

namespace talvoro {

class Translator;

// The one question before a torrent is removed together with its files, the only removal
// that cannot be undone: it names the torrent and the folder, and answers true only for
// "Delete files". The box is the window named "removeFilesQuestion" with the buttons
// "removeFilesConfirm" and "removeFilesCancel" (the default), so tests can answer it.
bool confirm_remove_with_files(QWidget* parent, const Translator& tr, const std::string& name,
                               const std::string& folder);

}  // namespace talvoro
