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

// The plugin of a definition's type, or null for a disabled or unknown one.
std::shared_ptr<SearchPlugin> make_plugin(const Config& config, const Json& definition);

}  // namespace talvoro
