#pragma once

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_format.h"

namespace talvoro {

class Config;

// The longest search page or feed a plugin reads into memory.
constexpr std::size_t kMaxSearchPageBytes = 8 * 1024 * 1024;

// One search hit.
struct SearchResult {
    std::string title;
    std::string size;
    long long seeders = 0;
    long long leechers = 0;
    std::string published_at;
    std::string quality;
    std::string language;
    std::string magnet;
    std::string torrent_url;
    std::string source;
    std::string category;
    std::string page_url;  // the hit's own web page, if the source gives one
};

// Any failure inside one plugin's search; the service drops that plugin's hits.
// `text_key`, when set, names the failure's text in the translation table.
class SearchError : public std::runtime_error {
public:
    explicit SearchError(const std::string& what, std::string text_key = {})
        : std::runtime_error(what), _text_key(std::move(text_key)) {}
    const std::string& text_key() const { return _text_key; }

private:
    std::string _text_key;
};

// The fields under their names, as the cache stores them.
Json search_result_to_json(const SearchResult& result);
// Members other than the counts are taken as text. Throws SearchError when the object
// has no text title or a count that is not an integer.
SearchResult search_result_from_json(const Json& value);

// A count given as a JSON number (truncated toward zero) or as decimal text; anything
// else throws SearchError.
long long count_from_json(const Json& value);
// A count in page text: decimal with an optional sign, empty as 0; else SearchError.
long long count_from_text(const std::string& text);

// "{{query}}" and "{{category}}" replaced by their form-encoded values.
std::string _build_url(const std::string& url_template, const std::string& query,
                       const std::string& category);
std::string form_encode(const std::string& text);

// The stop flag of the search that runs on this thread, for the plugins' requests and
// waits; null outside a stoppable search.
const std::atomic<bool>* search_stop_flag();

// Makes `flag` this thread's stop flag for its lifetime.
class SearchStopScope {
public:
    explicit SearchStopScope(const std::atomic<bool>* flag);
    ~SearchStopScope();
    SearchStopScope(const SearchStopScope&) = delete;
    SearchStopScope& operator=(const SearchStopScope&) = delete;

private:
    const std::atomic<bool>* _previous;
};

// The base of the plugin kinds; each kind keeps its whole definition.
class SearchPlugin {
public:
    SearchPlugin(const Config& config, Json definition);
    virtual ~SearchPlugin() = default;

    virtual std::string name() const = 0;
    virtual std::vector<SearchResult> search(const std::string& query,
                                             const std::string& category) = 0;

    const Json& definition() const { return _definition; }

protected:
    // The definition's text member, or `fallback` when absent or not text.
    std::string _text(const char* key, const std::string& fallback = {}) const;

    const Config& _config;
    Json _definition;
};

}  // namespace talvoro
