#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>
#include <filesystem>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "search/plugin_manager.h"

namespace talvoro {

class Config;

// The user's view of the plugin folder: what each file is, the switch that keeps a plugin
// out of searches (search.disabled_plugins, by file name), installing new files and
// removing them. Every change reloads the plugin list, and so does a file that appears,
// changes or goes in the folder while the program runs.
class PluginCatalog : public QObject {
    Q_OBJECT
public:
    PluginCatalog(Config& config, PluginManager& manager, Translator tr, QObject* parent = nullptr);

    std::vector<PluginFile> files() const { return _manager.scan(); }
    std::filesystem::path folder() const { return _manager.plugin_dir(); }

    // Whether the user's switch can change the file: it loads, or the user switched it off.
    static bool switchable(const PluginFile& file);
    // The state in the interface language: "Loaded", or why not.
    std::string state_text(const PluginFile& file) const;

    // Switches a plugin on or off and saves the configuration; the save's failure text,
    // empty on success.
    std::string set_enabled(const std::string& file_name, bool enabled);

    struct InstallResult {
        enum Outcome { installed, exists, refused, failed } outcome;
        std::string file_name;
        std::string reason;  // for refused and failed, in the interface language
    };
    // Checks the file as loading would, and that its searches can work, then copies the
    // bytes it checked into the folder. A file of the same name is replaced only when
    // `replace` is set; otherwise the answer is `exists`.
    InstallResult install(const std::filesystem::path& source, bool replace);

    // Deletes the file of that name from the folder, and nothing else; the failure's
    // text, empty on success.
    std::string remove(const std::string& file_name);

    // Creates the folder when missing and shows it in the file manager.
    bool open_folder() const;

signals:
    // The folder's files changed outside the catalog and the plugin list was reloaded.
    void folder_changed();

private:
    void _watch_folder();
    void _on_folder_changed();

    Config& _config;
    PluginManager& _manager;
    Translator _t;
    QFileSystemWatcher _watcher;
    QTimer _settle;  // one reload for a burst of changes
    bool _awaiting_folder = false;  // watching the folder above until the folder is made
};

}  // namespace talvoro
