#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvoro {

// Texts every size, rate and time left of the window is printed with, in the window's
// language: Russian units when `lang` is "ru", English ones for any other code. A full
// stop is the decimal separator whatever the locale.
std::string format_bytes(std::optional<double> value, std::string_view lang = "en");
std::string format_rate(double bytes_per_sec, std::string_view lang = "en");
std::string format_eta(std::optional<long long> seconds, std::string_view lang = "en");

}  // namespace talvoro
