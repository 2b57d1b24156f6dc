#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvoro {

class Config;

// The window's rules for download folders: its own fallback folder, the repair of a
// folder text that no longer exists as written, and the start-up check of the configured
// folder. Owned by the main window; every folder taken from the configuration, the session
// file or the database goes through _normalize_save_path before use.
class SavePaths {
public:
    explicit SavePaths(Config& config);

    // USERPROFILE (else the home folder) / "Documents" / "Semrik Torrent"; not created.
    std::string _default_save_path() const;

    // The best existing folder for a folder text; see the rules in the source. Falls back to
    // the expanded text (which then does not exist).
    std::string _normalize_save_path(std::string_view path) const;

    // Checks the configured save_path once at start: an empty one becomes the fallback folder,
    // which is created; one that moved is stored in its repaired form. One that is not there
    // (a drive that is not mounted, a file in its way) is kept as the user set it and not
    // created: the answer is then the system's reason, else empty. Never throws.
    std::string _ensure_save_path();

    // Configuration save_path (empty when absent), unchanged and normalised.
    std::string configured_save_path() const;
    std::string normalized_configured_save_path() const;

    // The toolkit's writable Documents location (empty when it has none). Tests replace it.
    std::string documents_location() const;
    void set_documents_location(std::optional<std::string> location) {
        _documents_override = std::move(location);
    }

    Config& config() const { return _config; }

private:
    Config& _config;
    std::optional<std::string> _documents_override;
};

// The user's profile folder: USERPROFILE, else the home folder.
std::string user_profile_dir();

// A leading "~" as the home folder, then %VAR%, $VAR and ${VAR} replaced by their values;
// references to unset variables stay as written.
std::string expand_user_and_vars(std::string_view text);

// The folder text with the user name of a "<drive>\Users\<name>\..." path (any letter case
// of "Users") replaced by the last component of `profile`; on POSIX systems also a path
// directly below the parent of `profile` ("/home/<name>/..."). Empty when the text has no
// such form.
std::string remap_user_profile(std::string_view text, std::string_view profile);

}  // namespace talvoro
