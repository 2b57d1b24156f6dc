/*
 * Works out where the program keeps its files and why a folder cannot be used. The data directory
 * comes from the environment or the home folder, and data_dir fixes it at the first call; the
 * config, log and temp paths are built on it through data_path. The default save folder hangs off
 * the home folder instead.
 */
#include "core/paths.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace talvoro {

std::string env_value(const char* name) {
    const char* value = std::getenv(name);
    // A std::string cannot be built from null. Callers see unset and empty alike, and fall through
    // to their next choice.
    return value ? std::string(value) : std::string();
}

fs::path path_from_utf8(std::string_view text) {
    // The char8_t string tells fs::path that the bytes are UTF-8; a plain string would be read in
    // the native narrow encoding, on Windows a code page.
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string folder_absence(const fs::path& folder) {
    std::error_code why;
    const fs::file_status found = fs::status(folder, why);
    if (fs::is_directory(found))
        return {};
    if (fs::exists(found))
        return std::generic_category().message(ENOTDIR);  // a file in its place
    // Not every library reports an error code for a path that is simply missing, so ENOENT stands
    // in.
    return why ? why.message() : std::generic_category().message(ENOENT);
}

std::string write_refusal(const fs::path& folder) {
    fs::path at = folder;
    std::error_code ec;
    // Climbs to the nearest existing ancestor: for /a/b/c with only /a present, /a is tested. The
    // second condition stops at the root, which is its own parent.
    while (!fs::exists(at, ec) && at.has_relative_path())
        at = at.parent_path();
#ifdef _WIN32
    const bool writable = ::_waccess(at.c_str(), 2) == 0;
#else
    const bool writable = ::access(at.c_str(), W_OK) == 0;
#endif
    // errno still holds the reason from the access call, so no other call may come between.
    if (!writable)
        return std::generic_category().message(errno);
    const fs::space_info space = fs::space(at, ec);
    // A failed space query is no refusal; only a known zero is.
    if (!ec && space.available == 0)
        return std::generic_category().message(ENOSPC);
    return {};
}

fs::path home_dir() {
#ifdef _WIN32
    std::string profile = env_value("USERPROFILE");
    if (!profile.empty())
        return path_from_utf8(profile);
#endif
    std::string home = env_value("HOME");
    if (!home.empty())
        return path_from_utf8(home);
#ifndef _WIN32
    // Without HOME (started by a service manager, say) the account's entry still names it.
    if (const passwd* account = ::getpwuid(::getuid());
        account && account->pw_dir && *account->pw_dir)
        return path_from_utf8(account->pw_dir);
#endif
    return fs::current_path();
}

fs::path get_app_data_dir() {
#ifdef _WIN32
    std::string local = env_value("LOCALAPPDATA");
    if (!local.empty())
        return path_from_utf8(local) / "Talvoro";
    std::string roaming = env_value("APPDATA");
    if (!roaming.empty())
        return path_from_utf8(roaming) / "Talvoro";
    return home_dir() / "AppData" / "Local" / "Talvoro";
#else
    return home_dir() / ".talvoro";
#endif
}

const fs::path& data_dir() {
    static const fs::path dir = get_app_data_dir();
    return dir;
}

fs::path data_path(std::initializer_list<std::string_view> parts) {
    // Parts must be relative: /= with an absolute path would discard the data directory.
    fs::path result = data_dir();
    for (std::string_view part : parts)
        result /= path_from_utf8(part);
    return result;
}

fs::path config_path() {
    return data_path({"config.json"});
}
fs::path log_path() {
    return data_path({"app.log"});
}
fs::path crash_log_path() {
    return data_path({"crash.log"});
}
fs::path default_save_path() {
    return home_dir() / "Documents" / "Talvoro";
}
fs::path temp_dir() {
    return data_path({"temp"});
}

}  // namespace talvoro
