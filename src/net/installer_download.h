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
    std::filesystem::path file;   // the written installer; empty after a failure, which removes it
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

// The file name an installer address is saved under: the address's own last segment when it
// is a safe file name (on Windows also only an ".exe"), else a fixed name.
std::string _installer_file_name(const std::string& url);

enum class InstallerKind {
    program,         // started as it is (a Windows setup, anything unknown)
    appimage,        // made executable, then started
    debian_package,  // handed to the desktop's package installer
};
InstallerKind installer_kind(const std::filesystem::path& file);

// Fetches the installer into a new private folder "semrik_update_*" in the data directory's
// temp folder, streaming it to disk, then applies the size checks; an AppImage is made
// executable. The time-out is the longest wait for the next byte. A failed download removes
// its folder. `progress` (may be empty) gets the bytes received so far after every piece;
// returning false from it cancels the download.
InstallerDownload download_installer(
    const std::string& url, const std::function<bool(std::uint64_t received)>& progress = {},
    int timeout_ms = INSTALLER_TIMEOUT_MS);

}  // namespace talvoro
