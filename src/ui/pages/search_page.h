#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "i18n/i18n.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QToolButton;

namespace talvoro {

class Config;
class PluginCatalog;
struct SearchResult;
class PluginDialog;
class SearchResultsModel;
class SearchService;
class SearchSession;
class TorrentFetcher;

// What the page asks of the window.
struct SearchPageActions {
    std::function<void()> show_torrents;
    // The common entry point for magnet links and local .torrent files (the add dialog
    // when it is on).
    std::function<void(const std::string&)> open_torrent_path;
    // The critical error box.
    std::function<void(const QString&)> error;
    // Runs the plugin dialog modally; default exec().
    std::function<void(PluginDialog&)> run_plugin_dialog;
};

// Searching through the loaded plugins: query, category, results filling in as the
// sources answer, and adding a result as a torrent.
class SearchPage : public QWidget {
    Q_OBJECT
public:
    SearchPage(Config& config, Translator tr, SearchService& service, SearchPageActions actions,
               QWidget* parent = nullptr);
    ~SearchPage() override;

    void apply_language();
    void apply_theme(std::string_view theme);

    void search();
    void stop();
    // The selected results: each through its .torrent address, else its magnet link.
    void download_selected();
    void download(int row);
    void open_selected_page();
    void open_plugin_dialog();
    // Categories and the no-plugin hint, after the plugin list changed.
    void refresh_plugins();

    QLineEdit* query_edit() const { return _query; }
    QComboBox* category_box() const { return _category; }
    QPushButton* search_button() const { return _search_btn; }
    QPushButton* stop_button() const { return _stop_btn; }
    QPushButton* download_button() const { return _download_btn; }
    QPushButton* open_page_button() const { return _open_page_btn; }
    QPushButton* plugins_button() const { return _plugins_btn; }
    QTableView* results_table() const { return _table; }
    SearchResultsModel* model() const { return _model; }
    SearchSession* session() const { return _session; }
    QLabel* progress_label() const { return _progress; }
    QLabel* errors_label() const { return _errors; }
    QLabel* hint_label() const { return _hint; }
    PluginCatalog& catalog() { return *_catalog; }

private:
    void _update_progress();
    void _update_buttons();
    void _fit_columns();
    void _download(const SearchResult& hit);
    void _on_fetch_failed(const QString& url, const QString& error);
    int _current_row() const;

    Translator _t;
    SearchService& _service;
    SearchPageActions _actions;
    std::unique_ptr<PluginCatalog> _catalog;
    SearchSession* _session;
    SearchResultsModel* _model;
    TorrentFetcher* _fetcher;
    QMap<QString, QString> _magnet_fallback;  // .torrent address -> magnet of the same hit
    QStringList _failures;
    bool _searched = false;
    bool _stopped = false;

    QToolButton* _back_btn = nullptr;
    QLineEdit* _query = nullptr;
    QComboBox* _category = nullptr;
    QPushButton* _search_btn = nullptr;
    QPushButton* _stop_btn = nullptr;
    QPushButton* _plugins_btn = nullptr;
    QLabel* _hint = nullptr;
    QLabel* _progress = nullptr;
    QLabel* _errors = nullptr;
    QTableView* _table = nullptr;
    QPushButton* _download_btn = nullptr;
    QPushButton* _open_page_btn = nullptr;
};

}  // namespace talvoro
