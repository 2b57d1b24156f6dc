/*
 * Runs one query over several plugins at once and keeps their hits in the local database.
 * search_plugins starts a small thread pool whose workers draw plugin indexes from a shared
 * counter and send each plugin through SearchCache::search, which reads stored rows first and
 * calls the plugin only on a miss. A failing plugin becomes a PluginAnswer with an error text, so
 * it does not stop the others. SearchService::search joins the hits into one list under a lock.
 */
#include "search/search_service.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/config.h"
#include "core/log.h"

namespace talvoro {

namespace {
constexpr size_t kMaxThreads = 8;
}  // namespace

SearchCache::SearchCache(Storage storage, long long max_age_seconds)
    : _storage(std::move(storage)), _max_age_seconds(max_age_seconds) {}

std::vector<SearchResult> SearchCache::search(SearchPlugin& plugin, const std::string& query,
                                              const std::string& category) {
    // The key joins both parts, so "ubuntu" in category "linux" is stored under "ubuntu|linux" and
    // without a category under "ubuntu|".
    const std::string key = query + "|" + category;
    const std::string source = plugin.name();
    if (std::optional<Json> cached = _storage.get_cached_search(source, key, _max_age_seconds)) {
        if (!cached->is_array())
            throw SearchError("cached row is not a list");
        std::vector<SearchResult> hits;
        for (const Json& item : *cached)
            hits.push_back(search_result_from_json(item));
        return hits;
    }
    std::vector<SearchResult> hits = plugin.search(query, category);
    Json rows = Json::array();
    for (const SearchResult& hit : hits)
        rows.push_back(search_result_to_json(hit));
    // Reached only after the plugin returned, so a failed search stores nothing and the next one
    // asks the plugin again; an empty hit list is stored like any other.
    _storage.cache_search(source, key, rows);
    return hits;
}

void search_plugins(SearchCache& cache, const std::vector<std::shared_ptr<SearchPlugin>>& plugins,
                    const std::string& query, const std::string& category,
                    const std::function<void(PluginAnswer)>& on_answer,
                    const std::atomic<bool>& cancelled) {
    if (plugins.empty())
        return;
    std::atomic<size_t> next{0};
    auto work = [&] {
        SearchStopScope stop_scope(&cancelled);
        // Each index is drawn once. With ten plugins, eight threads start and the two plugins left
        // over go to whichever workers get free first.
        for (size_t i = next++; i < plugins.size() && !cancelled; i = next++) {
            PluginAnswer answer;
            try {
                answer.source = plugins[i]->name();
                answer.hits = cache.search(*plugins[i], query, category);
            } catch (const std::exception& error) {
                log_caught("Search in " + answer.source);
                answer.hits.clear();
                answer.error = error.what();
                if (const auto* known = dynamic_cast<const SearchError*>(&error))
                    answer.error_text_key = known->text_key();
            }
            // Runs outside the try block on a pool thread, so an exception leaving the callback
            // would end the program.
            on_answer(std::move(answer));
        }
    };
    std::vector<std::thread> pool;
    const size_t threads = std::min(kMaxThreads, plugins.size());
    for (size_t i = 0; i < threads; ++i)
        pool.emplace_back(work);
    // The workers refer to locals of this function, so it must not return before they end.
    for (std::thread& thread : pool)
        thread.join();
}

SearchService::SearchService(const Config& config, Storage& storage)
    : _cache(
          std::make_shared<SearchCache>(storage, config.get_int({"search", "cache_seconds"}, 600))),
      _manager(config) {}

std::vector<SearchResult> SearchService::search(const std::string& query,
                                                const std::string& category) {
    std::vector<SearchResult> results;
    std::mutex results_lock;
    const std::atomic<bool> never{false};
    search_plugins(
        *_cache, _manager.plugins, query, category,
        [&](PluginAnswer answer) {
            std::lock_guard guard(results_lock);
            results.insert(results.end(), std::make_move_iterator(answer.hits.begin()),
                           std::make_move_iterator(answer.hits.end()));
        },
        never);
    return results;
}

}  // namespace talvoro
