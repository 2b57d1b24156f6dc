/*
 * Brings torrents into the engine from a file chooser, a magnet dialog, given paths and drops, and
 * creates new .torrent files. A .torrent file goes through _prompt_add_torrent or
 * _auto_add_torrent: both inspect it, stop when the session already lists it, look for data on
 * disk, add it through _add_file and then record it in the session. Magnets from the dialog and
 * from given paths meet in _add_magnet_text. Windows are reached through the replaceable prompts
 * functions, and failures go through _show_error, which open_torrent_paths redirects into a list
 * while it works.
 */
#include "ui/adding/torrent_adding.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QUrl>
#include <QVBoxLayout>
#include <stdexcept>

#include "client/existing_data.h"
#include "client/format.h"
#include "client/magnet_hash.h"
#include "client/path_text.h"
#include "client/save_paths.h"
#include "client/session_keeper.h"
#include "client/torrent_fetch.h"
#include "client/torrent_holds.h"
#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "engine/core_interface.h"
#include "i18n/i18n.h"
#include "ui/adding/add_torrent_dialog.h"
#include "ui/adding/creation_progress.h"
#include "ui/adding/magnet_dialog.h"
#include "ui/dialogs/dialog_localization.h"
#include "ui/dialogs/plain_message.h"
#include "ui/shell/list_message_box.h"

namespace talvoro {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

bool ends_with_torrent(const QString& path) {
    return path.endsWith(".torrent", Qt::CaseInsensitive);
}

// A path such as "/data/film.mkv" that names an existing file yields "/data"; a folder, or a path
// where nothing exists yet, comes back unchanged.
std::string folder_of_file(const std::string& folder) {
    return path_is_file(folder) ? path_dirname(folder) : folder;
}

}  // namespace

// create_torrent reads the entries 0 and 1 by index, so the list must keep at least two.
const std::vector<std::string>& default_trackers() {
    static const std::vector<std::string> trackers = {
        "udp://tracker.openbittorrent.com:80/announce",
        "udp://tracker.opentrackr.org:1337/announce",
    };
    return trackers;
}

// Commas count as line breaks: "a, b", an empty line and "c" give a, b and c. Blank pieces are
// dropped, so blank text gives an empty list.
std::vector<std::string> split_trackers(const std::string& text) {
    QString all = qs(text);
    all.replace(',', '\n');
    std::vector<std::string> out;
    for (const QString& line : all.split('\n')) {
        QString trimmed = line.trimmed();
        if (!trimmed.isEmpty())
            out.push_back(trimmed.toStdString());
    }
    return out;
}

bool accepts_drag(const QMimeData* data) {
    return data && (data->hasUrls() || data->hasText());
}

// Addresses take precedence over text: a drop that carries any never reaches the magnet test, even
// when none of them is a .torrent file. At most one of torrent_files and magnet is therefore
// filled.
DropDecision decide_drop(const QMimeData* data) {
    DropDecision decision;
    if (!data)
        return decision;
    if (data->hasUrls()) {
        for (const QUrl& url : data->urls()) {
            QString local = url.toLocalFile();
            if (!local.isEmpty() && ends_with_torrent(local))
                decision.torrent_files.push_back(local.toStdString());
        }
        return decision;
    }
    QString text = data->text().trimmed();
    if (text.startsWith("magnet:"))
        decision.magnet = text.toStdString();
    return decision;
}

TorrentAdding::TorrentAdding(QWidget* parent, CoreInterface& core, Config& config,
                             const Translator& tr, SavePaths& paths, ExistingData& existing,
                             SessionKeeper& session, UserChoices& choices)
    : _parent(parent),
      _core(core),
      _config(config),
      _tr_fn(tr),
      _paths(paths),
      _existing(existing),
      _session(session),
      _choices(choices) {
    // The default prompts capture this and read _parent when called, not now. Each one can be
    // replaced, and an empty one is treated as a cancelled question or an unshown message by the
    // code below.
    prompts.open_file = [this](const QString& title, const QString& filter) {
        return QFileDialog::getOpenFileName(_parent, title, QDir::currentPath(), filter);
    };
    prompts.open_folder = [this](const QString& title) {
        return QFileDialog::getExistingDirectory(_parent, title);
    };
    prompts.save_file = [this](const QString& title, const QString& filter) {
        return QFileDialog::getSaveFileName(_parent, title, QString(), filter);
    };
    prompts.run_dialog = [](QDialog& dialog) { return dialog.exec() == QDialog::Accepted; };
    prompts.error = [this](const QString& text) {
        show_plain_message(_parent, QMessageBox::Critical, _tr("dialog_error"), text);
    };
    prompts.errors = [this](const QString& headline, const QStringList& failures) {
        ListMessageBox box(_tr("dialog_error"), &_tr_fn, _parent);
        box.set_headline(headline);
        for (const QString& failure : failures)
            box.add_line(failure);
        box.exec();
    };
    prompts.info = [this](const QString& title, const QString& text) {
        show_plain_message(_parent, QMessageBox::Information, title, text);
    };
}

QString TorrentAdding::_tr(const char* key) const {
    return qs(_tr_fn(key));
}

// Throws with the translated text when folder_absence gives a reason. Callers run it inside the
// try block around the engine call, so a missing folder reaches the user the same way as an engine
// failure.
void TorrentAdding::_require_folder(const std::string& folder) const {
    if (const std::string absence = folder_absence(path_from_utf8(folder)); !absence.empty())
        throw std::runtime_error(
            _tr_fn("dialog_save_folder_missing", {{"folder", folder}, {"reason", absence}}));
}

// While _gathered_failures points at a list the text is only collected there; otherwise it is
// shown at once.
void TorrentAdding::_show_error(const std::string& text) {
    if (_gathered_failures) {
        _gathered_failures->append(qs(text));
        return;
    }
    if (prompts.error)
        prompts.error(qs(text));
}

void TorrentAdding::_bring_up() {
    if (ensure_window_visible)
        ensure_window_visible();
}

void TorrentAdding::_attach(QDialog& dialog) {
    if (attach_dialog) {
        attach_dialog(dialog);
        return;
    }
    // setParent without flags would turn the dialog into a child widget inside the parent, so its
    // own window flags are passed along.
    if (_parent)
        dialog.setParent(_parent, dialog.windowFlags());
    dialog.setWindowModality(Qt::WindowModal);
}

// False for a cancelled dialog and also when run_dialog is unset, so callers add nothing in either
// case.
bool TorrentAdding::_run(QDialog& dialog) {
    return prompts.run_dialog && prompts.run_dialog(dialog);
}

bool TorrentAdding::_prefers_dialog() const {
    return _config.get_bool({"ui", "show_add_dialog"}, true);
}

// Tells already_listed about a torrent the session has and returns true so that the caller stops.
// An empty hash counts as not known, which lets input of unknown hash go on to the engine.
bool TorrentAdding::_known(const std::string& info_hash, const std::string& name) {
    if (info_hash.empty() || !_session.has_entry(info_hash))
        return false;
    _log("Already in the list, not added again: " + info_hash);
    if (already_listed)
        already_listed(info_hash, name);
    return true;
}

// A missing summary counts as not known; a torrent without a name is reported under its file's
// base name.
bool TorrentAdding::_known_summary(const std::optional<TorrentSummary>& summary,
                                   const std::string& path) {
    return summary &&
           _known(summary->info_hash, summary->name.empty() ? path_basename(path) : summary->name);
}

void TorrentAdding::add_torrent_file() {
    _bring_up();
    QString path = prompts.open_file
                       ? prompts.open_file(_tr("dialog_open_torrent"), _tr("dialog_torrent_filter"))
                       : QString();
    if (path.isEmpty())
        return;
    if (_prefers_dialog())
        _prompt_add_torrent(path.toStdString());
    else
        _auto_add_torrent(path.toStdString());
}

// Asks the user before adding. The folder from the dialog is normalized and made, then replaced by
// the place where existing data was found, if any, and only this final folder goes to the engine
// and the session.
void TorrentAdding::_prompt_add_torrent(const std::string& path) {
    _bring_up();
    std::optional<TorrentSummary> summary;
    try {
        summary = _core.inspect_torrent_file(path);
    } catch (...) {
        log_caught("TorrentAdding::_prompt_add_torrent");
        summary.reset();
    }
    if (_known_summary(summary, path))
        return;
    std::string configured = _paths.configured_save_path();

    if (!summary) {
        // Handed to the engine anyway, so the user sees the engine's own failure text.
        try {
            std::string folder = _paths._normalize_save_path(configured);
            std::string hash = _core.add_torrent_file(path, folder, path_is_dir(folder));
            if (!hash.empty())
                _session._remember_torrent(hash, path);
        } catch (const std::exception& e) {
            _show_error(e.what());
        }
        return;
    }

    AddTorrentDialog dialog(*summary, qs(configured), _tr("add_dialog_title"), nullptr,
                            get_language(_config));
    _attach(dialog);
    dialog.set_labels(
        _tr("add_save_to"), _tr("add_change"), _tr("add_start_after"),
        qs(_tr_fn("add_files_count", {{"count", std::to_string(summary->num_files)}})),
        qs(_tr_fn("add_total_size", {{"size", format_bytes(static_cast<double>(summary->total_size),
                                                           get_language(_config))}})));
    if (on_add_dialog)
        on_add_dialog(dialog);
    if (!_run(dialog))
        return;

    std::string folder = dialog.save_path();
    // A cleared field falls back to the configured folder rather than to an empty path.
    if (folder.empty())
        folder = configured;
    folder = _paths._normalize_save_path(folder_of_file(folder));
    path_make_dirs(folder);

    // A failed look for existing data is logged and treated as nothing found, so it cannot stop
    // the torrent from being added.
    std::optional<std::string> found;
    try {
        found = _existing._find_existing_data_path(summary, folder, path);
    } catch (...) {
        log_caught("TorrentAdding::_prompt_add_torrent");
        found.reset();
    }
    if (found)
        folder = *found;
    bool seed_if_exists = path_is_dir(folder) || found.has_value();

    try {
        const bool hold_back = !dialog.start_after() && !found && !seed_if_exists;
        const auto [hash, queued] =
            _add_file(path, hold_back ? std::string() : summary->info_hash, folder, seed_if_exists,
                      found.has_value());
        // The ticks can only be applied after the add, since the engine takes them by hash; they
        // are in the order of the summary's files.
        std::vector<int> priorities = dialog.priorities();
        if (!hash.empty() && !priorities.empty())
            _core.set_file_priorities(hash, priorities);
        if (!hash.empty())
            _session._remember_torrent(hash, path, {}, folder);

        if (!queued)
            apply_hold(_core, _choices, hash,
                       hold_back ? UserChoices::Hold::paused : UserChoices::Hold::none,
                       ResumeFailure::log);
        // Recorded at once, not only at the next periodic save.
        if (!hash.empty())
            _session._update_session_state(hash);
    } catch (const std::exception& e) {
        _show_error(e.what());
    }
}

// Paused when the download queue holds it, before it connects to anyone. A check of data
// found on disk never waits (a folder that merely exists holds nothing to check), and
// neither does a torrent of unknown hash (`info_hash` empty) or one the user holds.
TorrentAdding::Added TorrentAdding::_add_file(const std::string& path, const std::string& info_hash,
                                              const std::string& folder, bool seed_if_exists,
                                              bool data_found) {
    Added out;
    // queue_holds is asked last, only for a known hash without data on disk; when it is unset
    // nothing is queued. For a queued torrent seed_if_exists is not passed on.
    out.queued = !data_found && !info_hash.empty() && queue_holds && queue_holds(info_hash);
    out.hash = out.queued ? _core.add_torrent_file_paused(path, folder)
                          : _core.add_torrent_file(path, folder, seed_if_exists);
    return out;
}

// Adds without asking. A non-empty save_path wins over the configured folder, and an unreadable
// file still goes to the engine, with an empty hash so that the queue cannot hold it.
void TorrentAdding::_auto_add_torrent(const std::string& path,
                                      const std::optional<std::string>& save_path) {
    if (path.empty())
        return;
    std::optional<TorrentSummary> summary;
    try {
        summary = _core.inspect_torrent_file(path);
    } catch (...) {
        log_caught("TorrentAdding::_auto_add_torrent");
        summary.reset();
    }
    if (_known_summary(summary, path))
        return;
    std::string folder =
        save_path && !save_path->empty() ? *save_path : _paths.configured_save_path();
    folder = _paths._normalize_save_path(folder_of_file(folder));

    // This value stands when there is no summary; with one it is worked out again below, because
    // found data may move the folder.
    bool seed_if_exists = path_is_dir(folder);
    bool data_found = false;
    if (summary) {
        std::optional<std::string> found;
        try {
            found = _existing._find_existing_data_path(summary, folder, path);
        } catch (...) {
            log_caught("TorrentAdding::_auto_add_torrent");
            found.reset();
        }
        if (found)
            folder = *found;
        data_found = found.has_value();
        seed_if_exists = path_is_dir(folder) || data_found;
    }

    try {
        // A folder the caller chose is the caller's to make; the configured one is made at
        // the first start and when the user picks it, never again here.
        if (!save_path || save_path->empty())
            _require_folder(folder);
        const auto [hash, queued] = _add_file(path, summary ? summary->info_hash : std::string(),
                                              folder, seed_if_exists, data_found);
        // No hash means nothing to record, so neither the session nor notify_added hears of it.
        if (hash.empty())
            return;
        // The folder actually used, so the entry points at the data it was added with.
        _session._remember_torrent(hash, path, {}, folder);
        // A queued torrent was added paused and must stay so; apply_hold is for the ones the queue
        // let through.
        if (!queued)
            apply_hold(_core, _choices, hash, UserChoices::Hold::none, ResumeFailure::log);
        _session._update_session_state(hash);
        std::string name = summary ? summary->name : std::string();
        if (name.empty())
            name = path_basename(path);
        if (notify_added)
            notify_added(name);
    } catch (const std::exception& e) {
        _show_error(e.what());
    }
}

// The hash serves as the name too, as no other is at hand before the engine has the link. The
// folder is checked before the engine call, so a missing folder adds nothing.
void TorrentAdding::_add_magnet_text(const std::string& text) {
    const std::string known = magnet_info_hash(text);
    if (_known(known, known))
        return;
    try {
        std::string folder = _paths.normalized_configured_save_path();
        _require_folder(folder);
        std::string hash = _core.add_magnet(text, folder);
        if (!hash.empty())
            _session._remember_torrent(hash, {}, text, folder);
    } catch (const std::exception& e) {
        _show_error(e.what());
    }
}

void TorrentAdding::add_magnet() {
    _bring_up();
    MagnetDialog dialog(_tr_fn);
    _attach(dialog);
    if (!_run(dialog))
        return;
    std::string text = dialog.magnet_text();
    if (text.empty())
        return;
    _add_magnet_text(text);
}

void TorrentAdding::open_torrent_path(const std::string& given) {
    if (given.empty())
        return;
    _bring_up();
    QString text = qs(given);
    if (text.startsWith("magnet:", Qt::CaseInsensitive)) {
        _add_magnet_text(given);
        return;
    }
    // File managers hand files over as file:// addresses.
    const std::string path = text.startsWith("file://", Qt::CaseInsensitive)
                                 ? QUrl(text).toLocalFile().toStdString()
                                 : given;
    if (path_is_file(path) && ends_with_torrent(qs(path))) {
        if (_prefers_dialog())
            _prompt_add_torrent(path);
        else
            _auto_add_torrent(path);
        return;
    }
    _show_error(_tr_fn("dialog_cannot_open_path", {{"path", given}}));
}

// Opens the paths one after another and reports once at the end. Of three paths with one failure
// the user sees the usual error box with its text; with two failures prompts.errors gets both
// under a headline with the count 2.
void TorrentAdding::open_torrent_paths(const std::vector<std::string>& paths) {
    QStringList failures;
    _gathered_failures = &failures;
    for (const std::string& path : paths)
        try_logged("Opening " + path, [&] { open_torrent_path(path); });
    // Must be cleared before the report, or _show_error would append the text to the list instead
    // of showing it; the pointer also must not outlive the local list.
    _gathered_failures = nullptr;
    if (failures.size() == 1)
        _show_error(failures.front().toStdString());
    else if (failures.size() > 1 && prompts.errors)
        prompts.errors(
            qs(_tr_fn("dialog_cannot_open_many", {{"count", std::to_string(failures.size())}})),
            failures);
}

// Dropped files go through _prompt_add_torrent whatever show_add_dialog says.
void TorrentAdding::handle_drop(const QMimeData* data) {
    try {
        DropDecision decision = decide_drop(data);
        for (const std::string& file : decision.torrent_files)
            _prompt_add_torrent(file);
        const std::string known = magnet_info_hash(decision.magnet);
        if (!decision.magnet.empty() && !_known(known, known)) {
            try {
                _core.add_magnet(decision.magnet);
            } catch (const std::exception& e) {
                _show_error(e.what());
            }
        }
    } catch (...) {
        log_caught("TorrentAdding::handle_drop");
        // Anything else going wrong in a drop is not worth a message.
    }
}

// A url that names an existing local file is returned as it is, without a fetch. Fetch failures
// leave as runtime_error with a translated text, chosen by the key that TorrentFetchError carries.
std::string TorrentAdding::_download_torrent_url(const std::string& url) {
    if (url.empty())
        throw std::runtime_error(_tr_fn("dialog_download_missing"));
    if (path_is_file(url))
        return url;
    try {
        return fetch_torrent_file(url, download_timeout_ms);
    } catch (const TorrentFetchError& failure) {
        throw std::runtime_error(_tr_fn(failure.key, {{"reason", failure.reason}}));
    }
}

// Returns nullopt for a cancel but an empty string when an emptied field is accepted, so callers
// can tell the two apart.
std::optional<std::string> TorrentAdding::_prompt_multiline(const QString& title,
                                                            const QString& label_text,
                                                            const QString& preset_text) {
    _bring_up();
    QDialog dialog;
    dialog.setWindowTitle(title);
    dialog.setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    dialog.resize(480, 260);
    _attach(dialog);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(label_text, &dialog));
    auto* edit = new QPlainTextEdit(&dialog);
    edit->setObjectName("multilineEdit");
    if (!preset_text.isEmpty())
        edit->setPlainText(preset_text);
    layout->addWidget(edit, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    _localize_dialog_buttons(buttons, &_tr_fn);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    if (!_run(dialog))
        return std::nullopt;
    // Read while the dialog is alive, since it owns the edit field and both end with this
    // function.
    return edit->toPlainText().toStdString();
}

// Each cancelled question ends the creation, except the file chooser: cancelling that offers a
// folder chooser, which is how a whole folder is picked as source.
void TorrentAdding::create_torrent() {
    QString source = prompts.open_file ? prompts.open_file(_tr("create_select_source"),
                                                           _tr("dialog_all_files_filter"))
                                       : QString();
    if (source.isEmpty() && prompts.open_folder)
        source = prompts.open_folder(_tr("create_select_source"));
    if (source.isEmpty())
        return;
    QString preset = qs(default_trackers()[0] + "\n" + default_trackers()[1]);
    std::optional<std::string> text =
        _prompt_multiline(_tr("create_title"), _tr("create_tracker_prompt"), preset);
    if (!text)
        return;
    std::vector<std::string> trackers = split_trackers(*text);
    QString output = prompts.save_file
                         ? prompts.save_file(_tr("create_save_as"), "Torrent Files (*.torrent)")
                         : QString();
    if (output.isEmpty())
        return;
    const CreationOutcome outcome = create_with_progress(
        _core, source.toStdString(), output.toStdString(), trackers, _tr("create_title"),
        _tr("dialog_cancel"),
        [this](int done, int total) {
            return qs(_tr_fn("create_progress",
                             {{"done", std::to_string(done)}, {"total", std::to_string(total)}}));
        },
        [this](QDialog& dialog) { _attach(dialog); });
    // Only the error decides: a run that ended without one is reported as done, whatever cancelled
    // says.
    if (outcome.error) {
        // A cancel the user asked for needs no box.
        if (outcome.cancelled)
            _log("Torrent creation cancelled: " + *outcome.error);
        else
            _show_error(*outcome.error);
        return;
    }
    if (prompts.info)
        prompts.info(_tr("create_title"), _tr("create_done"));
}

}  // namespace talvoro
