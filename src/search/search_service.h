#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/storage.h"
#include "search/plugin_manager.h"

namespace talvoro {

// One plugin's answer to one query: its hits, or the failure that ended its search.
struct PluginAnswer {
    std::string source;
    std::vector<SearchResult> hits;
    std::string error;           // empty on success
    std::string error_text_key;  // the failure's text in the translation table, when it has one
};

// The local database's answers to earlier searches, kept search.cache_seconds. It holds
// its own copy of the store's address, so a search may use it after the service is gone.
class SearchCache {
public:
    SearchCache(Storage storage, long long max_age_seconds);

    // One plugin's hits through the cache; throws when the plugin or the cache fails.
    std::vector<SearchResult> search(SearchPlugin& plugin, const std::string& query,
                                     const std::string& category);

private:
    Storage _storage;
    long long _max_age_seconds;
};

// Runs `plugins` in parallel through `cache`, handing each answer to `on_answer` on the
// pool thread that produced it. Once `cancelled` is true, plugins that have not begun are
// skipped and the requests, pauses and page parses of running ones break off. Returns when
// every begun plugin has answered.
void search_plugins(SearchCache& cache, const std::vector<std::shared_ptr<SearchPlugin>>& plugins,
                    const std::string& query, const std::string& category,
                    const std::function<void(PluginAnswer)>& on_answer,
                    const std::atomic<bool>& cancelled);

// Runs one query against every loaded plugin in parallel, each plugin's answer cached in
// the local database. Blocks until all plugins are done: callers on the GUI thread run
// search_plugins over cache() on a thread of their own.
class SearchService {
public:
    SearchService(const Config& config, Storage& storage);

    // Hits grouped by plugin in the order the plugins finish; failing plugins are dropped.
    std::vector<SearchResult> search(const std::string& query, const std::string& category = {});

    std::shared_ptr<SearchCache> cache() const { return _cache; }
    PluginManager& plugin_manager() { return _manager; }

private:
    std::shared_ptr<SearchCache> _cache;
    PluginManager _manager;
};

}  // namespace talvoro
