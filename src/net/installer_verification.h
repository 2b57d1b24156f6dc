#pragma once

#include <filesystem>
#include <string>

namespace talvoro {

class Config;

inline constexpr const char* DEFAULT_PUBLISHER = "Talvoro";

struct InstallerVerification {
    bool verified = false;
    std::string reason;      // why the installer is refused, in English for the log
    std::string reason_key;  // the same as a translation key for the user
};

// Never start a downloaded installer this does not accept. On Windows the file's Authenticode
// signature must be valid and name `updates.publisher`; elsewhere `signature_b64` must be a
// detached Ed25519 signature of the file's bytes by the key in `updates.publisher_key`.
InstallerVerification verify_installer(const std::filesystem::path& file,
                                       const std::string& signature_b64, const Config& config);

#ifndef _WIN32
// The Ed25519 check on its own, with both values in base64.
InstallerVerification verify_ed25519_file(const std::filesystem::path& file,
                                          const std::string& signature_b64,
                                          const std::string& public_key_b64);
#endif

}  // namespace talvoro
