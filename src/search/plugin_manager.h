#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "search/plugin_base.h"

namespace talvoro {

// The plugins described by the *.json definition files of search.plugin_dir.
class PluginManager {
public:
    explicit PluginManager(const Config& config);

    // Empties the list and reads the folder again; files that cannot be read, parsed or
    // built are skipped silently.
    void load_plugins();

    std::vector<std::shared_ptr<SearchPlugin>> plugins;

private:
    std::filesystem::path _plugin_dir() const;
    const Config& _config;
};

// Where the plugin definitions of a search.plugin_dir value lie: the default value (or none)
// means the folder "search_plugins" of the data directory, another relative value is taken
// relative to the data directory, an absolute one as it is.
std::filesystem::path resolve_plugin_dir(const std::string& configured);

// The plugin of a definition's type, or null for a disabled or unknown one.
std::shared_ptr<SearchPlugin> make_plugin(const Config& config, const Json& definition);

}  // namespace talvoro
