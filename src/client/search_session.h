#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "search/search_service.h"

namespace talvoro {

// The categories a plugin offers: its definition's "categories" list, else (for fixed
// lists) the distinct categories of its entries; empty when it names none.
std::vector<std::string> offered_categories(const SearchPlugin& plugin);

// The loaded plugins' categories, each once, in first-seen order.
std::vector<std::string> all_categories(const std::vector<std::shared_ptr<SearchPlugin>>& plugins);

// One search at a time over the service, off the GUI thread: answers arrive through queued
// signals on the session's thread, plugin by plugin. A new search or stop() drops whatever
// the earlier one still delivers. At most MAX_RESULTS hits are handed out per search.
class SearchSession : public QObject {
    Q_OBJECT
public:
    static constexpr int MAX_RESULTS = 1000;

    explicit SearchSession(SearchService& service, QObject* parent = nullptr);
    // Skips the plugins that have not begun, breaks off the running ones and waits for them.
    ~SearchSession() override;

    // Queries the loaded plugins that offer `category` (an empty category asks them all;
    // a plugin that names no categories is always asked). Returns the number of sources.
    int start(const std::string& query, const std::string& category);
    void stop();

    bool running() const { return _running; }
    int sources() const { return _sources; }
    int answered() const { return _answered; }
    int delivered() const { return _delivered; }
    bool capped() const { return _capped; }

signals:
    void results_added(const std::vector<talvoro::SearchResult>& hits);
    void source_failed(const QString& source, const QString& error);
    // After every answer: how many of the sources have answered.
    void progress(int answered, int sources);
    // Every source answered, or the search was stopped.
    void finished();

private:
    struct Run {
        std::atomic<bool> cancelled{false};
        std::atomic<bool> done{false};
        std::thread thread;
    };
    void _deliver(unsigned generation, PluginAnswer answer);
    void _reap_finished_runs();

    SearchService& _service;
    std::vector<std::unique_ptr<Run>> _runs;
    unsigned _generation = 0;
    bool _running = false;
    int _sources = 0;
    int _answered = 0;
    int _delivered = 0;
    bool _capped = false;
};

}  // namespace talvoro
