/*
 * Reduces a URL to the text after its last slash and returns that text only if it passes a series
 * of checks. The first failed check answers with the fallback name; a name is rejected whole
 * rather than repaired, so percent escapes stay as written.
 */
#include "client/safe_file_name.h"

#include <QString>
#include <array>

namespace talvoro {

namespace {

constexpr const char* kFallback = "download.torrent";

// Only the text before the first dot counts, trimmed and upper-cased: "com1 .x.torrent" gives
// "COM1" and matches.
bool is_device_name(const std::string& name) {
    // Windows treats these as devices whatever the extension: "CON.torrent" included.
    std::string stem =
        QString::fromStdString(name).section('.', 0, 0).trimmed().toUpper().toStdString();
    static const std::array<const char*, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    for (const char* device : plain)
        if (stem == device)
            return true;
    if (stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) &&
        stem[3] >= '0' && stem[3] <= '9')
        return true;
    return false;
}

}  // namespace

std::string safe_torrent_file_name(std::string_view url) {
    size_t cut = url.find_last_of("/\\");
    std::string name(cut == std::string_view::npos ? url : url.substr(cut + 1));
    // Nine bytes is the suffix plus one, so a bare ".torrent" falls back.
    if (name.size() < 9 || name.compare(name.size() - 8, 8, ".torrent") != 0)
        return kFallback;
    if (name.size() > 200)
        return kFallback;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f)
            return kFallback;
        if (std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos)
            return kFallback;
    }
    // Qt decodes invalid bytes to replacement characters, which do not encode back to the same
    // bytes.
    if (QString::fromUtf8(name.data(), static_cast<int>(name.size())).toUtf8().toStdString() !=
        name)
        return kFallback;  // not valid UTF-8
    std::string stem = name.substr(0, name.size() - 8);
    if (stem.find_first_not_of('.') == std::string::npos || stem.back() == ' ')
        return kFallback;
    if (is_device_name(name))
        return kFallback;
    return name;
}

}  // namespace talvoro
