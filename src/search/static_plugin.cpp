/*
 * Serves hits straight from the plugin's definition, filtered by a case-insensitive substring
 * match on the title.
 */
#include "search/static_plugin.h"

#include <QString>
#include <nlohmann/json.hpp>

namespace talvoro {

namespace {
std::string lower(const std::string& text) {
    return QString::fromStdString(text).toLower().toStdString();
}
}  // namespace

std::string StaticPlugin::name() const {
    return _text("name", "Static");
}

std::vector<SearchResult> StaticPlugin::search(const std::string& query,
                                               const std::string& category) {
    const std::string needle = lower(query);
    std::vector<SearchResult> hits;
    auto samples = _definition.find("sample_results");
    if (samples == _definition.end() || !samples->is_array())
        return hits;
    for (const Json& entry : *samples) {
        if (!entry.is_object())
            throw SearchError("sample result is not an object");
        // Works on a copy so that a missing or non-text title can become "", which
        // search_result_from_json would otherwise reject, without altering the definition.
        Json fields = entry;
        if (!fields.contains("title") || !fields["title"].is_string())
            fields["title"] = "";
        const std::string title = fields["title"].get<std::string>();
        // Filtering comes before conversion, so an entry with a bad count throws only when its
        // title matches; an empty query converts them all.
        if (!needle.empty() && lower(title).find(needle) == std::string::npos)
            continue;
        SearchResult hit = search_result_from_json(fields);
        hit.source = name();
        // A requested category replaces the entry's own, which is kept only when none is
        // requested.
        if (!category.empty())
            hit.category = category;
        hits.push_back(std::move(hit));
    }
    return hits;
}

}  // namespace talvoro
