#pragma once

#include <string>
#include <string_view>

namespace talvoro {

// The page body as UTF-8: the charset of the Content-Type header, ISO-8859-1 for a text
// type without one, and detection from the bytes when the header names no charset.
// An unknown charset is read as UTF-8 with invalid bytes replaced.
std::string decode_page(std::string_view body, std::string_view content_type);

// The charset parameter of a Content-Type value, lower case; empty when none.
std::string charset_of(std::string_view content_type);

}  // namespace talvoro
