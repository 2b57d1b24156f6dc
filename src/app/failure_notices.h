#pragma once

#include <exception>
#include <filesystem>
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

// Each damaged config.json, session.json or app.db is told once, in a warning box over
// `window`, on its thread: when it was found, with the copy it will be kept as, or with the
// copy made at once.
void tell_damaged_copies(QWidget& window, const Config& config);

// The local database was locked by another process when the window was built: said once,
// in a warning box over `window`, from the event loop.
void tell_locked_database(QWidget& window, const Config& config, const std::filesystem::path& file);

// Undoes both installations (before the window and the configuration go).
void remove_failure_notices();

}  // namespace talvoro
