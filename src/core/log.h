#pragma once

#include <filesystem>
#include <string_view>

namespace talvoro {

// Diagnostic logging is on exactly when TALVORO_LOG is "1", unless set_logging chose.
bool logging_enabled();

// Turns logging on or off for this process without touching the environment, which
// cannot be changed safely once other threads may read it.
void set_logging(bool enabled);

// Appends "[YYYY-MM-DD HH:MM:SS] message" to app.log when logging is on. Never fails.
void _log(std::string_view message);

// One line "<label> failed: <text>" for a failure that is deliberately not passed on.
// Call it only inside a catch block: the text comes from the exception being handled.
void log_caught(std::string_view label);

// Runs `step`; a failure is logged under `label` and goes no further. True when it ran through.
template <class Step>
bool try_logged(std::string_view label, Step&& step) {
    try {
        step();
        return true;
    } catch (...) {
        log_caught(label);
        return false;
    }
}

// The same line format into any file; used by the worker child's own log.
void append_log_line(const std::filesystem::path& file, std::string_view message);

}  // namespace talvoro
