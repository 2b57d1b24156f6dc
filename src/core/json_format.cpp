/*
 * Turns JSON trees into text in two layouts and reads text back into trees. Both writers escape
 * non-ASCII characters and put a replacement character in place of invalid UTF-8 instead of
 * throwing. The reader measures nesting before it builds anything, so a tree that is too deep
 * never comes to exist.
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
            // Wrapping the name in a Json value gives it the same quoting and escaping as string
            // values.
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

// Counts brackets outside strings; exact for valid JSON, which is all the parser accepts.
bool nests_deeper_than(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // The character after a backslash is passed over, so the inner quote of "a\"[" does
            // not end the string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, [[1]] passes and [[[ is refused at its third bracket.
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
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
    if (nests_deeper_than(text, kMaxJsonDepth))
        return std::nullopt;
    // The final false turns exceptions off: malformed text comes back as a discarded value.
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

}  // namespace talvoro
