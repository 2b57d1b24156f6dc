/*
 * Runs a plugin search on a detached thread and passes its answers on as signals. start() picks
 * the plugins and launches the thread; each answer comes back as a queued call to _deliver, which
 * counts it, trims it to the hit limit and reports the end after the last source. Session and
 * thread are tied by a Run, whose lock covers the owner pointer the thread posts to. The
 * generation number, raised by start() and stop(), weeds out answers that were already queued when
 * their search was dropped.
 */
#include "client/search_session.h"

#include <QMetaObject>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

namespace talvoro {

namespace {

void add_once(std::vector<std::string>& list, const std::string& value) {
    if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end())
        list.push_back(value);
}

bool offers(const SearchPlugin& plugin, const std::string& category) {
    const std::vector<std::string> offered = offered_categories(plugin);
    return offered.empty() || std::find(offered.begin(), offered.end(), category) != offered.end();
}

}  // namespace

std::vector<std::string> offered_categories(const SearchPlugin& plugin) {
    std::vector<std::string> categories;
    const Json& definition = plugin.definition();
    auto listed = definition.find("categories");
    // A "categories" array settles the matter even when it is empty: the sample results are then
    // not consulted. A value of another type is passed over.
    if (listed != definition.end() && listed->is_array()) {
        for (const Json& item : *listed)
            if (item.is_string())
                add_once(categories, item.get<std::string>());
        return categories;
    }
    auto samples = definition.find("sample_results");
    if (samples == definition.end() || !samples->is_array())
        return categories;
    for (const Json& entry : *samples) {
        if (!entry.is_object())
            continue;
        auto category = entry.find("category");
        if (category != entry.end() && category->is_string())
            add_once(categories, category->get<std::string>());
    }
    return categories;
}

std::vector<std::string> all_categories(const std::vector<std::shared_ptr<SearchPlugin>>& plugins) {
    std::vector<std::string> categories;
    for (const auto& plugin : plugins)
        for (const std::string& category : offered_categories(*plugin))
            add_once(categories, category);
    return categories;
}

SearchSession::SearchSession(SearchService& service, QObject* parent)
    : QObject(parent), _service(service) {
    // The name is spelt with its namespace, as in the signal's declaration, so that queued
    // connections can find the type.
    qRegisterMetaType<std::vector<SearchResult>>("std::vector<talvoro::SearchResult>");
}

SearchSession::~SearchSession() {
    _abandon_run();
}

void SearchSession::_abandon_run() {
    if (!_run)
        return;
    std::lock_guard guard(_run->lock);
    _run->cancelled = true;
    _run->owner = nullptr;
    _run.reset();
}

int SearchSession::start(const std::string& query, const std::string& category) {
    // Ends the earlier search first, so its finished() goes out before the counters below start
    // afresh.
    stop();
    // The list is copied here, on the owner's thread: reloading plugins later does not
    // touch what this search runs.
    std::vector<std::shared_ptr<SearchPlugin>> plugins;
    for (const auto& plugin : _service.plugin_manager().plugins)
        if (category.empty() || offers(*plugin, category))
            plugins.push_back(plugin);
    const unsigned generation = ++_generation;
    _sources = static_cast<int>(plugins.size());
    _answered = 0;
    _delivered = 0;
    _capped = false;
    // Both signals go out before start() returns, and _running stays false.
    if (plugins.empty()) {
        emit progress(0, 0);
        emit finished();
        return 0;
    }
    _running = true;
    _run = std::make_shared<Run>();
    _run->owner = this;
    std::thread([run = _run, cache = _service.cache(), generation, plugins = std::move(plugins),
                 query, category] {
        search_plugins(
            *cache, plugins, query, category,
            [&](PluginAnswer answer) {
                // Held across the test and the posting, so that _abandon_run cannot clear the
                // owner between the two. Calls still queued when the session is destroyed are
                // dropped by Qt.
                std::lock_guard guard(run->lock);
                if (!run->owner)
                    return;
                QMetaObject::invokeMethod(
                    run->owner,
                    [owner = run->owner, generation, answer = std::move(answer)]() mutable {
                        owner->_deliver(generation, std::move(answer));
                    },
                    Qt::QueuedConnection);
            },
            run->cancelled);
    }).detach();
    emit progress(0, _sources);
    return _sources;
}

void SearchSession::stop() {
    // Clearing the owner stops new postings only; the raised number makes calls already in the
    // queue stale.
    ++_generation;
    _abandon_run();
    // Stopping an idle session emits nothing.
    if (_running) {
        _running = false;
        emit finished();
    }
}

void SearchSession::_deliver(unsigned generation, PluginAnswer answer) {
    if (generation != _generation || !_running)
        return;
    ++_answered;
    if (!answer.error.empty()) {
        emit source_failed(QString::fromStdString(answer.source),
                           QString::fromStdString(answer.error),
                           QString::fromStdString(answer.error_text_key));
    } else {
        // With 980 hits delivered, an answer of 50 is cut to 20 and the search counts as capped.
        // Later answers then add no hits but still count as answered, or the search would not
        // finish.
        const size_t room = static_cast<size_t>(MAX_RESULTS - _delivered);
        if (answer.hits.size() > room) {
            answer.hits.resize(room);
            _capped = true;
        }
        if (!answer.hits.empty()) {
            _delivered += static_cast<int>(answer.hits.size());
            emit results_added(answer.hits);
        }
    }
    emit progress(_answered, _sources);
    if (_answered == _sources) {
        _running = false;
        emit finished();
    }
}

}  // namespace talvoro
