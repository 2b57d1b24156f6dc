#pragma once

// Text in a named legacy charset to UTF-8, with the system's converter: iconv on POSIX
// systems, the code pages of MultiByteToWideChar on Windows.

#include <optional>
#include <string>
#include <string_view>

namespace talvoro {

// `charset` as a web page names it (lower case, e.g. "windows-1251", "shift_jis"). Empty
// when the charset is unknown or the bytes are not valid in it.
std::optional<std::string> to_utf8(std::string_view bytes, const std::string& charset);

}  // namespace talvoro
