#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "client/details/details_refresher.h"

class QCheckBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QTableView;
class QTreeView;

namespace talvoro {

class CoreInterface;
class PiecesStrip;
class SpeedGraph;
class TorrentControls;

// The six pages of the details panel. Each shows what the refresher last fetched for it
// (show_data) and turns the user's changes into engine calls; `changed` asks the panel
// for a refresh right after one.
using ChangedHook = std::function<void()>;
// The property naming the translation key of a widget's text.
constexpr const char* kTextKeyProperty = "textKey";

class OverviewTab : public QWidget {
    Q_OBJECT
public:
    OverviewTab(const Translator& t, std::string lang, DetailsRefresher& refresher,
                TorrentControls& controls, ChangedHook changed, QWidget* parent);
    void show_data();
    void set_language(std::string lang) { _lang = std::move(lang); }
    // The value label of one line, by its key; null when there is none.
    QLabel* value_label(const std::string& key) const;

private:
    const Translator& _t;
    std::string _lang;
    DetailsRefresher& _refresher;
    TorrentControls& _controls;
    ChangedHook _changed;
    QFormLayout* _form = nullptr;
    QLineEdit* _magnet = nullptr;
    QCheckBox* _sequential = nullptr;
};

class FilesTab : public QWidget {
    Q_OBJECT
public:
    FilesTab(const Translator& t, DetailsRefresher& refresher, TorrentControls& controls,
             ChangedHook changed, QWidget* parent);
    void show_data();
    QTreeView* tree() const { return _tree; }
    // Sets every file under `index` to `priority` through the engine and the session.
    void set_priority(const QModelIndex& index, FilePriority priority);

private:
    void _menu(const QPoint& pos);
    std::string _absolute_path(const QModelIndex& index) const;

    const Translator& _t;
    DetailsRefresher& _refresher;
    TorrentControls& _controls;
    ChangedHook _changed;
    QTreeView* _tree = nullptr;
    bool _expanded = false;
};

class TrackersTab : public QWidget {
    Q_OBJECT
public:
    TrackersTab(const Translator& t, DetailsRefresher& refresher, CoreInterface& core,
                ChangedHook changed, QWidget* parent);
    void show_data() {}
    QTableView* table() const { return _table; }

private:
    void _replace(const std::vector<TrackerRow>& rows);
    void _ask_url(const std::string& start, const std::function<void(const std::string&)>& use);
    int _current_row() const;

    const Translator& _t;
    DetailsRefresher& _refresher;
    CoreInterface& _core;
    ChangedHook _changed;
    QTableView* _table = nullptr;
};

class PeersTab : public QWidget {
    Q_OBJECT
public:
    PeersTab(DetailsRefresher& refresher, QWidget* parent);
    void show_data();
    QTableView* table() const { return _table; }
    QLabel* note() const { return _note; }

private:
    DetailsRefresher& _refresher;
    QTableView* _table = nullptr;
    QLabel* _note = nullptr;
};

class PiecesTab : public QWidget {
    Q_OBJECT
public:
    PiecesTab(const Translator& t, DetailsRefresher& refresher, QWidget* parent);
    void show_data();
    PiecesStrip* strip() const { return _strip; }

private:
    const Translator& _t;
    DetailsRefresher& _refresher;
    PiecesStrip* _strip = nullptr;
    QLabel* _summary = nullptr;
    QLabel* _availability = nullptr;
};

class SpeedTab : public QWidget {
    Q_OBJECT
public:
    SpeedTab(const Translator& t, std::string lang, DetailsRefresher& refresher, QWidget* parent);
    void show_data();
    void clear();
    void set_language(std::string lang) { _lang = std::move(lang); }
    SpeedGraph* graph() const { return _graph; }

private:
    const Translator& _t;
    std::string _lang;
    DetailsRefresher& _refresher;
    SpeedGraph* _graph = nullptr;
    QLabel* _label = nullptr;
};

}  // namespace talvoro
