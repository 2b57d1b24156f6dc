#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "search/plugin_manager.h"

namespace talvoro {

class Storage;

// One plugin's answer to one query: its hits, or the failure that ended its search.
struct PluginAnswer {
    std::string source;
    std::vector<SearchResult> hits;
    std::string error;  // empty on success
};

// Runs one query against every plugin in parallel, each plugin's answer cached in the
// local database for search.cache_seconds. Blocks until all plugins are done: callers on
// the GUI thread run it on a background thread.
class SearchService {
public:
    SearchService(const Config& config, Storage& storage);

    // Hits grouped by plugin in the order the plugins finish; failing plugins are dropped.
    std::vector<SearchResult> search(const std::string& query, const std::string& category = {});

    // Runs `plugins` as `search` runs the loaded ones, handing each answer to `on_answer`
    // on the pool thread that produced it. Once `cancelled` is true, plugins that have not
    // begun are skipped and the requests and pauses of running ones break off. Returns when
    // every begun plugin has answered.
    void search_plugins(const std::vector<std::shared_ptr<SearchPlugin>>& plugins,
                        const std::string& query, const std::string& category,
                        const std::function<void(PluginAnswer)>& on_answer,
                        const std::atomic<bool>& cancelled);

    // One plugin's hits through the cache; throws when the plugin or the cache fails.
    std::vector<SearchResult> _search_plugin(SearchPlugin& plugin, const std::string& query,
                                             const std::string& category);

    PluginManager& plugin_manager() { return _manager; }

private:
    Storage& _storage;
    long long _cache_seconds;
    PluginManager _manager;
};

}  // namespace talvoro
