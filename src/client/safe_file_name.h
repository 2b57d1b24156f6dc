#pragma once

#include <string>
#include <string_view>

namespace talvoro {

// The file name for a .torrent fetched from `url`: the URL's last component (split at both
// kinds of slash) when it ends in ".torrent" and is a safe name on every desktop system:
// no control or reserved characters, not a device name, not only dots, no trailing dot or
// space, at most 200 bytes. Anything else gives "download.torrent".
std::string safe_torrent_file_name(std::string_view url);

}  // namespace talvoro
