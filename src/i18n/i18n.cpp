/*
 * Looks up interface texts by key and fills in their named values. The table rows are turned once
 * into an English and a Russian map. A lookup takes the language from the configuration or the
 * system locale, searches that map, then the English one, then settles for the key, and only then
 * substitutes values.
 */
#include "i18n/i18n.h"

#include <QLocale>
#include <unordered_map>

#include "core/config.h"
#include "i18n/translation_table.h"

namespace talvoro {

namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

struct Tables {
    Table en;
    Table ru;
};

// The maps are built on the first call and shared by later ones; C++ runs the initialiser once
// even if threads race. They hold views, not copies, so the rows' strings must be non-null and
// stay alive. For a repeated key, the last row wins.
const Tables& tables() {
    static const Tables built = [] {
        Tables result;
        for (const TranslationRow& row : translation_rows()) {
            result.en[row.key] = row.en;
            result.ru[row.key] = row.ru;
        }
        return result;
    }();
    return built;
}

}  // namespace

std::string language_for_locale(const std::string& locale_name) {
    const bool russian = locale_name.size() >= 2 &&
                         (locale_name[0] == 'r' || locale_name[0] == 'R') &&
                         (locale_name[1] == 'u' || locale_name[1] == 'U');
    return russian ? "ru" : "en";
}

std::string get_language(const Config& config) {
    std::string language = config.get_string({"ui", "language"}, "");
    if (!language.empty())
        return language;
    return language_for_locale(QLocale::system().name().toStdString());
}

// Text is gathered in a local string and moved to the output at the end, which keeps a failed call
// from changing it. With n = 5, "{{{n}}}" becomes "{5}": doubled brace, placeholder, doubled
// brace.
bool fill_placeholders(std::string_view text, TrValues values, std::string& out) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '{') {
            if (i + 1 < text.size() && text[i + 1] == '{') {
                result += '{';
                ++i;
                continue;
            }
            size_t close = text.find('}', i + 1);
            if (close == std::string_view::npos)
                return false;
            std::string_view name = text.substr(i + 1, close - i - 1);
            const std::string* value = nullptr;
            // There is no early exit, so a name given twice takes its last value.
            for (const auto& [value_name, value_text] : values) {
                if (value_name == name)
                    value = &value_text;
            }
            if (!value)
                return false;
            result += *value;
            i = close;
        } else if (c == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                result += '}';
                ++i;
                continue;
            }
            return false;
        } else {
            result += c;
        }
    }
    out = std::move(result);
    return true;
}

std::string t(std::string_view key, const Config& config, TrValues values) {
    const std::string language = get_language(config);
    const Tables& all = tables();
    // Any configured language other than exactly "ru" reads the English map.
    const Table& chosen = language == "ru" ? all.ru : all.en;
    std::string text;
    if (auto it = chosen.find(key); it != chosen.end()) {
        text = it->second;
    } else if (auto en = all.en.find(key); en != all.en.end()) {
        text = en->second;
    } else {
        text = key;
    }
    // Without values the text skips the filler, so doubled braces stay doubled.
    if (values.size() == 0)
        return text;
    std::string filled;
    return fill_placeholders(text, values, filled) ? filled : text;
}

}  // namespace talvoro
