#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace talvoro {

// Appends the call stack of every thread, the faulting one first, to `log_file` when the
// process dies of a fatal fault. False when the file cannot be opened.
bool install_fatal_fault_handler(const std::filesystem::path& log_file);

// Logs "Unhandled exception:" with the failure and, when known, the stack it came from,
// then shows the "Crash" box when widgets exist. Used for failures that escape every
// other handler.
void report_unhandled_failure(std::exception_ptr failure, const std::string& trace = {});

// Offered every failure before the "Crash" box; returns true when it told the user itself
// (a failure the program knows how to explain). Set once at start-up, on the GUI thread.
using FailurePresenter = std::function<bool(std::exception_ptr failure)>;
void set_failure_presenter(FailurePresenter presenter);

// Installs report_unhandled_failure as the terminate handler.
void install_last_chance_handler();

// "Type: message" of a failure, as the Crash box shows it.
std::string describe_failure(std::exception_ptr failure);

}  // namespace talvoro
