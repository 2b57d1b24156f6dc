/*
 * Implements the six tabs of the details panel. Each tab reads what the shared DetailsRefresher
 * holds when the panel calls its show_data; files, trackers and peers are instead drawn by views
 * attached directly to the refresher's models. User actions take the selected hash, run through
 * run_details_action so that a failure ends in an error box, and then call the changed hook to
 * have fresh data read. Widgets with a fixed text carry their translation key as a property, which
 * the panel uses to translate them again.
 */
#include "ui/details/details_tabs.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFormLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>
#include <cstdio>

#include "client/details/overview_fields.h"
#include "client/details/torrent_controls.h"
#include "client/format.h"
#include "core/log.h"
#include "engine/core_interface.h"
#include "platform/platform.h"
#include "ui/details/details_actions.h"
#include "ui/details/pieces_strip.h"
#include "ui/shell/flow_layout.h"
#include "ui/shell/speed_graph.h"

namespace talvoro {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Widgets whose text is one translation key carry it, so a language switch can redo them.
template <class W>
W* keyed(W* widget, const char* key) {
    // fromLatin1 makes a copy, so the key need not outlive this call; form_label depends on that
    // when it passes c_str() of a string.
    widget->setProperty(kTextKeyProperty, QString::fromLatin1(key));
    return widget;
}

QPushButton* button(const Translator& t, const char* key, QWidget* parent) {
    return keyed(new QPushButton(qs(t(key)), parent), key);
}

QLabel* form_label(const Translator& t, const std::string& key, QWidget* parent) {
    return keyed(new QLabel(qs(t(key)), parent), key.c_str());
}

// The common look of the tracker and peer tables: one whole row is chosen at a time and cells
// cannot be edited in place, so tracker changes go through the buttons.
void style_table(QTableView* table) {
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    table->setShowGrid(false);
}

}  // namespace

// ---------------------------------------------------------------- Overview

OverviewTab::OverviewTab(const Translator& t, std::string lang, DetailsRefresher& refresher,
                         TorrentControls& controls, ChangedHook changed, QWidget* parent)
    : QWidget(parent),
      _t(t),
      _lang(std::move(lang)),
      _refresher(refresher),
      _controls(controls),
      _changed(std::move(changed)) {
    auto* layout = new QVBoxLayout(this);
    // The lines outgrow a low panel: they scroll, the controls below stay in reach.
    auto* scroll = new QScrollArea(this);
    // Lets the inner widget follow the width of the scroll area, so long values wrap instead of
    // running off to the side.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* lines = new QWidget(scroll);
    _form = new QFormLayout(lines);
    scroll->setWidget(lines);
    // The lines sit on the panel's own background in both themes.
    scroll->setObjectName("detailsOverviewScroll");
    lines->setObjectName("detailsOverviewLines");
    scroll->setStyleSheet(
        "#detailsOverviewScroll, #detailsOverviewLines { background: transparent; }");
    // The viewport is a widget of its own between the two styled ones and would otherwise paint
    // its own background.
    scroll->viewport()->setAutoFillBackground(false);
    layout->addWidget(scroll, 1);
    // An empty TorrentDetails is enough to learn which lines exist and in what order. Each value
    // label gets its line's key as object name, and show_data finds it again by that name.
    for (const OverviewLine& line : overview_lines(TorrentDetails{}, t, _lang)) {
        auto* value = new QLabel(lines);
        value->setObjectName(qs(line.key));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        value->setWordWrap(true);
        _form->addRow(form_label(t, line.key, lines), value);
    }
    // The save path must be among the lines built above, as the result is used unchecked. Its
    // label alone takes link clicks, because show_data writes the path as a link.
    QLabel* folder = value_label("details_save_path");
    folder->setTextInteractionFlags(Qt::TextBrowserInteraction);
    connect(folder, &QLabel::linkActivated, this,
            [this](const QString& link) { open_or_warn(this, _t, link.toStdString()); });

    auto* magnet_row = new QHBoxLayout();
    _magnet = new QLineEdit(lines);
    _magnet->setReadOnly(true);
    QPushButton* copy = button(t, "details_copy", lines);
    connect(copy, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(_magnet->text()); });
    magnet_row->addWidget(_magnet, 1);
    magnet_row->addWidget(copy);
    _form->addRow(form_label(t, "details_magnet", lines), magnet_row);

    // Wraps at narrow widths, where one row of these would widen the window past the screen.
    auto* controls_row = new FlowLayout();
    QPushButton* limits = button(t, "details_limits", this);
    _sequential = keyed(new QCheckBox(qs(t("details_sequential")), this), "details_sequential");
    QPushButton* recheck = button(t, "details_recheck", this);
    QPushButton* move = button(t, "details_move", this);
    QPushButton* open_folder = button(t, "details_open_folder", this);
    for (QWidget* w :
         std::initializer_list<QWidget*>{limits, _sequential, recheck, move, open_folder})
        controls_row->addWidget(w);
    layout->addLayout(controls_row);

    // The shared frame of the control buttons. The hash is copied, since a step may open a modal
    // dialog during which the selection can change; the step still acts on the torrent it was
    // started for. With nothing selected neither the step nor the hook runs, while after a failed
    // or cancelled step the hook does run.
    auto act = [this](auto&& step) {
        const std::string hash = _refresher.selected();
        if (hash.empty())
            return;
        run_details_action(this, _t, [&] { step(hash); });
        _changed();
    };
    // `act` is a local of the constructor, so each connection keeps its own copy.
    connect(limits, &QPushButton::clicked, this, [this, act] {
        act([this](const std::string& hash) {
            ask_torrent_limits(this, _t, _controls, hash, _refresher.details());
        });
    });
    // clicked comes only from the user, unlike toggled. show_data calls setChecked on this box,
    // and with toggled that would send the displayed state back to the engine.
    connect(_sequential, &QCheckBox::clicked, this, [this, act](bool on) {
        act([this, on](const std::string& hash) { _controls.set_sequential(hash, on); });
    });
    connect(recheck, &QPushButton::clicked, this, [this, act] {
        act([this](const std::string& hash) { _controls.force_recheck(hash); });
    });
    connect(move, &QPushButton::clicked, this, [this, act] {
        act([this](const std::string& hash) {
            ask_move_target(this, _t, _controls, hash, _refresher.details());
        });
    });
    connect(open_folder, &QPushButton::clicked, this, [this] {
        // Without details there is no folder to name, so the click does nothing. An empty save
        // path, by contrast, reaches open_or_warn and shows the warning.
        if (const auto& d = _refresher.details())
            open_or_warn(this, _t, d->save_path);
    });
}

QLabel* OverviewTab::value_label(const std::string& key) const {
    // findChild searches all levels, which is needed because the labels sit inside the scroll
    // area's inner widget.
    return findChild<QLabel*>(qs(key));
}

void OverviewTab::show_data() {
    const std::optional<TorrentDetails>& details = _refresher.details();
    // Without details the lines of an empty record are walked, so that each label is still visited
    // and reset instead of keeping the previous torrent's value.
    for (const OverviewLine& line : overview_lines(details.value_or(TorrentDetails{}), _t, _lang)) {
        QLabel* label = value_label(line.key);
        // A line that was not there when the form was built has no label and is passed over.
        if (!label)
            continue;
        if (!details)
            label->setText("--");  // the engine has nothing (any more) for this torrent
        else if (line.key == "details_save_path")
            label->setText(
                QString("<a href=\"%1\">%2</a>")
                    .arg(qs(line.value).toHtmlEscaped(), qs(line.value).toHtmlEscaped()));
        else
            label->setText(qs(line.value));
    }
    _magnet->setText(qs(_refresher.magnet()));
    // The box is cleared when there are no details, rather than keeping the last torrent's state.
    _sequential->setChecked(details && details->sequential);
}

// ---------------------------------------------------------------- Files

FilesTab::FilesTab(const Translator& t, DetailsRefresher& refresher, TorrentControls& controls,
                   ChangedHook changed, QWidget* parent)
    : QWidget(parent),
      _t(t),
      _refresher(refresher),
      _controls(controls),
      _changed(std::move(changed)) {
    auto* layout = new QVBoxLayout(this);
    _tree = new QTreeView(this);
    _tree->setModel(&refresher.files());
    _tree->setContextMenuPolicy(Qt::CustomContextMenu);
    _tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _tree->header()->setStretchLastSection(false);
    // The model is set first, since a resize mode for a single column needs that column to exist
    // in the header.
    _tree->header()->setSectionResizeMode(FilesModel::Name, QHeaderView::Stretch);
    layout->addWidget(_tree);
    connect(_tree, &QWidget::customContextMenuRequested, this, &FilesTab::_menu);
    // A model reset drops the view's expansion state, so the next show_data may expand the tree
    // again.
    connect(&refresher.files(), &QAbstractItemModel::modelReset, this,
            [this] { _expanded = false; });
}

void FilesTab::show_data() {
    // Expands once per model reset and only when files are there. Doing it on each refresh would
    // reopen folders the user has closed. Depth 1 opens the top level and the level below it.
    if (!_expanded && _refresher.files().has_files()) {
        _tree->expandToDepth(1);
        _expanded = true;
    }
}

// Joins the save path and the path inside the torrent: "/data" and "album/a.flac" give
// "/data/album/a.flac". While details are missing or have no save path, the relative path comes
// back alone.
std::string FilesTab::_absolute_path(const QModelIndex& index) const {
    const std::optional<TorrentDetails>& details = _refresher.details();
    const std::string relative = _refresher.files().path_of(index);
    if (!details || details->save_path.empty())
        return relative;
    return details->save_path + "/" + relative;
}

void FilesTab::set_priority(const QModelIndex& index, FilePriority priority) {
    const std::string hash = _refresher.selected();
    if (hash.empty() || !index.isValid())
        return;
    // The model works out the list with this one choice applied, and that list is what the engine
    // gets, not a single changed entry.
    const std::vector<int> priorities = _refresher.files().priorities_with(index, priority);
    run_details_action(this, _t, [&] { _controls.set_file_priorities(hash, priorities); });
    _changed();
}

void FilesTab::_menu(const QPoint& pos) {
    // A click may land in any column, but the rest works on the name column of that row. A click
    // below the last row gives an invalid index, and no menu opens.
    const QModelIndex index = _tree->indexAt(pos).siblingAtColumn(FilesModel::Name);
    if (!index.isValid())
        return;
    QMenu menu(this);
    const std::pair<const char*, FilePriority> choices[] = {
        {"details_priority_skip", FilePriority::skip},
        {"details_priority_normal", FilePriority::normal},
        {"details_priority_high", FilePriority::high}};
    for (const auto& [key, priority] : choices) {
        connect(menu.addAction(qs(_t(key))), &QAction::triggered, this,
                [this, index, p = priority] { set_priority(index, p); });
    }
    menu.addSeparator();
    // Worked out before the menu runs, so both open entries use the path as it was at the click,
    // even if a refresh happens while the menu is open.
    const std::string path = _absolute_path(index);
    connect(menu.addAction(qs(_t("details_open"))), &QAction::triggered, this,
            [this, path] { open_or_warn(this, _t, path); });
    connect(menu.addAction(qs(_t("details_open_folder"))), &QAction::triggered, this, [this, path] {
        const auto slash = path.find_last_of('/');
        // Cuts off the last part to get the enclosing folder: "/data/album/a.flac" opens
        // "/data/album". A path without a slash is passed on whole.
        open_or_warn(this, _t, slash == std::string::npos ? path : path.substr(0, slash));
    });
    // exec blocks until the menu closes, which is why the menu can live on the stack. The position
    // is relative to the viewport, so it is the viewport that maps it to the screen.
    menu.exec(_tree->viewport()->mapToGlobal(pos));
}

// ---------------------------------------------------------------- Trackers

TrackersTab::TrackersTab(const Translator& t, DetailsRefresher& refresher, CoreInterface& core,
                         ChangedHook changed, QWidget* parent)
    : QWidget(parent), _t(t), _refresher(refresher), _core(core), _changed(std::move(changed)) {
    auto* layout = new QVBoxLayout(this);
    _table = new QTableView(this);
    _table->setModel(&refresher.trackers());
    style_table(_table);
    _table->horizontalHeader()->setSectionResizeMode(TrackersModel::Url, QHeaderView::Stretch);
    layout->addWidget(_table);
    auto* buttons = new QHBoxLayout();
    QPushButton* add = button(t, "details_tracker_add", this);
    QPushButton* edit = button(t, "details_tracker_edit", this);
    QPushButton* remove = button(t, "details_tracker_remove", this);
    QPushButton* announce = button(t, "details_announce_now", this);
    for (QPushButton* b : {add, edit, remove, announce})
        buttons->addWidget(b);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    connect(add, &QPushButton::clicked, this, [this] {
        _ask_url({}, [this](const std::string& url) {
            // Adding, editing and removing all work the same way: the model returns a changed copy
            // of the list and _replace sends the whole of it. The model on screen changes only
            // with the refresh that follows.
            _replace(_refresher.trackers().with_added(url));
        });
    });
    connect(edit, &QPushButton::clicked, this, [this] {
        // Without a chosen row the index is -1, which must not reach the rows() lookup below.
        const int row = _current_row();
        if (row < 0)
            return;
        _ask_url(_refresher.trackers().rows()[static_cast<size_t>(row)].name,
                 [this, row](const std::string& url) {
                     _replace(_refresher.trackers().with_edited(row, url));
                 });
    });
    connect(remove, &QPushButton::clicked, this, [this] {
        const int row = _current_row();
        if (row >= 0)
            _replace(_refresher.trackers().with_removed(row));
    });
    connect(announce, &QPushButton::clicked, this, [this] {
        const std::string hash = _refresher.selected();
        if (hash.empty())
            return;
        run_details_action(this, _t, [&] { _core.force_reannounce(hash); });
        _changed();
    });
}

// The table shows the trackers model directly, without a sorting proxy, so a view row is also the
// row in the model's list.
int TrackersTab::_current_row() const {
    const QModelIndex index = _table->currentIndex();
    return index.isValid() ? index.row() : -1;
}

void TrackersTab::_ask_url(const std::string& start,
                           const std::function<void(const std::string&)>& use) {
    bool ok = false;
    const QString url =
        QInputDialog::getText(this, qs(_t("dialog_tracker_title")), qs(_t("dialog_tracker_url")),
                              QLineEdit::Normal, qs(start), &ok);
    // `ok` tells a cancelled dialog from confirmed text, which the returned string alone cannot.
    // On cancel `use` is not called, and the tracker list stays as it is.
    if (ok)
        use(url.toStdString());
}

void TrackersTab::_replace(const std::vector<TrackerRow>& rows) {
    const std::string hash = _refresher.selected();
    if (hash.empty())
        return;
    // The hash was read before this call, so the list goes to the torrent selected now. If the
    // engine throws, the error box appears and the hook below still runs.
    run_details_action(this, _t, [&] { _core.set_trackers(hash, rows); });
    _changed();
}

// ---------------------------------------------------------------- Peers

PeersTab::PeersTab(DetailsRefresher& refresher, QWidget* parent)
    : QWidget(parent), _refresher(refresher) {
    auto* layout = new QVBoxLayout(this);
    // Sorting happens in a proxy, so the refresher's model keeps its own order. Rows in this view
    // are therefore not rows of the peers model.
    auto* sorted = new QSortFilterProxyModel(this);
    sorted->setSourceModel(&refresher.peers());
    // Compares the values the model gives for SortRole instead of the displayed text, where "9"
    // would sort after "10".
    sorted->setSortRole(PeersModel::SortRole);
    _table = new QTableView(this);
    _table->setModel(sorted);
    style_table(_table);
    _table->setSortingEnabled(true);
    // Enabling sorting sorts at once by the header's current section, so the wanted start order,
    // fastest download first, is set after it.
    _table->sortByColumn(PeersModel::Down, Qt::DescendingOrder);
    layout->addWidget(_table);
    _note = new QLabel(this);
    _note->hide();
    layout->addWidget(_note);
}

// The rows reach the table through the model; only the note needs setting here. It takes no space
// while the model has none to give.
void PeersTab::show_data() {
    const std::string note = _refresher.peers().cap_note();
    _note->setText(qs(note));
    _note->setVisible(!note.empty());
}

// ---------------------------------------------------------------- Pieces

PiecesTab::PiecesTab(const Translator& t, DetailsRefresher& refresher, QWidget* parent)
    : QWidget(parent), _t(t), _refresher(refresher) {
    auto* layout = new QVBoxLayout(this);
    _strip = new PiecesStrip(this);
    _summary = new QLabel(this);
    _availability = new QLabel(this);
    layout->addWidget(_strip);
    layout->addWidget(_summary);
    layout->addWidget(_availability);
    layout->addStretch(1);
}

void PiecesTab::show_data() {
    const PiecesSummary& pieces = _refresher.pieces();
    _strip->set_map(pieces.map);
    _summary->setText(
        qs(_t("details_pieces_summary", {{"have", std::to_string(pieces.have)},
                                         {"total", std::to_string(pieces.num_pieces)},
                                         {"downloading", std::to_string(pieces.downloading)}})));
    std::string availability = _t("details_availability_none");
    // A negative minimum means that no availability is known, and the "none" text stays. Zero is a
    // real value and is displayed.
    if (pieces.min_availability >= 0) {
        char mean[32];
        // Two decimals are enough for the mean: 1.2345 becomes "1.23". snprintf keeps within the
        // buffer whatever the value.
        std::snprintf(mean, sizeof mean, "%.2f", pieces.mean_availability);
        availability = _t("details_availability_line",
                          {{"min", std::to_string(pieces.min_availability)}, {"mean", mean}});
    }
    _availability->setText(qs(_t("header_availability") + ": " + availability));
}

// ---------------------------------------------------------------- Speed

SpeedTab::SpeedTab(const Translator& t, std::string lang, DetailsRefresher& refresher,
                   QWidget* parent)
    : QWidget(parent), _t(t), _lang(std::move(lang)), _refresher(refresher) {
    auto* layout = new QVBoxLayout(this);
    _graph = new SpeedGraph(this);
    _label = new QLabel(this);
    layout->addWidget(_graph, 1);
    layout->addWidget(_label);
}

// Puts a new, empty graph in the place of the old one, so samples of two torrents never share a
// curve. The old widget is deleted by hand because replaceWidget only takes it out of the layout.
void SpeedTab::clear() {
    auto* fresh = new SpeedGraph(this);
    layout()->replaceWidget(_graph, fresh);
    delete _graph;
    _graph = fresh;
    _label->clear();
}

void SpeedTab::show_data() {
    const auto sample = _refresher.take_speed_sample();
    // Without a sample no point is added, and the label keeps the last rates.
    if (!sample)
        return;
    // The graph gets the rates divided by 1024, so 2048 is plotted as 2.0, while format_rate below
    // takes the undivided value and adds the unit for the language.
    _graph->add_sample(sample->down / 1024.0, sample->up / 1024.0);
    _label->setText(qs(_t("header_down") + ": " + format_rate(sample->down, _lang) + "    " +
                       _t("header_up") + ": " + format_rate(sample->up, _lang)));
}

}  // namespace talvoro
