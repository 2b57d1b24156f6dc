#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/records.h"
#include "i18n/i18n.h"

namespace talvoro {

// The Overview tab's lines, label and value, in the window's language. Times are local;
// unknown values are "--". The save folder, info hash and magnet link come last but one
// so that the tab can make them clickable or selectable.
struct OverviewLine {
    std::string key;  // translation key of the label, also the line's identity
    std::string value;
};
std::vector<OverviewLine> overview_lines(const TorrentDetails& details, const Translator& t,
                                         const std::string& lang);

// A per-torrent limit in bytes per second as the dialogs show it: KB/s, 0 for none.
int limit_kb_of(int bytes_per_second);

}  // namespace talvoro
