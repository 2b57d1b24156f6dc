/*
 * Finds out whether a newer version is offered and returns the manifest that describes it.
 * check_update first loads the newest local manifest, then tries the address as a file path, then
 * as an HTTP request. A 304 reply is answered from the local manifest, and a request that yields
 * no parsable manifest falls back to the local file. Versions are compared as dotted lists of
 * integers, and manifest files may be UTF-8 or Windows-1251.
 */
#include "net/updater.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/atomic_file.h"
#include "core/paths.h"
#include "core/text.h"
#include "net/http_client.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talvoro {

namespace fs = std::filesystem;

namespace {

// Turns one dotted part into a number. Anything but a whole integer gives 0: "" and "3b" do, as
// does a value too large for long long, while " 7 " and "+7" give 7.
long long parse_piece(std::string_view piece) {
    std::string text = trim(piece);
    if (!text.empty() && text.front() == '+')
        text.erase(0, 1);
    if (text.empty() || text.front() == '+')
        return 0;
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use and still succeeds, so the end must be
    // compared to refuse "3b".
    if (error != std::errc() || end != text.data() + text.size())
        return 0;
    return value;
}

// Loosely typed emptiness: null, false, 0, "" and empty containers.
bool is_empty_value(const Json& value) {
    if (value.is_null())
        return true;
    if (value.is_boolean())
        return !value.get<bool>();
    if (value.is_number())
        return value.get<double>() == 0.0;
    if (value.is_string() || value.is_array() || value.is_object())
        return value.empty();
    return false;
}

std::string latest_of(const Json& manifest) {
    if (!manifest.is_object() || !manifest.contains("latest"))
        return {};
    return trim(_version_text(manifest["latest"]));
}

// Unlike latest_of, this keeps surrounding white space; a value that is not a string comes back as
// JSON text.
std::string text_field(const Json& manifest, const char* key) {
    if (!manifest.is_object() || !manifest.contains(key))
        return {};
    const Json& value = manifest[key];
    return value.is_string() ? value.get<std::string>() : _version_text(value);
}

long long now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Windows-1251 bytes 0x80..0xBF; 0xC0..0xFF are U+0410..U+044F. 0x98 is unassigned.
constexpr char16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

// Handles code points up to U+FFFF, which covers what the Windows-1251 decoder produces. U+0430
// becomes D0 B0 and U+2116 becomes E2 84 96.
void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

}  // namespace

std::optional<std::string> _cp1251_to_utf8(std::string_view bytes) {
    std::string out;
    // Two output bytes per input byte are enough for ASCII and Cyrillic letters; characters that
    // need three may still make the string grow.
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        char32_t code = byte;
        // The letters are contiguous in both encodings, so an offset is enough: 0xE0 gives 0x0410
        // + 0x20 = U+0430. Bytes below 0x80 are ASCII and stay as they are.
        if (byte >= 0xC0)
            code = 0x0410 + (byte - 0xC0);
        else if (byte >= 0x80)
            code = kCp1251High[byte - 0x80];
        // A zero from the table marks the unassigned byte; a real NUL byte in the input is let
        // through.
        if (code == 0 && byte != 0)
            return std::nullopt;
        append_utf8(out, code);
    }
    return out;
}

namespace {

// On Unix the temporary folder is shared by every account: a manifest there counts only
// when this user owns both the entry and what it points to.
bool owned_by_current_user(const fs::path& path) {
#ifdef _WIN32
    (void)path;
    return true;
#else
    struct stat link_info {};
    struct stat target_info {};
    // lstat describes the entry itself and stat what it points to. Both are needed, since another
    // account's link can lead to a file of this user. A dangling link fails stat and is refused.
    if (::lstat(path.c_str(), &link_info) != 0 || ::stat(path.c_str(), &target_info) != 0)
        return false;
    const uid_t me = ::geteuid();
    return link_info.st_uid == me && target_info.st_uid == me;
#endif
}

// A manifest loaded for step 1: none for absent or empty content, an error for anything that
// is not an object.
Json require_object(std::optional<Json> manifest) {
    // A file that could not be read or parsed arrives here as no value and counts as absent, as do
    // null, [] and {}. A filled array or a plain number throws.
    if (!manifest || is_empty_value(*manifest))
        return Json::object();
    if (!manifest->is_object())
        throw UpdateError("update manifest is not a JSON object");
    return std::move(*manifest);
}

}  // namespace

std::string _version_text(const Json& value) {
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

// The result has at least one element: "" gives {0}, "1.2." gives {1, 2, 0} and "1.10" gives {1,
// 10}.
std::vector<long long> _parse_version(std::string_view value) {
    std::vector<long long> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = value.find('.', start);
        parts.push_back(parse_piece(value.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

bool is_newer(std::string_view latest, std::string_view current) {
    const auto a = _parse_version(latest);
    const auto b = _parse_version(current);
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Missing parts count as 0, so "1.2" and "1.2.0" are equal and neither is newer. Parts
        // compare as numbers, which puts "1.10" above "1.9".
        const long long x = i < a.size() ? a[i] : 0;
        const long long y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x > y;
    }
    return false;
}

std::optional<fs::path> _find_local_update_file() {
    static constexpr const char* kNames[] = {"updatetorrrent.json", "updatetorrrent 2.json"};
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    struct Folder {
        fs::path path;
        bool shared;
    };
    std::vector<Folder> folders;
    // If the system's temporary folder can't be determined, the search goes on with the
    // application's own two folders.
    if (!ec && !temp.empty())
        folders.push_back({temp, true});
    folders.push_back({data_dir(), false});
    folders.push_back({temp_dir(), false});

    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    for (const Folder& folder : folders) {
        for (const char* name : kNames) {
            const fs::path candidate = folder.path / name;
            if (!fs::is_regular_file(candidate, ec))
                continue;
            if (folder.shared && !owned_by_current_user(candidate))
                continue;
            // The file can vanish after the test above; such a candidate is skipped and the search
            // continues.
            const fs::file_time_type time = fs::last_write_time(candidate, ec);
            if (ec)
                continue;
            // On equal times the later candidate wins: the second name over the first within a
            // folder, and a later folder over an earlier one.
            if (!best || time >= best_time) {
                best = candidate;
                best_time = time;
            }
        }
    }
    return best;
}

std::optional<Json> _load_update_file(const fs::path& path) {
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path, ec))
        return std::nullopt;
    std::string bytes;
    if (!read_file(path, bytes))
        return std::nullopt;
    // UTF-8 must be tried first. The Windows-1251 conversion accepts almost any bytes, so it would
    // turn UTF-8 Cyrillic into wrong letters and the result could still parse.
    if (auto parsed = parse_json(bytes))
        return parsed;
    if (auto converted = _cp1251_to_utf8(bytes))
        if (auto parsed = parse_json(*converted))
            return parsed;
    return std::nullopt;
}

std::optional<Json> check_update(const std::string& current_version, const std::string& url,
                                 int timeout_ms, const std::optional<UpdateCache>& cache) {
    // Loaded before any request because a 304 reply carries no manifest. A local file that holds a
    // non-empty value other than an object therefore throws before the network is used.
    Json local = Json::object();
    if (auto path = _find_local_update_file())
        local = require_object(_load_update_file(*path));
    const std::string local_version = latest_of(local);
    const bool local_available = !local_version.empty() && is_newer(local_version, current_version);

    if (!url.empty()) {
        const fs::path url_path = path_from_utf8(url);
        std::error_code ec;
        // The address may name a file on disk. A usable manifest there settles the check without a
        // request; an unreadable or empty one falls through to the HTTP request with the same
        // string.
        if (fs::is_regular_file(url_path, ec)) {
            std::optional<Json> manifest = _load_update_file(url_path);
            if (manifest && !is_empty_value(*manifest)) {
                if (!manifest->is_object())
                    throw UpdateError("update manifest is not a JSON object");
                const std::string latest = latest_of(*manifest);
                if (latest.empty())
                    return std::nullopt;
                (*manifest)["available"] = is_newer(latest, current_version);
                (*manifest)["checked_at"] = now_seconds();
                return manifest;
            }
        }
    }

    HttpRequest request;
    request.url = url;
    request.timeout_ms = timeout_ms;
    request.max_body_bytes = UPDATE_MANIFEST_MAX_BYTES;
    std::string sent_etag;
    std::string sent_last_modified;
    // Only validators that are non-empty after trimming are sent. Without any, the request is
    // unconditional.
    if (cache) {
        sent_etag = trim(cache->etag);
        sent_last_modified = trim(cache->last_modified);
        if (!sent_etag.empty())
            request.headers.push_back({"If-None-Match", sent_etag});
        if (!sent_last_modified.empty())
            request.headers.push_back({"If-Modified-Since", sent_last_modified});
    }

    const HttpResponse response = http_get(request);
    const bool answered = response.status != 0;
    std::optional<Json> manifest;
    if (answered && response.error.empty()) {
        // The server says nothing changed, so the local manifest fills the answer and the
        // validators just sent are returned with it. With no local manifest, `latest` is empty and
        // `available` is false.
        if (response.status == 304) {
            Json result = Json::object();
            result["available"] = local_available;
            result["checked_at"] = now_seconds();
            result["not_modified"] = true;
            result["etag"] = sent_etag;
            result["last_modified"] = sent_last_modified;
            result["latest"] = local_version;
            result["url"] = text_field(local, "url");
            result["changelog"] = text_field(local, "changelog");
            result["required"] = local.contains("required") ? local["required"] : Json(false);
            result["source"] = "local";
            return result;
        }
        // A status of 400 or more, a transport error or a body that doesn't parse leaves
        // `manifest` empty, which leads to the local fallback below.
        if (response.status < 400)
            manifest = parse_json(response.body);
    }

    if (!manifest) {
        const auto path = _find_local_update_file();
        if (!path)
            return std::nullopt;
        manifest = _load_update_file(*path);
        // Now the local file is the last source left, so one that can't be read is an error,
        // whereas the first load ignored it.
        if (!manifest)
            throw UpdateError("local update manifest can't be read: " + utf8_of(*path));
    }
    if (!manifest->is_object())
        throw UpdateError("update manifest is not a JSON object");

    const std::string latest = latest_of(*manifest);
    // A manifest without a version gives no result, and the local file is not tried in its place.
    if (latest.empty())
        return std::nullopt;
    (*manifest)["available"] = is_newer(latest, current_version);
    (*manifest)["checked_at"] = now_seconds();
    if (answered) {
        const std::string etag = response.header("ETag");
        const std::string last_modified = response.header("Last-Modified");
        if (!etag.empty())
            (*manifest)["etag"] = etag;
        if (!last_modified.empty())
            (*manifest)["last_modified"] = last_modified;
    }
    return manifest;
}

}  // namespace talvoro
