#pragma once

// Desktop integration: the .torrent and magnet association, start at login, the
// application user model id, and handing files, folders, addresses and programs to the
// desktop. One implementation per desktop family: the Windows registry and shell, or the
// XDG files of Linux desktops (desktop entry, mimeapps.list, autostart entry).

#include <functional>
#include <string>
#include <string_view>

namespace talvoro {

// ---- .torrent and magnet association ----

// Makes this program the current user's handler for .torrent files (and, on XDG desktops,
// magnet links). `executable` is the program to register; empty means this process's own
// executable. Returns true after writing everything. Throws std::runtime_error carrying
// the failure text when the executable does not exist or a value or file cannot be
// written; what was written before the failure stays.
bool register_torrent_association(const std::string& executable = {});

// True when the association written above is in place and points at `executable`
// (empty: this process's executable) and this program is the default handler.
bool is_torrent_association_registered(const std::string& executable = {});

// ---- start at login ----

// True when the start-at-login entry exists and names a program; false when it is
// missing and on any failure.
bool _get_autostart_enabled();

// Writes (true) or removes (false) the start-at-login entry for this process's
// executable. Removing an entry that does not exist succeeds. False on any failure.
bool _set_autostart_enabled(bool enabled);

// The translation key of the start-at-login check box on this system.
const char* autostart_text_key();

// ---- application user model id ----

enum class AppIdResult { set, failed, not_applicable };

// Sets the process's explicit application user model id (Windows taskbar grouping).
// Other systems have no such thing and get not_applicable.
AppIdResult set_app_user_model_id(const std::string& id);

// ---- handing things to the desktop ----

enum class DesktopAction {
    open_path,        // a file with its associated program, a folder in the file manager
    open_url,         // an address in the default handler for its scheme (the web browser)
    start_program,    // a program file: the default handler first, then a direct start
    install_package,  // a system package file, for the desktop's package installer
};

// The desktop opener. By default the real desktop is asked. Tests (and anything else that
// must not reach the real desktop) install their own handler to capture the requests; it
// receives every request of the four functions below, with the target as given, and its
// result is theirs. Installing an empty handler restores the real desktop. Returns the
// previous handler (empty when the real desktop was in use). Safe from any thread.
using DesktopOpener = std::function<bool(DesktopAction action, const std::string& target)>;
DesktopOpener set_desktop_opener(DesktopOpener opener);

// Installs a handler for its own lifetime and puts the previous one back afterwards.
class ScopedDesktopOpener {
public:
    explicit ScopedDesktopOpener(DesktopOpener opener)
        : _previous(set_desktop_opener(std::move(opener))) {}
    ~ScopedDesktopOpener() { set_desktop_opener(std::move(_previous)); }
    ScopedDesktopOpener(const ScopedDesktopOpener&) = delete;
    ScopedDesktopOpener& operator=(const ScopedDesktopOpener&) = delete;

private:
    DesktopOpener _previous;
};

// `path` is UTF-8. False when the target does not exist or the desktop refused.
bool open_path(const std::string& path);
// False for text that is not an absolute address with a scheme, or when the desktop refused.
bool open_url(const std::string& url);
// Starts a program file (for example a downloaded installer) without a shell: first through
// the desktop's default handler, then, when that fails, directly as a process. On XDG desktops
// a file this user may execute is started directly.
bool start_program(const std::string& path);
// Hands a package file (a downloaded .deb) to the desktop's package installer, which asks the
// user. False when the file does not exist, the desktop has no such installer, or on Windows.
bool install_package(const std::string& path);

}  // namespace talvoro
