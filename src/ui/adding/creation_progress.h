#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QDialog;
class QWidget;

namespace talvoro {

class CoreInterface;

struct CreationOutcome {
    bool cancelled = false;
    std::optional<std::string> error;  // the engine's failure text
};

// Creates a .torrent on a thread of its own behind a progress dialog (object name
// "createProgress") with Cancel, so the window keeps working while the data is hashed.
// `attach` places the dialog before it shows; `label(done, total)` is its text.
// Returns once the engine call has ended.
CreationOutcome create_with_progress(CoreInterface& core, const std::string& source,
                                     const std::string& output,
                                     const std::vector<std::string>& trackers, const QString& title,
                                     const QString& cancel_text,
                                     const std::function<QString(int done, int total)>& label,
                                     const std::function<void(QDialog&)>& attach);

}  // namespace talvoro
