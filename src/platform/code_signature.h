#pragma once

#ifdef _WIN32
#include <filesystem>
#include <string>

namespace talvoro {

struct SignatureCheck {
    bool verified = false;
    std::string reason;      // why the file is refused, in English for the log
    std::string reason_key;  // the same as a translation key for the user
};

// System trust verification of the file plus the signer's name compared with `publisher`.
SignatureCheck verify_authenticode(const std::filesystem::path& file, const std::string& publisher);

}  // namespace talvoro
#endif
