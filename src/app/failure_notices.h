#pragma once

#include <exception>
#include <optional>
#include <string>

class QWidget;

namespace talvoro {

class Config;

// Whether the program is still starting (no window yet) or running when its files failed.
enum class StoreFailureMoment { starting, running };

// The message for a failure to write or open one of the program's own files: the file, the
// system's reason and what still works. Empty when `failure` is something else.
std::optional<std::string> store_failure_text(std::exception_ptr failure, const Config& config,
                                              StoreFailureMoment moment);

// Failures to write the program's own files that escape to the last-chance handler show
// the message above in an error box instead of the "Crash" box.
void install_store_failure_presenter(const Config& config);

// Each copy kept of a damaged config.json or session.json is told once, in a warning box
// over `window`, on its thread.
void tell_damaged_copies(QWidget& window, const Config& config);

// Undoes both installations (before the window and the configuration go).
void remove_failure_notices();

}  // namespace talvoro
