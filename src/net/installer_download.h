#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace talvoro {

inline constexpr int INSTALLER_TIMEOUT_MS = 30000;
inline constexpr std::uint64_t INSTALLER_MIN_BYTES = 65536;
inline constexpr std::uint64_t INSTALLER_MIN_ANNOUNCED_BYTES = 1048576;

struct InstallerDownload {
    std::filesystem::path file;   // the written installer (left in place on failure too)
    std::uint64_t bytes = 0;      // bytes written
    std::uint64_t announced = 0;  // Content-Length, 0 when absent
    // On failure: the translation key for the user, the value of its {reason} placeholder
    // (a system or network text, maybe empty), and an English text for the log (empty for
    // the size checks, whose key says it all).
    std::string error_key;
    std::string error_reason;
    std::string error;
    bool ok() const { return error_key.empty() && error.empty(); }
};

// The file name an installer address is saved under.
std::string _installer_file_name(const std::string& url);

// Fetches the installer into a new private folder "semrik_update_*" in the system's temporary
// folder, streaming it to disk, then applies the size checks. `progress` (may be empty) gets
// the bytes received so far after every piece; returning false from it cancels the download.
InstallerDownload download_installer(
    const std::string& url, const std::function<bool(std::uint64_t received)>& progress = {},
    int timeout_ms = INSTALLER_TIMEOUT_MS);

}  // namespace talvoro
