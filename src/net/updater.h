#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_format.h"

namespace talvoro {

inline constexpr const char* UPDATE_URL = "https://talvoro.example/updatetorrrent.json";
inline constexpr int UPDATE_TIMEOUT_MS = 6000;
// A manifest is a few hundred bytes; anything past this is not one.
inline constexpr std::size_t UPDATE_MANIFEST_MAX_BYTES = 1024 * 1024;

// Validators of the previous successful check, sent back to make the request conditional.
struct UpdateCache {
    std::string etag;
    std::string last_modified;
};

// The check itself failed (a manifest that is not an object, or an unreadable fallback file).
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text form of a manifest value: strings as they are, anything else as JSON text.
std::string _version_text(const Json& value);

// Of a manifest value, pass _version_text(value).
std::vector<long long> _parse_version(std::string_view value);
bool is_newer(std::string_view latest, std::string_view current);

// The newest of the six local manifest candidates, or none.
std::optional<std::filesystem::path> _find_local_update_file();
// Windows-1251 text as UTF-8; none when it holds the unassigned byte 0x98.
std::optional<std::string> _cp1251_to_utf8(std::string_view bytes);

// Parsed content of a manifest file (UTF-8, else Windows-1251), or none.
std::optional<Json> _load_update_file(const std::filesystem::path& path);

// The manifest plus available/checked_at (and etag, last_modified, not_modified, source where
// they apply), or none when no usable manifest was found. Throws UpdateError.
std::optional<Json> check_update(const std::string& current_version,
                                 const std::string& url = UPDATE_URL,
                                 int timeout_ms = UPDATE_TIMEOUT_MS,
                                 const std::optional<UpdateCache>& cache = std::nullopt);

}  // namespace talvoro
