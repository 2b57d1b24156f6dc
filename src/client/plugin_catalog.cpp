/*
 * Keeps the loaded plugin list in step with the plugin folder and the user's switches. Switching,
 * installing and removing act on the configuration or the folder and then reload the manager
 * directly. Changes made outside arrive through the file watcher, wait for the settle timer, and
 * then reload the list, renew the watches and emit folder_changed. The catalog's own writes land
 * in the watched folder too, so they can set off that second path as well.
 */
#include "client/plugin_catalog.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "platform/platform.h"

namespace talvoro {

namespace fs = std::filesystem;

namespace {
// Long enough for an editor's save or a copy to finish before the folder is read again.
constexpr int kSettleMs = 250;
}  // namespace

PluginCatalog::PluginCatalog(Config& config, PluginManager& manager, Translator tr, QObject* parent)
    : QObject(parent), _config(config), _manager(manager), _t(tr) {
    _settle.setSingleShot(true);
    _settle.setInterval(kSettleMs);
    connect(&_settle, &QTimer::timeout, this, &PluginCatalog::_on_folder_changed);
    // Both watcher signals restart the same single-shot timer, so a burst of events leads to one
    // reload, 250 ms after the last of them.
    connect(&_watcher, &QFileSystemWatcher::directoryChanged, &_settle,
            qOverload<>(&QTimer::start));
    connect(&_watcher, &QFileSystemWatcher::fileChanged, &_settle, qOverload<>(&QTimer::start));
    _watch_folder();
}

// The folder itself for files that come and go, each definition for edits in place, and
// the folder above while the folder does not exist yet.
void PluginCatalog::_watch_folder() {
    // The watch list is rebuilt from nothing each time: the watcher drops files that were deleted
    // or replaced by a rename, and new files have to be added. The emptiness test avoids Qt's
    // warning about removing an empty list.
    const QStringList watched = _watcher.directories() + _watcher.files();
    if (!watched.isEmpty())
        _watcher.removePaths(watched);
    const fs::path dir = folder();
    std::error_code ec;
    _awaiting_folder = !fs::is_directory(dir, ec);
    if (_awaiting_folder) {
        if (fs::is_directory(dir.parent_path(), ec))
            _watcher.addPath(QString::fromStdString(utf8_of(dir.parent_path())));
        return;
    }
    QStringList paths{QString::fromStdString(utf8_of(dir))};
    // If the folder cannot be opened, ec takes the error and the loop has nothing to visit, so the
    // folder alone is watched.
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec))
        if (entry.path().extension() == ".json")
            paths << QString::fromStdString(utf8_of(entry.path()));
    _watcher.addPaths(paths);
}

void PluginCatalog::_on_folder_changed() {
    // The folder above is the data folder, written to all the time; only the plugin
    // folder's arrival there is news.
    std::error_code ec;
    if (_awaiting_folder && !fs::is_directory(folder(), ec)) {
        _watch_folder();
        return;
    }
    // The reload and the new watches come before the signal, so whoever handles it already sees
    // the new plugin list.
    _manager.load_plugins();
    _watch_folder();
    emit folder_changed();
}

bool PluginCatalog::switchable(const PluginFile& file) {
    return file.state == PluginFileState::loaded || file.state == PluginFileState::disabled_by_user;
}

std::string PluginCatalog::state_text(const PluginFile& file) const {
    // There is no default branch, which lets a compiler warn about a state that has no text. An
    // invalid file leaves the switch for the final return, which adds the reason.
    switch (file.state) {
        case PluginFileState::loaded:
            return _t("plugin_state_loaded");
        case PluginFileState::disabled_by_user:
            return _t("plugin_state_disabled");
        case PluginFileState::disabled_in_file:
            return _t("plugin_state_disabled_in_file");
        case PluginFileState::unreadable:
            return _t("plugin_state_unreadable");
        case PluginFileState::byte_order_mark:
            return _t("plugin_state_bom");
        case PluginFileState::not_json:
            return _t("plugin_state_not_json");
        case PluginFileState::not_object:
            return _t("plugin_state_not_object");
        case PluginFileState::unknown_type:
            return _t("plugin_state_unknown_type", {{"value", file.detail}});
        case PluginFileState::invalid:
            break;
    }
    return _t("plugin_state_invalid", {{"reason", file.detail}});
}

std::string PluginCatalog::set_enabled(const std::string& file_name, bool enabled) {
    // Reading the old list, changing it and saving it all happen inside one with_tree call.
    std::string error = _config.with_tree([&](Json&) {
        Json list = Json::array();
        // Every name but this one is copied, and this one is appended only when switching off. The
        // name is therefore listed at most once, and switching on a plugin that was not listed
        // leaves the list as it was.
        for (const std::string& name : disabled_plugin_files(_config))
            if (name != file_name)
                list.push_back(name);
        if (!enabled)
            list.push_back(file_name);
        _config.set({"search", "disabled_plugins"}, std::move(list));
        return save_config(_config);
    });
    // The reload runs even when the save failed, because the configuration in memory already holds
    // the new list.
    _manager.load_plugins();
    return error;
}

PluginCatalog::InstallResult PluginCatalog::install(const fs::path& source, bool replace) {
    const std::string file_name = utf8_of(source.filename());
    auto refused = [&](std::string reason) {
        return InstallResult{InstallResult::refused, file_name, std::move(reason)};
    };
    // The comparison is case-sensitive, like the one that picks files to watch: "a.JSON" is
    // refused.
    if (source.extension() != ".json")
        return refused(_t("plugin_install_not_json_name"));
    std::string bytes;
    if (!read_file(source, bytes))
        return refused(_t("plugin_state_unreadable"));
    // The copy is made from the bytes checked here, not from the file read again later.
    PluginFile file = inspect_plugin_text(_config, source, bytes);
    // A definition that loads must also pass definition_problem. One switched off in its own file
    // is accepted without that check.
    if (file.state == PluginFileState::loaded) {
        if (std::optional<std::string> problem = definition_problem(*file.plugin))
            return refused(_t("plugin_state_invalid", {{"reason", *problem}}));
    } else if (file.state != PluginFileState::disabled_in_file) {
        return refused(state_text(file));
    }
    const fs::path target = folder() / source.filename();
    std::error_code ec;
    // This test comes before anything is written, so after the answer `exists` the folder is
    // untouched and the caller can repeat the call with `replace` set.
    if (!replace && fs::exists(target, ec))
        return InstallResult{InstallResult::exists, file_name, {}};
    fs::create_directories(folder(), ec);
    std::string error = write_file_atomically(target, bytes);
    if (!error.empty())
        return InstallResult{InstallResult::failed, file_name, error};
    _manager.load_plugins();
    return InstallResult{InstallResult::installed, file_name, {}};
}

std::string PluginCatalog::remove(const std::string& file_name) {
    const fs::path name = path_from_utf8(file_name);
    // Only a plain name of the folder's own: never a path that leads elsewhere.
    if (name.empty() || name != name.filename() || name == "." || name == "..")
        return _t("plugin_remove_not_in_folder");
    std::error_code ec;
    // fs::remove returns false without an error when the file was not there, so that case gets an
    // error code of its own and is not reported as success.
    if (!fs::remove(folder() / name, ec) && !ec)
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
    // The list is reloaded after a failure too, since the file may already have gone by other
    // means.
    _manager.load_plugins();
    return ec ? ec.message() : std::string();
}

bool PluginCatalog::open_folder() const {
    std::error_code ec;
    // An error while creating the folder is not reported by itself; the result is that of
    // open_path alone.
    fs::create_directories(folder(), ec);
    return open_path(utf8_of(folder()));
}

}  // namespace talvoro
