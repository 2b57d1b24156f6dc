/*
 * Runs a plugin search from the query row and turns chosen hits into torrents. The constructor
 * builds and wires the widgets: hits from the session go straight into the model behind the table,
 * while failures, progress and completion update labels and buttons. A hit with a web .torrent
 * address goes through the fetcher, its magnet link waiting in _magnet_fallback until the fetch
 * ends; without such an address the magnet goes directly to the window's open_torrent_path. The
 * flags _searched and _stopped, together with the session's counters, decide the progress line.
 * Window callbacks are tested before they are called, so they may be left unset.
 */
#include "ui/pages/search_page.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "client/plugin_catalog.h"
#include "client/search_results_model.h"
#include "client/search_session.h"
#include "client/torrent_fetch.h"
#include "core/config.h"
#include "platform/platform.h"
#include "search/search_service.h"
#include "ui/dialogs/plugin_dialog.h"
#include "ui/shell/theme.h"

namespace talvoro {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// A failure text from the network can run long; the line stays short.
QString shortened(const QString& text) {
    // The ellipsis counts towards the limit: 160 characters pass unchanged, while 161 become the
    // first 159 plus the ellipsis, again 160.
    constexpr int kMax = 160;
    return text.size() <= kMax ? text : text.left(kMax - 1) + QChar(0x2026);
}

}  // namespace

// The session, model and fetcher are children of the page and die with it; the catalog is held by
// a unique_ptr instead. The service is kept by reference and has to outlive the page.
SearchPage::SearchPage(Config& config, Translator tr, SearchService& service,
                       SearchPageActions actions, QWidget* parent)
    : QWidget(parent),
      _t(tr),
      _service(service),
      _actions(std::move(actions)),
      _catalog(std::make_unique<PluginCatalog>(config, service.plugin_manager(), tr)),
      _session(new SearchSession(service, this)),
      _model(new SearchResultsModel(tr, this)),
      _fetcher(new TorrentFetcher(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* top = new QHBoxLayout();
    _back_btn = new QToolButton(this);
    _back_btn->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    _back_btn->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(_back_btn, &QToolButton::clicked, this, [this] {
        if (_actions.show_torrents)
            _actions.show_torrents();
    });
    top->addWidget(_back_btn);
    top->addStretch(1);
    _plugins_btn = new QPushButton(this);
    connect(_plugins_btn, &QPushButton::clicked, this, &SearchPage::open_plugin_dialog);
    top->addWidget(_plugins_btn);
    layout->addLayout(top);

    auto* query_row = new QHBoxLayout();
    _query = new QLineEdit(this);
    _query->setClearButtonEnabled(true);
    connect(_query, &QLineEdit::returnPressed, this, &SearchPage::search);
    query_row->addWidget(_query, 1);
    _category = new QComboBox(this);
    _category->setMinimumWidth(140);
    query_row->addWidget(_category);
    _search_btn = new QPushButton(this);
    connect(_search_btn, &QPushButton::clicked, this, &SearchPage::search);
    query_row->addWidget(_search_btn);
    _stop_btn = new QPushButton(this);
    connect(_stop_btn, &QPushButton::clicked, this, &SearchPage::stop);
    query_row->addWidget(_stop_btn);
    layout->addLayout(query_row);

    _hint = new QLabel(this);
    _hint->setWordWrap(true);
    layout->addWidget(_hint);
    _progress = new QLabel(this);
    layout->addWidget(_progress);
    _errors = new QLabel(this);
    _errors->setWordWrap(true);
    // Failure texts come from outside, so they are shown literally; with automatic format
    // detection, something that looks like markup would be rendered.
    _errors->setTextFormat(Qt::PlainText);
    _errors->setStyleSheet("color: #FF5C5C;");
    _errors->hide();
    layout->addWidget(_errors);

    _table = new QTableView(this);
    // The model has to be set before the selection model is connected below, because setModel
    // gives the view a new selection model and a connection to the old one would no longer report
    // changes.
    _table->setModel(_model);
    style_table(*_table, "dark");
    _table->setWordWrap(false);
    _table->horizontalHeader()->setStretchLastSection(false);
    _table->horizontalHeader()->setSectionResizeMode(SearchResultsModel::Name,
                                                     QHeaderView::Stretch);
    _table->setSortingEnabled(true);
    // Results start out sorted with the most seeds on top; the user can pick another column
    // through the header.
    _table->sortByColumn(SearchResultsModel::Seeds, Qt::DescendingOrder);
    connect(_table, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) { download(index.row()); });
    // Download and Open page depend on the selection, so each change of it re-evaluates the
    // buttons.
    connect(_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &SearchPage::_update_buttons);
    layout->addWidget(_table, 1);

    auto* bottom = new QHBoxLayout();
    bottom->addStretch(1);
    _open_page_btn = new QPushButton(this);
    connect(_open_page_btn, &QPushButton::clicked, this, &SearchPage::open_selected_page);
    bottom->addWidget(_open_page_btn);
    _download_btn = new QPushButton(this);
    connect(_download_btn, &QPushButton::clicked, this, &SearchPage::download_selected);
    bottom->addWidget(_download_btn);
    layout->addLayout(bottom);

    connect(_session, &SearchSession::results_added, _model, &SearchResultsModel::add);
    // A source reports either a translation key or a plain error text; the key wins when there is
    // one. Failures pile up as one line each until the next search clears them.
    connect(_session, &SearchSession::source_failed, this,
            [this](const QString& source, const QString& error, const QString& text_key) {
                const std::string reason =
                    text_key.isEmpty() ? error.toStdString() : _t(text_key.toStdString());
                _failures << shortened(qs(_t(
                    "search_source_failed", {{"name", source.toStdString()}, {"reason", reason}})));
                _errors->setText(_failures.join('\n'));
                _errors->show();
            });
    connect(_session, &SearchSession::progress, this, &SearchPage::_update_progress);
    // The end of a search changes both the text, which may now say that nothing was found, and the
    // Stop button.
    connect(_session, &SearchSession::finished, this, [this] {
        _update_progress();
        _update_buttons();
    });
    connect(_fetcher, &TorrentFetcher::fetched, this,
            [this](const QString& url, const QString& path) {
                // The file arrived, so the magnet kept for this address is no longer needed;
                // leaving it would let the map grow with finished downloads.
                _magnet_fallback.remove(url);
                if (_actions.open_torrent_path)
                    _actions.open_torrent_path(path.toStdString());
            });
    connect(_fetcher, &TorrentFetcher::failed, this, &SearchPage::_on_fetch_failed);
    connect(_catalog.get(), &PluginCatalog::folder_changed, this, &SearchPage::refresh_plugins);

    // The order matters for the category box: it is still empty here, which apply_language allows
    // for, and refresh_plugins then fills it with texts in the current language.
    apply_language();
    refresh_plugins();
}

// Defined here rather than in the header because destroying the unique_ptr needs the complete
// PluginCatalog, which the header merely declares.
SearchPage::~SearchPage() = default;

void SearchPage::apply_language() {
    _back_btn->setText(qs(_t("search_back")));
    _plugins_btn->setText(qs(_t("search_plugins")));
    _query->setPlaceholderText(qs(_t("search_placeholder")));
    _search_btn->setText(qs(_t("search_button")));
    _stop_btn->setText(qs(_t("search_stop")));
    _download_btn->setText(qs(_t("download_button")));
    _open_page_btn->setText(qs(_t("search_open_page")));
    // Entry 0 is the "all categories" choice and the one translated entry; the others show the
    // category names as they are. The box has no entries on the first call from the constructor.
    if (_category->count() > 0)
        _category->setItemText(0, qs(_t("search_all")));
    _hint->setText(qs(_t("search_no_plugins")));
    _model->retranslate();
    // Headers changed with the language, so the widths derived from them have to be measured
    // again, after the model has its new texts.
    _fit_columns();
    _update_progress();
}

void SearchPage::_fit_columns() {
    // Widths from the longest usual value or the header, whichever is wider, plus the
    // cell padding of the table sheets; the name takes the rest.
    const QFontMetrics metrics(_table->font());
    // Indexed by column number, so the order must match the model's columns; the first entry
    // belongs to the stretched name column and is not measured.
    const char* samples[SearchResultsModel::ColumnCount] = {"",       "000.00 GB",   "000000",
                                                            "000000", "Source name", "0000-00-00"};
    for (int column = SearchResultsModel::Size; column < SearchResultsModel::ColumnCount;
         ++column) {
        const QString header = _model->headerData(column, Qt::Horizontal).toString();
        // For example, a sample 60 pixels wide and a header of 50 give max(60, 50 + 16) = 66, and
        // the column becomes 98 wide.
        const int text = std::max(metrics.horizontalAdvance(QString::fromLatin1(samples[column])),
                                  metrics.horizontalAdvance(header) + 16);
        _table->setColumnWidth(column, text + 32);
    }
}

void SearchPage::apply_theme(std::string_view theme) {
    _table->setStyleSheet(table_style(theme));
    // The light window sheet gives disabled buttons no look of their own; Stop, Download and
    // Open page are disabled most of the time here.
    setStyleSheet(is_light_theme(theme)
                      ? "QPushButton:disabled { background: #D7DCEB; color: #8A93A8; }"
                      : "");
}

// Rebuilds the category list while keeping the user's choice. The choice is remembered by its
// data, not its position, since categories may come, go or move when plugins change.
void SearchPage::refresh_plugins() {
    const QString chosen = _category->currentData().toString();
    _category->clear();
    _category->addItem(qs(_t("search_all")), QString());
    for (const std::string& category : all_categories(_service.plugin_manager().plugins))
        _category->addItem(qs(category), qs(category));
    // findData answers -1 when the chosen category no longer exists; the box then falls back to
    // entry 0, all categories.
    const int again = _category->findData(chosen);
    _category->setCurrentIndex(again < 0 ? 0 : again);
    _hint->setVisible(_service.plugin_manager().plugins.empty());
    _update_buttons();
}

// Clears what the previous search left before starting the session, so hits and failures that
// arrive from then on belong to the new query.
void SearchPage::search() {
    _model->clear();
    _failures.clear();
    _errors->clear();
    _errors->hide();
    // Both flags are set before the session starts, because _update_progress reads them and a
    // signal may already call it during start.
    _searched = true;
    _stopped = false;
    _session->start(_query->text().trimmed().toStdString(),
                    _category->currentData().toString().toStdString());
    _update_progress();
    _update_buttons();
}

void SearchPage::stop() {
    if (!_session->running())
        return;
    // Set before stopping the session, so that a finished signal sent from within stop() already
    // finds the flag and shows the stopped text.
    _stopped = true;
    _session->stop();
}

// Composes the status line from the session's state. With 3 of 5 sources answered, the first part
// gets count 3 and total 5; a second part may follow after a dot.
void SearchPage::_update_progress() {
    if (!_searched) {
        _progress->clear();
        return;
    }
    const TrValues counts = {{"count", std::to_string(_session->answered())},
                             {"total", std::to_string(_session->sources())}};
    QStringList parts;
    parts << qs(_t(_stopped ? "search_stopped" : "search_progress", counts));
    // Reaching the result limit takes precedence. "No results" needs a search that ended by itself
    // with an empty model; while sources are pending or after Stop, an empty table proves nothing.
    if (_session->capped())
        parts << qs(_t("search_capped", {{"count", std::to_string(SearchSession::MAX_RESULTS)}}));
    else if (!_session->running() && !_stopped && _model->rowCount() == 0)
        parts << qs(_t("search_no_results"));
    _progress->setText(parts.join(QStringLiteral(" · ")));
}

void SearchPage::_update_buttons() {
    _stop_btn->setEnabled(_session->running());
    _search_btn->setEnabled(!_service.plugin_manager().plugins.empty());
    const bool chosen = _table->selectionModel()->hasSelection();
    _download_btn->setEnabled(chosen);
    _open_page_btn->setEnabled(chosen);
}

// Gives the first row the selection model lists, which need not be the topmost one, or -1 without
// a selected row.
int SearchPage::_current_row() const {
    const QModelIndexList rows = _table->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

void SearchPage::download_selected() {
    // Copies first: adding may run a dialog whose event loop lets more hits arrive and move
    // the rows.
    std::vector<SearchResult> chosen;
    // Rows are resolved to results at once, while the indexes still fit the model; the second loop
    // then works without it.
    for (const QModelIndex& index : _table->selectionModel()->selectedRows())
        chosen.push_back(_model->result(index.row()));
    for (const SearchResult& hit : chosen)
        _download(hit);
}

// Rows outside the model are ignored. The explicit copy keeps the hit intact while _download runs,
// even if the model changes in the meantime.
void SearchPage::download(int row) {
    if (row >= 0 && row < _model->rowCount())
        _download(SearchResult(_model->result(row)));
}

void SearchPage::_download(const SearchResult& hit) {
    if (is_web_address(hit.torrent_url)) {
        // Stored before the fetch starts, so the magnet is in place whenever the failure is
        // reported. The address is the key that both fetcher signals hand back.
        if (is_magnet_link(hit.magnet))
            _magnet_fallback.insert(qs(hit.torrent_url), qs(hit.magnet));
        _fetcher->start(hit.torrent_url);
    } else if (is_magnet_link(hit.magnet)) {
        if (_actions.open_torrent_path)
            _actions.open_torrent_path(hit.magnet);
    } else if (_actions.error) {
        _actions.error(qs(_t("dialog_download_missing")));
    }
}

// A failed .torrent fetch is silent when the same hit had a magnet link, which is opened instead;
// the error reaches the user just when there is no such link.
void SearchPage::_on_fetch_failed(const QString& url, const QString& error) {
    // take() removes the entry as it reads it, and yields an empty string for an address that has
    // none.
    const QString magnet = _magnet_fallback.take(url);
    if (!magnet.isEmpty()) {
        if (_actions.open_torrent_path)
            _actions.open_torrent_path(magnet.toStdString());
        return;
    }
    if (_actions.error)
        _actions.error(error);
}

void SearchPage::open_selected_page() {
    const int row = _current_row();
    if (row < 0)
        return;
    const std::string page = _model->result(row).page_url;
    // The address comes from a search source, so anything that is not a web address is refused
    // before it reaches the desktop's URL handler.
    if (!is_web_address(page)) {
        if (_actions.error)
            _actions.error(qs(_t("search_no_page")));
        return;
    }
    if (!open_url(page) && _actions.error)
        _actions.error(qs(_t("search_open_failed")));
}

// The dialog lives on the stack, so run_plugin_dialog must not return before the user is done with
// it. While it is open, plugin changes refresh the category box behind it.
void SearchPage::open_plugin_dialog() {
    PluginDialog dialog(*_catalog, _t, this);
    connect(&dialog, &PluginDialog::plugins_changed, this, &SearchPage::refresh_plugins);
    if (_actions.run_plugin_dialog)
        _actions.run_plugin_dialog(dialog);
    else
        dialog.exec();
}

}  // namespace talvoro
