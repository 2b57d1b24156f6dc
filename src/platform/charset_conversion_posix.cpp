/*
 * Converts the whole input with one iconv call, giving no result when the charset is unknown or
 * the call fails.
 */
#include "platform/charset_conversion.h"

#include <iconv.h>

namespace talvoro {

std::optional<std::string> to_utf8(std::string_view bytes, const std::string& charset) {
    iconv_t converter = iconv_open("UTF-8", charset.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string result(bytes.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char* target = result.data();
    size_t out_left = result.size();
    const size_t status = iconv(converter, &in, &in_left, &target, &out_left);
    iconv_close(converter);
    if (status == static_cast<size_t>(-1))
        return std::nullopt;
    // Drops the unused tail: 5 bytes get a buffer of 36, and if 26 remain, 10 are kept.
    result.resize(result.size() - out_left);
    return result;
}

}  // namespace talvoro
