/*
 * Turns byte counts, transfer rates and durations into short display text with Russian or English
 * units. Sizes and rates from 1 KB/s up share one formatter with a single decimal, while smaller
 * rates and durations are printed as whole numbers. A missing size and a missing or negative
 * duration become "--".
 */
#include "client/format.h"

#include <charconv>
#include <cmath>

namespace talvoro {

namespace {

// One decimal, correctly rounded with ties to even, independent of the C locale.
std::string one_decimal(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string format_bytes(std::optional<double> value, std::string_view lang) {
    if (!value)
        return "--";
    static const char* const english[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    static const char* const russian[] = {"Б", "КБ", "МБ", "ГБ", "ТБ", "ПБ"};
    const char* const* units = lang == "ru" ? russian : english;
    double amount = *value;
    // 1536 is divided once and gives "1.5 KB". After five divisions the loop ends, so anything
    // larger stays in PB, however big the number.
    for (int unit = 0; unit < 5; ++unit) {
        if (amount < 1024)
            return one_decimal(amount) + " " + units[unit];
        amount /= 1024;
    }
    return one_decimal(amount) + " " + units[5];
}

std::string format_rate(double r, std::string_view lang) {
    const bool ru = lang == "ru";
    if (r <= 0)
        return ru ? "0 КБ/с" : "0 KB/s";
    // The unit is chosen before rounding, so 1048575 bytes per second still prints as "1024.0
    // KB/s".
    if (r / 1024 >= 1024)
        return one_decimal(r / 1048576) + (ru ? " МБ/с" : " MB/s");
    if (r / 1024 >= 1)
        return one_decimal(r / 1024) + (ru ? " КБ/с" : " KB/s");
    // Below 1 KB/s the fraction is cut off, not rounded: 0.9 gives "0 B/s".
    return std::to_string(static_cast<long long>(std::trunc(r))) + (ru ? " Б/с" : " B/s");
}

std::string format_eta(std::optional<long long> seconds, std::string_view lang) {
    if (!seconds || *seconds < 0)
        return "--";
    const bool ru = lang == "ru";
    const std::string hours = ru ? " ч" : "h";
    const std::string minutes = ru ? " мин" : "m";
    const std::string secs = ru ? " с" : "s";
    const long long h = *seconds / 3600;
    const long long m = *seconds % 3600 / 60;
    const long long s = *seconds % 60;
    // 359999 seconds still print as "99h 59m"; 360000 give ">99h".
    if (h > 99)
        return ">99" + hours;
    if (h > 0)
        return std::to_string(h) + hours + " " + std::to_string(m) + minutes;
    if (m > 0)
        return std::to_string(m) + minutes + " " + std::to_string(s) + secs;
    return std::to_string(s) + secs;
}

}  // namespace talvoro
