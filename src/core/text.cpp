/*
 * Two stateless text and time helpers: trim copies out the part between the outer white space, and
 * local_time picks the platform's conversion that fills a caller-owned struct.
 */
#include "core/text.h"

namespace talvoro {

std::string trim(std::string_view text) {
    constexpr std::string_view kWhitespace = " \t\n\r\f\v";
    const size_t begin = text.find_first_not_of(kWhitespace);
    if (begin == std::string_view::npos)
        return {};
    const size_t end = text.find_last_not_of(kWhitespace);
    return std::string(text.substr(begin, end - begin + 1));
}

std::tm local_time(std::time_t when) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &when);
#else
    localtime_r(&when, &local);
#endif
    return local;
}

}  // namespace talvoro
