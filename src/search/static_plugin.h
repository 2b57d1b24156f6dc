#pragma once

#include "search/plugin_base.h"

namespace talvoro {

// A fixed list of hits from the definition's sample_results.
class StaticPlugin : public SearchPlugin {
public:
    using SearchPlugin::SearchPlugin;
    std::string name() const override;
    std::vector<SearchResult> search(const std::string& query,
                                     const std::string& category) override;
};

}  // namespace talvoro
