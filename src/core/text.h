#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace talvoro {

// The text without white space (space, tab, line breaks, form feed, vertical tab) at
// either end.
std::string trim(std::string_view text);

// The calendar time of `when` in the local time zone.
std::tm local_time(std::time_t when);

}  // namespace talvoro
