/*
 * Wraps std::filesystem for UTF-8 text, using error codes in place of exceptions for disk queries.
 * Joining, splitting and normalising work on the text alone.
 */
#include "client/path_text.h"

#include <filesystem>
#include <system_error>

#include "core/paths.h"

namespace talvoro {

bool path_is_dir(std::string_view path) {
    if (path.empty())
        return false;
    std::error_code ec;
    return fs::is_directory(path_from_utf8(path), ec);
}

bool path_is_file(std::string_view path) {
    if (path.empty())
        return false;
    std::error_code ec;
    return fs::is_regular_file(path_from_utf8(path), ec);
}

bool path_exists(std::string_view path) {
    if (path.empty())
        return false;
    std::error_code ec;
    return fs::exists(path_from_utf8(path), ec);
}

bool path_is_absolute(std::string_view path) {
    return !path.empty() && path_from_utf8(path).is_absolute();
}

std::string path_join(std::string_view left, std::string_view right) {
    if (left.empty())
        return std::string(right);
    // Joining an empty name leaves `left` with a trailing separator.
    if (right.empty())
        return utf8_of(path_from_utf8(left) / "");
    return utf8_of(path_from_utf8(left) / path_from_utf8(right));
}

std::string path_dirname(std::string_view path) {
    fs::path p = path_from_utf8(path);
    // Without this step "a/b/" would yield "a/b" as its own parent instead of "a".
    if (p.has_relative_path() && !p.has_filename())
        p = p.parent_path();  // "a/b/" -> "a/b"
    return utf8_of(p.parent_path());
}

std::string path_basename(std::string_view path) {
    // A backslash separates only where the platform uses it, since elsewhere it may be part of a
    // name. A trailing separator gives an empty result.
    size_t cut = path.find_last_of(fs::path::preferred_separator == '\\' ? "/\\" : "/");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// Purely lexical: "a/link/../b" becomes "a/b" even if "link" is a symbolic link leading elsewhere.
std::string path_normalize(std::string_view path) {
    if (path.empty())
        return ".";
    fs::path p = path_from_utf8(path).lexically_normal();
    if (p.has_relative_path() && !p.has_filename())
        p = p.parent_path();
    std::string text = utf8_of(p);
    return text.empty() ? "." : text;
}

std::string path_absolute(std::string_view path) {
    std::error_code ec;
    fs::path p = fs::absolute(path_from_utf8(path), ec);
    // If the working directory cannot be had, the result may stay relative.
    if (ec)
        return path_normalize(path);
    return path_normalize(utf8_of(p));
}

long long path_file_size(std::string_view path) {
    std::error_code ec;
    auto size = fs::file_size(path_from_utf8(path), ec);
    if (ec)
        return -1;
    return static_cast<long long>(size);
}

bool path_make_dirs(std::string_view path) {
    if (path.empty())
        return false;
    std::error_code ec;
    fs::create_directories(path_from_utf8(path), ec);
    // create_directories returns false for a folder that already exists, so its result is ignored
    // and the folder itself is tested.
    return !ec && path_is_dir(path);
}

}  // namespace talvoro
