#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/records.h"

class QDialog;
class QMimeData;
class QWidget;

namespace talvoro {

class AddTorrentDialog;
class Config;
class CoreInterface;
class ExistingData;
class SavePaths;
class SessionKeeper;
class Translator;

// The two public UDP trackers a new torrent is offered, port 80 first, then port 1337.
const std::vector<std::string>& default_trackers();

// Tracker text as typed: commas count as line breaks, lines trimmed, empty ones dropped.
std::vector<std::string> split_trackers(const std::string& text);

// What a drop on the window adds: every local ".torrent" file (any case) of the URL list,
// or, without URLs, the trimmed text when it starts with exactly "magnet:".
struct DropDecision {
    std::vector<std::string> torrent_files;
    std::string magnet;
};
bool accepts_drag(const QMimeData* data);
DropDecision decide_drop(const QMimeData* data);

// Every road by which a torrent enters the client from the window, except the ones that
// need the window object itself. The window owns one and wires the hooks below to its own
// _ensure_window_visible, _attach_dialog and _notify_added_torrent; the user's holds are
// the window's. The prompts are hooks so that tests can answer them.
class UserChoices;

class TorrentAdding {
public:
    struct Prompts {
        // A file to open (title, filter); empty: nothing chosen.
        std::function<QString(const QString& title, const QString& filter)> open_file;
        std::function<QString(const QString& title)> open_folder;
        std::function<QString(const QString& title, const QString& filter)> save_file;
        // Runs a prepared dialog modally; true for OK.
        std::function<bool(QDialog& dialog)> run_dialog;
        std::function<void(const QString& text)> error;  // the critical dialog_error box
        // One box for the failures of several paths opened at once.
        std::function<void(const QString& headline, const QStringList& failures)> errors;
        std::function<void(const QString& title, const QString& text)> info;
    };

    TorrentAdding(QWidget* parent, CoreInterface& core, Config& config, const Translator& tr,
                  SavePaths& paths, ExistingData& existing, SessionKeeper& session,
                  UserChoices& choices);

    Prompts prompts;  // defaults: the toolkit's choosers and message boxes
    std::function<void()> ensure_window_visible;
    std::function<void(QDialog& dialog)> attach_dialog;  // default: parent and window-modal
    std::function<void(const std::string& name)> notify_added;
    // A torrent the user adds again, already in the list: nothing is added or reset, and
    // this hears of it (hash, and the name the file or link gives).
    std::function<void(const std::string& info_hash, const std::string& name)> already_listed;
    // Whether the download queue holds a download added now, marking it: such a torrent is
    // added paused, so it never connects only to be paused a second later. Left empty,
    // every torrent starts.
    std::function<bool(const std::string& info_hash)> queue_holds;
    // Customises the add dialog before it runs (tests press its buttons here).
    std::function<void(AddTorrentDialog& dialog)> on_add_dialog;

    void add_torrent_file();
    void add_magnet();
    void create_torrent();
    void open_torrent_path(const std::string& path);
    // Opens each; what fails is told in one box at the end, not one box a path.
    void open_torrent_paths(const std::vector<std::string>& paths);
    void _prompt_add_torrent(const std::string& path);
    struct Added {
        std::string hash;
        bool queued = false;  // added paused, waiting in the download queue
    };
    Added _add_file(const std::string& path, const std::string& info_hash,
                    const std::string& folder, bool seed_if_exists, bool data_found);
    void _auto_add_torrent(const std::string& path,
                           const std::optional<std::string>& save_path = std::nullopt);
    // Adds magnet text in the normalised configured folder and records it.
    void _add_magnet_text(const std::string& text);
    // Files always through the dialog, magnet text added without a folder and unrecorded.
    void handle_drop(const QMimeData* data);
    // A local path for a .torrent behind a URL; throws std::runtime_error with the text.
    std::string _download_torrent_url(const std::string& url);
    // Asks for several lines of text; none when cancelled.
    std::optional<std::string> _prompt_multiline(const QString& title, const QString& label_text,
                                                 const QString& preset_text = {});

    int download_timeout_ms = 15000;

private:
    QString _tr(const char* key) const;
    void _show_error(const std::string& text);
    // Throws the text for the user when `folder` is not there to add into: the library would
    // make it, on the system disk when its drive is not mounted.
    void _require_folder(const std::string& folder) const;
    void _bring_up();
    void _attach(QDialog& dialog);
    bool _run(QDialog& dialog);
    bool _prefers_dialog() const;
    // True, after telling the hook, when the hash is known already.
    bool _known(const std::string& info_hash, const std::string& name);
    bool _known_summary(const std::optional<TorrentSummary>& summary, const std::string& path);

    QWidget* _parent;
    CoreInterface& _core;
    Config& _config;
    const Translator& _tr_fn;
    SavePaths& _paths;
    ExistingData& _existing;
    SessionKeeper& _session;
    UserChoices& _choices;
    // While several paths open at once, the failures gathered for one box.
    QStringList* _gathered_failures = nullptr;
};

}  // namespace talvoro
