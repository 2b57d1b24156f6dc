#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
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
//
// Nothing ever waits for a search's thread: a stopped search, or one still running when the
// session goes, winds down on its own. It keeps shared hold of all it uses (its plugins, the
// cache, its run state), never of the session or the service, and the process does not
// join it at exit either.
class SearchSession : public QObject {
    Q_OBJECT
public:
    static constexpr int MAX_RESULTS = 1000;

    explicit SearchSession(SearchService& service, QObject* parent = nullptr);
    // Skips the plugins that have not begun and breaks off the running ones, without
    // waiting for them.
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
    // `text_key` names the failure's text in the translation table when it has one.
    void source_failed(const QString& source, const QString& error, const QString& text_key);
    // After every answer: how many of the sources have answered.
    void progress(int answered, int sources);
    // Every source answered, or the search was stopped.
    void finished();

private:
    // Shared by the session and one search's thread; `owner` is cleared, under `lock`,
    // when the session stops listening.
    struct Run {
        std::atomic<bool> cancelled{false};
        std::mutex lock;
        SearchSession* owner = nullptr;
    };
    void _deliver(unsigned generation, PluginAnswer answer);
    void _abandon_run();

    SearchService& _service;
    std::shared_ptr<Run> _run;
    unsigned _generation = 0;
    bool _running = false;
    int _sources = 0;
    int _answered = 0;
    int _delivered = 0;
    bool _capped = false;
};

}  // namespace talvoro
