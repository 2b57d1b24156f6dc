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
bool make_private_folder(fs::path& out, std::string& error) {
    std::error_code ec;
    const fs::path temp = temp_dir();
    fs::create_directories(temp, ec);
    if (ec) {
        error = "Can't create " + utf8_of(temp) + ": " + ec.message();
        return false;
    }
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = temp / ("semrik_update_" + std::to_string(random()));
        if (fs::create_directory(candidate, ec)) {
            out = candidate;
            return true;
        }
    }
    error = "Can't create a temporary folder in " + utf8_of(temp);
    return false;
#else
    std::string pattern = (temp / "semrik_update_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        error = "Can't create a temporary folder in " + utf8_of(temp) + ": " + std::strerror(errno);
        return false;
    }
    out = pattern;
    return true;
#endif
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
        result.error = "Can't write " + utf8_of(result.file) + ": " + std::strerror(errno);
        return;
    }
    std::string write_error;
    HttpRequest request{url, {}, timeout_ms, true};
    request.idle_timeout = true;
    const HttpResponse response = http_download(request, [&](std::string_view chunk) {
        if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) {
            write_error = "Can't write " + utf8_of(result.file) + ": " + std::strerror(errno);
            return false;
        }
        result.bytes += chunk.size();
        return !progress || progress(result.bytes);
    });
    std::fflush(out);
#ifndef _WIN32
    ::fsync(::fileno(out));  // a failure to force is not fatal
#else
    ::_commit(::_fileno(out));
#endif
    std::fclose(out);

    if (!write_error.empty()) {
        result.error = write_error;
        return;
    }
    if (!response.error.empty()) {
        result.error = response.error;
        return;
    }
    if (response.status >= 400 || response.status == 0) {
        result.error = "HTTP error " + std::to_string(response.status);
        return;
    }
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
    if (result.announced > 0 &&
        result.bytes <
            std::max<std::uint64_t>(INSTALLER_MIN_ANNOUNCED_BYTES, result.announced * 9 / 10)) {
        result.error_key = "update_download_incomplete";
        return;
    }
    if (installer_kind(result.file) == InstallerKind::appimage) {
        fs::permissions(result.file, fs::perms::owner_exec, fs::perm_options::add, ec);
        if (ec)
            result.error = "Can't make " + utf8_of(result.file) + " executable: " + ec.message();
    }
}

}  // namespace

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
    if (name.empty() || unsafe || name.front() == '.' || name.size() > kMaxNameBytes)
        return kFallbackName;
    return name;
}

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
        result.error = "Update URL is empty.";
        return result;
    }
    fs::path folder;
    if (!make_private_folder(folder, result.error))
        return result;
    result.file = folder / path_from_utf8(_installer_file_name(url));
    fetch_into(result, url, progress, timeout_ms);
    if (!result.ok()) {
        // Half an installer is of no use to anyone; nothing of it stays behind.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        result.file.clear();
    }
    return result;
}

}  // namespace talvoro
