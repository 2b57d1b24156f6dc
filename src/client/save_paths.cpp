/*
 * Turns a stored folder text into a folder that exists now, even after the user profile, the
 * Documents folder or OneDrive has moved. _ensure_save_path is the start-up entry: it reads
 * save_path from the configuration, passes a folder that is not there to _normalize_save_path, and
 * stores the answer only if that folder exists. _normalize_save_path expands the text and then
 * tries one repair after another, with remap_user_profile as the last. The free functions work on
 * text and the environment alone, while the disk checks sit in the class.
 */
#include "client/save_paths.h"

#include <QStandardPaths>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "client/path_text.h"
#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"

namespace talvoro {

namespace {

bool is_var_char(char c) {
    // The cast matters for UTF-8 text: a negative char passed to isalnum is undefined behaviour.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

std::string lookup_or(const std::string& name, std::string written) {
    if (name.empty())
        return written;
    const char* value = std::getenv(name.c_str());
    // A variable that is set but empty is replaced by nothing; only an unset one keeps its written
    // form.
    return value ? std::string(value) : written;
}

// The text cut out after a folder name starts with its separator; without it the rest is a
// relative tail that can be joined below another folder.
std::string strip_leading_slashes(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == '/' || text[i] == '\\'))
        ++i;
    return std::string(text.substr(i));
}

// "C:" of "C:\Users\..."; empty when the text has no drive letter.
std::string_view drive_of(std::string_view text) {
    if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0])))
        return text.substr(0, 2);
    return {};
}

std::string first_env(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        std::string value = env_value(name);
        if (!value.empty())
            return value;
    }
    return {};
}

}  // namespace

std::string user_profile_dir() {
    std::string profile = env_value("USERPROFILE");
    if (!profile.empty())
        return profile;
    return utf8_of(home_dir());
}

std::string expand_user_and_vars(std::string_view text) {
    std::string path(text);
    // Only a bare "~" or one followed by a slash is the home folder, so "~ann/x" stays as written.
    if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/' || path[1] == '\\'))
        path = utf8_of(home_dir()) + path.substr(1);

    // Values go straight to the output and are not scanned again, so a "%" or "$" inside a value
    // stays literal.
    std::string out;
    out.reserve(path.size());
    size_t i = 0;
    while (i < path.size()) {
        char c = path[i];
        if (c == '%') {
            size_t close = path.find('%', i + 1);
            // Without a closing sign the whole remainder is copied as written, including later
            // references in it.
            if (close == std::string::npos) {
                out += path.substr(i);
                break;
            }
            std::string name = path.substr(i + 1, close - i - 1);
            std::string written = path.substr(i, close - i + 1);
            out += lookup_or(name, written);
            i = close + 1;
        } else if (c == '$' && i + 1 < path.size() && path[i + 1] == '{') {
            size_t close = path.find('}', i + 2);
            if (close == std::string::npos) {
                out += path.substr(i);
                break;
            }
            std::string name = path.substr(i + 2, close - i - 2);
            out += lookup_or(name, path.substr(i, close - i + 1));
            i = close + 1;
        } else if (c == '$') {
            // The name runs as far as is_var_char allows, hyphens included: "$HOME-x" looks up
            // "HOME-x", while "${HOME}-x" looks up "HOME". A lone "$" gives an empty name and
            // stays.
            size_t end = i + 1;
            while (end < path.size() && is_var_char(path[end]))
                ++end;
            std::string name = path.substr(i + 1, end - i - 1);
            out += lookup_or(name, path.substr(i, end - i));
            i = end;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

std::string remap_user_profile(std::string_view text, std::string_view profile) {
    std::string user = path_basename(path_normalize(profile));
    if (user.empty() || user == "." || user == "/")
        return {};

    std::string_view drive = drive_of(text);
    std::string rest(text.substr(drive.size()));
    std::string lowered = rest;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    // With profile name "ann", "C:\Users\old\Films" splits into the drive "C:" and the parts
    // Users, old, Films; the second part is replaced, giving "C:\Users\ann\Films" with the
    // system's own separator. The drive is kept from the text, not taken from the profile.
    if (lowered.rfind("\\users\\", 0) == 0) {
        size_t begin = rest.find_first_not_of("\\/");
        size_t end = rest.find_last_not_of("\\/");
        std::string trimmed = begin == std::string::npos ? "" : rest.substr(begin, end - begin + 1);
        std::vector<std::string> parts;
        size_t start = 0;
        while (true) {
            size_t cut = trimmed.find('\\', start);
            parts.push_back(trimmed.substr(start, cut - start));
            if (cut == std::string::npos)
                break;
            start = cut + 1;
        }
        if (parts.size() < 2)
            return {};
        parts[1] = user;
        std::string rebuilt(drive);
        for (const std::string& part : parts) {
            rebuilt += fs::path::preferred_separator == '\\' ? '\\' : '/';
            rebuilt += part;
        }
        return rebuilt;
    }

#ifndef _WIN32
    // The same repair for the POSIX layout, where profiles sit side by side under /home.
    std::string parent = path_dirname(path_normalize(profile));
    if (parent.empty() || !path_is_absolute(text))
        return {};
    std::string normal = path_normalize(text);
    // The closing slash keeps "/home2/x" from matching the parent "/home"; a parent of "/" already
    // has one.
    std::string prefix = parent == "/" ? "/" : parent + "/";
    if (normal.rfind(prefix, 0) != 0 || normal.size() == prefix.size())
        return {};
    std::string below = normal.substr(prefix.size());
    size_t cut = below.find('/');
    std::string old_user = below.substr(0, cut);
    // A path already under the current user has nothing to repair.
    if (old_user == user || old_user.empty())
        return {};
    // For profile "/home/ann", "/home/old/Films" leaves "old/Films" below the prefix; the cut at 3
    // keeps "/Films" and gives "/home/ann/Films".
    return prefix + user + (cut == std::string::npos ? "" : below.substr(cut));
#else
    return {};
#endif
}

SavePaths::SavePaths(Config& config) : _config(config) {}

std::string SavePaths::_default_save_path() const {
    return path_join(path_join(user_profile_dir(), "Documents"), "Semrik Torrent");
}

std::string SavePaths::documents_location() const {
    // An override holding an empty string counts too, and makes _normalize_save_path skip its
    // Documents step.
    if (_documents_override)
        return *_documents_override;
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString();
}

// The order of the steps decides: the first candidate that is an existing folder wins, so a text
// that is valid as it stands is not redirected. Blank text gives the fallback folder without a
// look at the disk.
std::string SavePaths::_normalize_save_path(std::string_view path) const {
    size_t begin = 0;
    size_t end = path.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(path[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(path[end - 1])))
        --end;
    std::string_view text = path.substr(begin, end - begin);
    if (text.empty())
        return _default_save_path();

    std::string expanded = expand_user_and_vars(text);
    if (path_is_dir(expanded))
        return expanded;

    if (!path_is_absolute(expanded)) {
        std::string joined = path_join(_default_save_path(), expanded);
        if (path_is_dir(joined))
            return joined;
    }

    std::string documents = documents_location();
    size_t at = expanded.find("Documents");
    if (!documents.empty() && at != std::string::npos) {
        // 9 is the length of "Documents": from "D:\Old\Documents\Films" the tail "Films" is joined
        // to the current Documents location.
        std::string moved = path_join(documents, strip_leading_slashes(expanded.substr(at + 9)));
        if (path_is_dir(moved))
            return moved;
    }

    std::string onedrive = first_env({"OneDrive", "OneDriveCommercial", "OneDriveConsumer"});
    at = expanded.find("OneDrive");
    if (!onedrive.empty() && at != std::string::npos) {
        // The same move for the sync folder, with 8 as the length of "OneDrive".
        std::string moved = path_join(onedrive, strip_leading_slashes(expanded.substr(at + 8)));
        if (path_is_dir(moved))
            return moved;
    }

    std::string remapped = remap_user_profile(expanded, user_profile_dir());
    if (!remapped.empty() && path_is_dir(remapped))
        return remapped;

    return expanded;
}

std::string SavePaths::configured_save_path() const {
    return _config.get_string({"save_path"}, "");
}

std::string SavePaths::normalized_configured_save_path() const {
    return _normalize_save_path(configured_save_path());
}

std::string SavePaths::_ensure_save_path() {
    try {
        const std::string configured = configured_save_path();
        if (configured.empty()) {
            // The setting is saved before the folder is created, so it stays stored if the
            // creation throws.
            _config.set({"save_path"}, _default_save_path());
            save_config(_config);
            path_make_dirs(configured_save_path());
            return {};
        }
        if (path_is_dir(configured))
            return {};
        const std::string normalized = _normalize_save_path(configured);
        // _normalize_save_path hands back the expanded text when no repair fits, so the folder is
        // tested again here; otherwise the setting for an unmounted drive would be overwritten.
        if (!normalized.empty() && normalized != configured && path_is_dir(normalized)) {
            _config.set({"save_path"}, normalized);
            save_config(_config);
            return {};
        }
        // The reason is asked for the expanded path, while the configuration keeps the user's
        // text.
        return folder_absence(path_from_utf8(expand_user_and_vars(configured)));
    } catch (...) {
        log_caught("SavePaths::_ensure_save_path");
        // A broken configuration must not stop the window from opening.
        return {};
    }
}

}  // namespace talvoro
