/*
 * Searches a website by fetching its results page and scraping the hits with selectors from the
 * plugin's definition. A search waits out the configured pause, builds and sends the request,
 * decodes the body to UTF-8 and hands it to the page parser, which makes one result per matching
 * element. Errors from the HTML layer are turned into SearchError on the way out. The thread's
 * stop flag reaches the pause, the request and the parsing alike.
 */
#include "search/html_plugin.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "net/http_client.h"
#include "search/html_document.h"
#include "search/page_decoding.h"

namespace talvoro {

namespace {

// Bounds the request alone; parsing has its own time limit in HtmlLimits.
constexpr int kPageTimeoutMs = 20000;

// The first '@' splits the rule: "a.link@href" becomes the selector "a.link" and the attribute
// "href". Only the first match inside the hit is read, and no match gives an empty text. A rule
// with nothing before the '@' makes select throw.
std::string field_value(const HtmlDocument& page, HtmlDocument::Element hit,
                        const std::string& rule) {
    const size_t at = rule.find('@');
    const std::string selector = at == std::string::npos ? rule : rule.substr(0, at);
    std::vector<HtmlDocument::Element> found = page.select(selector, hit);
    if (found.empty())
        return {};
    if (at == std::string::npos)
        return HtmlDocument::joined_text(found.front());
    return HtmlDocument::attribute(found.front(), rule.substr(at + 1));
}

}  // namespace

HtmlPlugin::HtmlPlugin(const Config& config, Json definition)
    : SearchPlugin(config, std::move(definition)) {
    auto delay = _definition.find("delay_seconds");
    // A null delay counts as absent and leaves the default of 0, which means no pause.
    if (delay != _definition.end() && !delay->is_null()) {
        if (!delay->is_number())
            throw SearchError("delay_seconds is not a number");
        _delay_seconds = delay->get<double>();
    }
}

std::string HtmlPlugin::name() const {
    return _text("name", "HTML");
}

std::vector<SearchResult> HtmlPlugin::_parse_page(const std::string& utf8_html,
                                                  const std::string& category,
                                                  HtmlLimits limits) const {
    limits.stop = search_stop_flag();
    HtmlDocument page(utf8_html, limits);
    const Json fields = _definition.value("fields", Json::object());
    std::vector<SearchResult> hits;
    // A definition without a result_selector gives an empty selector here, which select rejects by
    // throwing.
    for (HtmlDocument::Element element : page.select(_text("result_selector"))) {
        // Each hit runs up to nine further queries, so the limits are looked at again before each
        // one.
        page.check_limits();
        auto text_of = [&](const char* field) -> std::string {
            auto rule = fields.find(field);
            if (rule == fields.end() || !rule->is_string())
                return {};
            return field_value(page, element, rule->get<std::string>());
        };
        SearchResult hit;
        hit.title = text_of("title");
        hit.size = text_of("size");
        // A missing rule or element gives an empty text and so a count of 0, but text that is not
        // a count throws and ends the whole page, not just this hit.
        hit.seeders = count_from_text(text_of("seeders"));
        hit.leechers = count_from_text(text_of("leechers"));
        hit.published_at = text_of("published_at");
        hit.quality = text_of("quality");
        hit.language = text_of("language");
        hit.magnet = text_of("magnet");
        hit.torrent_url = text_of("torrent_url");
        hit.page_url = text_of("page_url");
        hit.source = name();
        hit.category = category;
        hits.push_back(std::move(hit));
    }
    return hits;
}

std::vector<SearchResult> HtmlPlugin::search(const std::string& query,
                                             const std::string& category) {
    const std::atomic<bool>* stop = search_stop_flag();
    if (_delay_seconds > 0) {
        // In short steps, so that a stopped search does not sit out the whole pause.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(_delay_seconds));
        while (std::chrono::steady_clock::now() < until) {
            if (stop && *stop)
                throw SearchError("stopped");
            // Sleeps at most 50 ms at a time: a pause of 0.12 seconds takes about 50, 50 and 20.
            // The clock is read again here, so the remainder may be negative, and sleep_for then
            // returns at once.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
        }
    }
    HttpRequest request{
        _build_url(_text("search_url_template"), query, category), {}, kPageTimeoutMs, true};
    request.max_body_bytes = kMaxSearchPageBytes;
    request.cancelled = stop;
    const Json headers = _definition.value("headers", Json::object());
    for (const auto& [header, value] : headers.items()) {
        // Header values that are not text are skipped.
        if (value.is_string())
            request.headers.push_back({header, value.get<std::string>()});
    }
    HttpResponse response = http_get(request);
    if (!response.error.empty())
        throw SearchError(response.error);
    if (response.status >= 400)
        throw SearchError("page answered " + std::to_string(response.status));
    try {
        return _parse_page(decode_page(response.body, response.header("Content-Type")), category);
    } catch (const HtmlPageTooComplex& error) {
        throw SearchError(error.what(), "search_page_too_complex");
    } catch (const HtmlQueryError& error) {
        throw SearchError(error.what());
    }
}

}  // namespace talvoro
