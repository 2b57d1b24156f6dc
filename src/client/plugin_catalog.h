#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "search/plugin_manager.h"

namespace talvoro {

class Config;

// The user's view of the plugin folder: what each file is, the switch that keeps a plugin
// out of searches (search.disabled_plugins, by file name) and installing new files.
// Every change reloads the plugin list.
class PluginCatalog {
public:
    PluginCatalog(Config& config, PluginManager& manager, Translator tr);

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

    // Creates the folder when missing and shows it in the file manager.
    bool open_folder() const;

private:
    Config& _config;
    PluginManager& _manager;
    Translator _t;
};

}  // namespace talvoro
