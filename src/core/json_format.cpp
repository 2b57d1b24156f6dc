/*
 * Prints JSON trees in an indented and a one-line form, and parses text into a tree without
 * throwing on malformed input. Both printers share one handler that replaces invalid UTF-8, where
 * the library's default would throw.
 */
#include "core/json_format.h"

#include <nlohmann/json.hpp>

namespace talvoro {

namespace {

constexpr auto kReplace = Json::error_handler_t::replace;

void write_spaced(const Json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            // Wrapping the key as a JSON string gives it the same quotes and escapes as a string
            // value.
            out += Json(key).dump(-1, ' ', true, kReplace);
            out += ": ";
            write_spaced(member, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ", ";
            first = false;
            write_spaced(item, out);
        }
        out += ']';
    } else {
        out += value.dump(-1, ' ', true, kReplace);
    }
}

bool nests_deeper_than(std::string_view text, int limit) {
    JsonNesting nesting;
    for (char c : text)
        if (nesting.step(c) > limit)
            return true;
    return false;
}

}  // namespace

std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', true, kReplace);
}

std::string dump_spaced(const Json& value) {
    std::string out;
    write_spaced(value, out);
    return out;
}

std::optional<Json> parse_json(std::string_view text) {
    // Checked on the raw text, before any tree is built: 100 open brackets pass, the 101st is
    // refused.
    if (nests_deeper_than(text, kMaxJsonDepth))
        return std::nullopt;
    // The false turns exceptions off, so malformed text comes back as a discarded value.
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

}  // namespace talvoro
