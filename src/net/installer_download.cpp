/*
 * Downloads an installer into a newly made temporary folder and decides whether the result is fit
 * to hand over. The folder comes first, then a file name derived from the URL, then the body is
 * streamed to disk and checked for write errors, network errors, HTTP status and size. All steps
 * report through one result record, which carries a text key for the user, a detail and a log
 * line. On failure the whole folder is removed; on success it stays behind with the file for the
 * caller.
 */
#include "net/installer_download.h"

#include <QUrl>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#include "core/log.h"
#include "core/paths.h"
#include "net/http_client.h"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace talvoro {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr const char* kFallbackName = "SemrikTorrentSetup.exe";
#else
constexpr const char* kFallbackName = "talvoro-update";
#endif
// Compared with the length in UTF-8 bytes, not characters, so a Cyrillic letter counts as two.
constexpr size_t kMaxNameBytes = 200;

bool ends_with_ignoring_case(const std::string& name, std::string_view suffix) {
    if (name.size() < suffix.size())
        return false;
    return std::equal(suffix.begin(), suffix.end(), name.end() - suffix.size(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

// A new folder that only this user can enter, so nobody can swap the installer before it runs.
bool make_private_folder(fs::path& out, std::string& error, std::string& reason) {
    std::error_code ec;
    const fs::path temp = temp_dir();
    fs::create_directories(temp, ec);
    if (ec) {
        reason = utf8_of(temp) + ": " + ec.message();
        error = "Can't create " + reason;
        return false;
    }
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = temp / ("semrik_update_" + std::to_string(random()));
        // create_directory returns true only when it made the folder itself, so an existing one is
        // never reused; another random number is tried, up to 100 times.
        if (fs::create_directory(candidate, ec)) {
            out = candidate;
            return true;
        }
    }
    reason = utf8_of(temp);
    error = "Can't create a temporary folder in " + reason;
    return false;
#else
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and creates
    // the folder with access for the owner alone.
    std::string pattern = (temp / "semrik_update_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        reason = utf8_of(temp) + ": " + std::strerror(errno);
        error = "Can't create a temporary folder in " + reason;
        return false;
    }
    out = pattern;
    return true;
#endif
}

// Fills in a failure: the text key the user sees, the detail it names and the log line.
void fail(InstallerDownload& result, const char* key, std::string reason, std::string log_text) {
    result.error_key = key;
    result.error_reason = std::move(reason);
    result.error = std::move(log_text);
}

// Streams the body into `result.file` and applies the size checks; the caller cleans up.
void fetch_into(InstallerDownload& result, const std::string& url,
                const std::function<bool(std::uint64_t received)>& progress, int timeout_ms) {
#ifdef _WIN32
    std::FILE* out = ::_wfopen(result.file.c_str(), L"wb");
#else
    std::FILE* out = std::fopen(result.file.c_str(), "wb");
#endif
    if (!out) {
        const std::string reason = utf8_of(result.file) + ": " + std::strerror(errno);
        return fail(result, "update_write_failed", reason, "Can't write " + reason);
    }
    std::string write_error;
    // The true stands for follow_redirects. With idle_timeout set next, timeout_ms limits each
    // silence between bytes, not the length of the download.
    HttpRequest request{url, {}, timeout_ms, true};
    request.idle_timeout = true;
    // Returning false makes the download end with the error "aborted", whether the disk or the
    // progress callback caused it; write_error tells the two apart afterwards.
    const HttpResponse response = http_download(request, [&](std::string_view chunk) {
        if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) {
            write_error = utf8_of(result.file) + ": " + std::strerror(errno);
            return false;
        }
        // Counts only bytes that were handed over in full, and progress sees the new total. An
        // empty progress function means carry on.
        result.bytes += chunk.size();
        return !progress || progress(result.bytes);
    });
    // The sync calls below cover only what has left the stdio buffer, so the flush must come
    // first.
    std::fflush(out);
#ifndef _WIN32
    ::fsync(::fileno(out));  // a failure to force is not fatal
#else
    ::_commit(::_fileno(out));
#endif
    std::fclose(out);

    // Tested before the response error, which after a failed write would only say "aborted" and
    // hide the disk's reason.
    if (!write_error.empty())
        return fail(result, "update_write_failed", write_error, "Can't write " + write_error);
    if (!response.error.empty())
        return fail(result, "update_network_error", response.error, response.error);
    if (response.status >= 400 || response.status == 0) {
        const std::string status = std::to_string(response.status);
        return fail(result, "download_http_error", status, "HTTP error " + status);
    }
    // Zero stands for an unknown length and turns off the comparison with it below. A header that
    // std::stoull cannot read is logged and treated the same way.
    const std::string length = response.header("Content-Length");
    try {
        result.announced = length.empty() ? 0 : std::stoull(length);
    } catch (...) {
        log_caught("download_installer");
        result.announced = 0;
    }
    std::error_code ec;
    const std::uintmax_t on_disk = fs::file_size(result.file, ec);
    if (ec || on_disk < INSTALLER_MIN_BYTES) {
        result.error_key = "update_file_small";
        return;
    }
    // At least nine tenths of the announced length must have arrived, and never less than
    // INSTALLER_MIN_ANNOUNCED_BYTES. For 1,000,000,000 announced bytes the first bound is
    // 900,000,000.
    if (result.announced > 0 &&
        result.bytes <
            std::max<std::uint64_t>(INSTALLER_MIN_ANNOUNCED_BYTES, result.announced * 9 / 10)) {
        result.error_key = "update_download_incomplete";
        return;
    }
    if (installer_kind(result.file) == InstallerKind::appimage) {
        fs::permissions(result.file, fs::perms::owner_exec, fs::perm_options::add, ec);
        if (ec) {
            const std::string reason = utf8_of(result.file) + ": " + ec.message();
            fail(result, "update_write_failed", reason, "Can't make executable " + reason);
        }
    }
}

}  // namespace

// Only the last segment of the URL's path counts, so a query string is ignored: "/files/setup.exe"
// gives "setup.exe". A path ending in a slash gives an empty name and so the fallback.
std::string _installer_file_name(const std::string& url) {
    const QString path = QUrl(QString::fromStdString(url)).path();
    const std::string name = path.section('/', -1).toStdString();
#ifdef _WIN32
    if (!ends_with_ignoring_case(name, ".exe"))
        return kFallbackName;
#endif
    // The name comes from the server: no separators, drive or stream colons, or other
    // characters that would make it name something else than one file in our folder.
    const bool unsafe = std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || std::strchr("/\\:*?\"<>|", c) != nullptr;
    });
    // Refusing a leading dot rules out "." and ".." as well as hidden files.
    if (name.empty() || unsafe || name.front() == '.' || name.size() > kMaxNameBytes)
        return kFallbackName;
    return name;
}

// Judges by the file name alone, ignoring case; the content is not read.
InstallerKind installer_kind(const fs::path& file) {
    const std::string name = utf8_of(file.filename());
    if (ends_with_ignoring_case(name, ".appimage"))
        return InstallerKind::appimage;
    if (ends_with_ignoring_case(name, ".deb"))
        return InstallerKind::debian_package;
    return InstallerKind::program;
}

InstallerDownload download_installer(const std::string& url,
                                     const std::function<bool(std::uint64_t received)>& progress,
                                     int timeout_ms) {
    InstallerDownload result;
    if (url.empty()) {
        fail(result, "update_url_empty", {}, "Update URL is empty.");
        return result;
    }
    fs::path folder;
    // The helper fills in the log text and the detail but not the key, which is why the key is set
    // here.
    if (!make_private_folder(folder, result.error, result.error_reason)) {
        result.error_key = "update_temp_failed";
        return result;
    }
    result.file = folder / path_from_utf8(_installer_file_name(url));
    fetch_into(result, url, progress, timeout_ms);
    if (!result.ok()) {
        // Half an installer is of no use to anyone; nothing of it stays behind.
        std::error_code ignored;
        // The error_code overload does not throw on a failed removal, so the original failure is
        // still what the caller receives.
        fs::remove_all(folder, ignored);
        result.file.clear();
    }
    return result;
}

}  // namespace talvoro
