/*
 * Builds the tabbed details panel and decides when its data is fetched and drawn. A selection, a
 * tab change, a switch or a one-second timer leads to refresh_now, which tells the refresher
 * whether the panel can be seen and, when its tick reports new data, has the current tab draw it.
 * The tabs share the one refresher and its models, and call back through a hook after changing
 * something, which forces a fresh read. The same timer also follows data moves, whether or not the
 * panel is visible.
 */
#include "ui/details/details_panel.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QLabel>
#include <QMessageBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>
#include "client/details/torrent_controls.h"

#include "core/config.h"
#include "core/log.h"
#include "ui/details/details_tabs.h"

namespace talvoro {

namespace {

// The order must match DetailsTab and the `pages` array in the constructor: tab indexes are cast
// straight to that enum.
const char* const kTabKeys[kDetailsTabCount] = {"tab_overview", "tab_files",  "tab_trackers",
                                                "tab_peers",    "tab_pieces", "tab_speed"};

}  // namespace

DetailsPanel::DetailsPanel(Config& config, const Translator& t, std::string lang,
                           CoreInterface& core, TorrentControls& controls, QWidget* parent)
    : QWidget(parent), _config(config), _t(t), _controls(controls), _refresher(core, t, lang) {
    setObjectName("detailsPanel");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _tabs = new QTabWidget(this);
    layout->addWidget(_tabs);

    // Handed to the tabs that can change a torrent. Invalidating comes first, so the refresh right
    // after it does not settle for the data read before the change.
    auto changed = [this] {
        _refresher.invalidate();
        refresh_now();
    };
    _overview = new OverviewTab(t, lang, _refresher, controls, changed, _tabs);
    _files = new FilesTab(t, _refresher, controls, changed, _tabs);
    _trackers = new TrackersTab(t, _refresher, core, changed, _tabs);
    _peers = new PeersTab(_refresher, _tabs);
    _pieces = new PiecesTab(t, _refresher, _tabs);
    _speed = new SpeedTab(t, lang, _refresher, _tabs);
    QWidget* pages[kDetailsTabCount] = {_overview, _files, _trackers, _peers, _pieces, _speed};
    for (int i = 0; i < kDetailsTabCount; ++i)
        _tabs->addTab(pages[i], QString::fromStdString(t(kTabKeys[i])));

    _switched_on = config.get_bool({"ui", "show_details"}, true);
    const DetailsTab tab =
        details_tab_from_name(config.get_string({"ui", "details_tab"}, "overview"));
    // The stored tab is restored before currentChanged is connected; otherwise opening the panel
    // would itself write the configuration. The refresher is therefore told about the tab by hand.
    _tabs->setCurrentIndex(static_cast<int>(tab));
    _refresher.set_tab(tab);
    connect(_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        // QTabWidget reports -1 when no tab is left, which is no valid DetailsTab.
        if (index < 0)
            return;
        const auto tab = static_cast<DetailsTab>(index);
        _refresher.set_tab(tab);
        _config.set({"ui", "details_tab"}, Json(details_tab_name(tab)));
        try_logged("save details tab", [&] { save_config(_config); });
        refresh_now();
    });

    // Dividing by 1000.0 keeps the fraction: 1500 ms gives 1.5 seconds. It is set before the timer
    // starts because refresh_now calls it.
    clock = [] { return QDateTime::currentMSecsSinceEpoch() / 1000.0; };
    _timer = new QTimer(this);
    _timer->setInterval(1000);
    connect(_timer, &QTimer::timeout, this, [this] {
        _poll_moves();
        refresh_now();
    });
    _timer->start();
    _update_visibility();
}

DetailsPanel::~DetailsPanel() = default;

void DetailsPanel::select(const std::string& info_hash) {
    // The window calls this on every pass; the same torrent waits for the panel's timer.
    if (info_hash == _refresher.selected())
        return;
    // The graph belongs to the previous torrent, so it is emptied before the first sample of the
    // new one can arrive.
    _speed->clear();
    _refresher.select(info_hash);
    _update_visibility();
    refresh_now();
}

// The new visibility is applied before refresh_now, which asks isVisible(); the other way round,
// switching on would not fetch anything until the next timer tick.
void DetailsPanel::set_switched_on(bool on) {
    _switched_on = on;
    _config.set({"ui", "show_details"}, Json(on));
    try_logged("save details switch", [&] { save_config(_config); });
    _update_visibility();
    refresh_now();
}

// `_t` must already answer in the new language when this is called, since the texts are looked up
// again at once. Tab titles are redone by index and keyed widgets through their property; the
// models' headers and the tabs with units follow separately.
void DetailsPanel::apply_language(const std::string& lang) {
    for (int i = 0; i < kDetailsTabCount && i < _tabs->count(); ++i)
        _tabs->setTabText(i, QString::fromStdString(_t(kTabKeys[i])));
    // findChildren searches the whole tree below the panel, so labels and buttons nested inside
    // the tabs are reached too. Widgets without the key property show data and keep their text.
    for (QWidget* widget : findChildren<QWidget*>()) {
        const QString key = widget->property(kTextKeyProperty).toString();
        if (key.isEmpty())
            continue;
        const QString text = QString::fromStdString(_t(key.toStdString()));
        if (auto* label = qobject_cast<QLabel*>(widget))
            label->setText(text);
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            button->setText(text);
    }
    _overview->set_language(lang);
    _speed->set_language(lang);
    _refresher.peers().set_language(lang);
    QAbstractItemModel* models[] = {&_refresher.files(), &_refresher.trackers(),
                                    &_refresher.peers()};
    // The header texts come from the models, and views ask for them again only when told; the
    // range covers every column, 0 to count - 1.
    for (QAbstractItemModel* model : models)
        emit model->headerDataChanged(Qt::Horizontal, 0, model->columnCount() - 1);
    _refresher.invalidate();
    refresh_now();
}

bool DetailsPanel::holds(const QWidget* widget) const {
    // A dialog is a window of its own: its parents, not isAncestorOf, lead back here.
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (w == this)
            return true;
        // The handle is a child of the splitter, not of the panel, so the walk up the parents
        // would miss it. This relies on the panel sitting directly in the splitter.
        const auto* handle = qobject_cast<const QSplitterHandle*>(w);
        if (handle && handle->splitter() == parentWidget())
            return true;
    }
    return false;
}

void DetailsPanel::_update_visibility() {
    const bool show = _switched_on && !_refresher.selected().empty();
    // setVisible only states the wish: inside a hidden window the panel stays unseen, which is why
    // refresh_now asks again with isVisible().
    setVisible(show);
    _refresher.set_visible(show);
}

void DetailsPanel::refresh_now() {
    // isVisible() is false while the window itself is hidden in the tray.
    _refresher.set_visible(_switched_on && !_refresher.selected().empty() && isVisible());
    // A false tick means nothing new to draw, so the tab keeps its present content.
    if (_refresher.tick(clock()))
        _show_tab_data();
}

void DetailsPanel::_show_tab_data() {
    switch (_refresher.tab()) {
        case DetailsTab::overview:
            _overview->show_data();
            break;
        case DetailsTab::files:
            _files->show_data();
            break;
        case DetailsTab::trackers:
            _trackers->show_data();
            break;
        case DetailsTab::peers:
            _peers->show_data();
            break;
        case DetailsTab::pieces:
            _pieces->show_data();
            break;
        case DetailsTab::speed:
            _speed->show_data();
            break;
    }
}

void DetailsPanel::_poll_moves() {
    if (!_controls.any_moving())
        return;
    std::vector<TorrentControls::MoveEnd> ended;
    // If polling throws, `ended` stays empty and the loop below has nothing to report; the timer
    // tries again a second later.
    try_logged("follow data moves", [&] { ended = _controls.poll_moves(); });
    for (const TorrentControls::MoveEnd& end : ended) {
        // An empty error means success to the receivers of move_finished, so a failure without a
        // text is sent as "?".
        const QString error =
            end.ok ? QString() : QString::fromStdString(end.error.empty() ? "?" : end.error);
        emit move_finished(QString::fromStdString(end.info_hash), error);
        if (end.ok)
            continue;
        auto* box = new QMessageBox(
            QMessageBox::Warning, QString::fromStdString(_t("dialog_error")),
            QString::fromStdString(_t("details_move_failed", {{"error", error.toStdString()}})),
            QMessageBox::Ok, this);
        box->setTextFormat(Qt::PlainText);  // the system's reason names the folder
        box->setAttribute(Qt::WA_DeleteOnClose);
        // open() returns at once, unlike exec(), so the loop and the timer go on and several
        // failed moves can each show a box. WA_DeleteOnClose then frees each box.
        box->open();
    }
}

}  // namespace talvoro
