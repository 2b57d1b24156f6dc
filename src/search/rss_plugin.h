#pragma once

#include "search/plugin_base.h"

namespace talvoro {

// Hits from an RSS 2.0 or Atom feed; the feed's address selects what it returns.
class RssPlugin : public SearchPlugin {
public:
    using SearchPlugin::SearchPlugin;
    std::string name() const override;
    std::vector<SearchResult> search(const std::string& query,
                                     const std::string& category) override;
};

struct FeedEntry {
    std::string title;
    std::string published;
    std::vector<std::string> links;  // link elements and enclosures, in order
};

// Entries of an RSS or Atom document; throws SearchError when it is not well-formed XML.
std::vector<FeedEntry> parse_feed(const std::string& xml);

}  // namespace talvoro
