#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace talvoro {

using Json = nlohmann::ordered_json;

// The form of config.json and session.json: two-space indent, non-ASCII as \u escapes,
// {} and [] for empty containers, no line break at the end.
std::string dump_pretty(const Json& value);

// One line, ", " between items and ": " after names, non-ASCII as \u escapes.
std::string dump_spaced(const Json& value);

// Deepest nesting of arrays and objects that parse_json accepts. Deeper trees would
// overflow the stack when copied or printed, so outside input that deep counts as malformed.
constexpr int kMaxJsonDepth = 100;

// Follows the nesting of arrays and objects in JSON text a character at a time, brackets
// inside strings left out; exact for valid JSON.
class JsonNesting {
public:
    // The depth after `c`.
    int step(char c) {
        if (_in_string) {
            if (_escaped)
                _escaped = false;
            else if (c == '\\')
                _escaped = true;
            else if (c == '"')
                _in_string = false;
        } else if (c == '"') {
            _in_string = true;
        } else if (c == '[' || c == '{') {
            ++_depth;
        } else if (c == ']' || c == '}') {
            --_depth;
        }
        return _depth;
    }

private:
    int _depth = 0;
    bool _in_string = false;
    bool _escaped = false;
};

// Parses text; nullopt when it is not valid JSON or nests deeper than kMaxJsonDepth.
// Every JSON that comes from outside the process is read through here.
std::optional<Json> parse_json(std::string_view text);

}  // namespace talvoro
