#pragma once

#include <filesystem>
#include <string_view>

namespace talvoro {

// Diagnostic logging is on exactly when TALVORO_LOG is "1".
bool logging_enabled();

// Appends "[YYYY-MM-DD HH:MM:SS] message" to app.log when logging is on. Never fails.
void _log(std::string_view message);

// The same line format into any file; used by the worker child's own log.
void append_log_line(const std::filesystem::path& file, std::string_view message);

}  // namespace talvoro
