#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace talvoro {

namespace fs = std::filesystem;

// The per-user data directory, computed from the environment on first use and kept.
const fs::path& data_dir();
fs::path get_app_data_dir();
fs::path data_path(std::initializer_list<std::string_view> parts);

fs::path config_path();
fs::path log_path();
fs::path crash_log_path();
fs::path default_save_path();
// Downloads on their way in (fetched .torrent files, installers): "temp" in the data directory.
fs::path temp_dir();

// Why `folder` cannot take a torrent's data now, in the system's words: it is not there (a
// drive not mounted) or a file stands in its way. Empty when it is a folder.
std::string folder_absence(const fs::path& folder);

// Why nothing can be written below `folder` now, in the system's words for the folder (or
// the nearest one above it that exists): read-only, no permission, no space left. Empty
// when writing there may work.
std::string write_refusal(const fs::path& folder);

// The user's home folder (HOME, or USERPROFILE on Windows).
fs::path home_dir();

// UTF-8 text to a path and back, the same on every platform.
fs::path path_from_utf8(std::string_view text);
std::string utf8_of(const fs::path& path);

// Reads an environment variable; empty when unset.
std::string env_value(const char* name);

}  // namespace talvoro
