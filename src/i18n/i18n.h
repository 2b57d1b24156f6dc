#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace talvoro {

class Config;

// Named values put into a text's {placeholders}.
using TrValues = std::initializer_list<std::pair<std::string_view, std::string>>;

// ui.language when non-empty (taken as it is), else "ru" or "en" from the system locale.
std::string get_language(const Config& config);

// "ru" for a locale name such as ru_RU (any case), else "en".
std::string language_for_locale(const std::string& locale_name);

// The key's text in the configured language; English, then the key itself, stand in for
// what is missing. With values, {name} placeholders are filled; a text that cannot be
// filled comes back unfilled.
std::string t(std::string_view key, const Config& config, TrValues values = {});

// Fills {name} placeholders; "{{" and "}}" are single braces. False, with `out`
// untouched, when a placeholder has no value or a brace is unmatched.
bool fill_placeholders(std::string_view text, TrValues values, std::string& out);

// `t` bound to one configuration tree, as the window and its dialogs use it.
class Translator {
public:
    explicit Translator(const Config& config) : _config(config) {}
    std::string operator()(std::string_view key, TrValues values = {}) const {
        return t(key, _config, values);
    }
    const Config& config() const { return _config; }

private:
    const Config& _config;
};

}  // namespace talvoro
