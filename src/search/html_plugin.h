#pragma once

#include "search/html_document.h"
#include "search/plugin_base.h"

namespace talvoro {

// Hits scraped from a results page: one element per hit, fields by CSS selector
// ("selector" takes the text, "selector@attr" an attribute).
class HtmlPlugin : public SearchPlugin {
public:
    // Throws SearchError when delay_seconds is not a number.
    HtmlPlugin(const Config& config, Json definition);
    std::string name() const override;
    std::vector<SearchResult> search(const std::string& query,
                                     const std::string& category) override;

    // The hits of one decoded page, as `search` reads them; the limits' stop flag is the
    // thread's search stop flag.
    std::vector<SearchResult> _parse_page(const std::string& utf8_html, const std::string& category,
                                          HtmlLimits limits = {}) const;

private:
    double _delay_seconds = 0;
};

}  // namespace talvoro
