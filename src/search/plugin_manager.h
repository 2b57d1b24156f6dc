#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "search/plugin_base.h"

namespace talvoro {

// Whether a definition file became a plugin, and why not.
enum class PluginFileState {
    loaded,
    disabled_by_user,  // named in search.disabled_plugins
    disabled_in_file,  // its own "enabled" is false
    unreadable,
    byte_order_mark,
    not_json,
    not_object,
    unknown_type,  // `detail` holds the type
    invalid,       // building it failed; `detail` holds the reason
};

struct PluginFile {
    std::filesystem::path path;
    PluginFileState state = PluginFileState::unreadable;
    std::string type;  // as the file gives it ("static" when absent); empty when unparsed
    std::string name;  // display name; empty when unparsed
    std::string detail;
    std::shared_ptr<SearchPlugin> plugin;  // set exactly when loaded
};

// One definition file read and built as loading does, leaving the user's switch aside.
PluginFile inspect_plugin_file(const Config& config, const std::filesystem::path& path);
// The same for a definition's text already read from `path`.
PluginFile inspect_plugin_text(const Config& config, const std::filesystem::path& path,
                               const std::string& text);

// What makes every search of a built plugin fail (an html page without a usable
// selector, a feed without an address, broken static entries); nullopt when none.
std::optional<std::string> definition_problem(SearchPlugin& plugin);

// The file names listed in search.disabled_plugins.
std::set<std::string> disabled_plugin_files(const Config& config);

// The plugins described by the *.json definition files of search.plugin_dir.
class PluginManager {
public:
    explicit PluginManager(const Config& config);

    // Empties the list and reads the folder again; files that cannot be read, parsed or
    // built are skipped silently, as are the ones the user switched off.
    void load_plugins();

    // Every *.json file of the folder, in listing order, with its state.
    std::vector<PluginFile> scan() const;

    std::filesystem::path plugin_dir() const;

    std::vector<std::shared_ptr<SearchPlugin>> plugins;

private:
    const Config& _config;
};

// Where the plugin definitions of a search.plugin_dir value lie: the default value (or none)
// means the folder "search_plugins" of the data directory, another relative value is taken
// relative to the data directory, an absolute one as it is.
std::filesystem::path resolve_plugin_dir(const std::string& configured);

// The plugin of a definition's type, or null for a disabled or unknown one.
std::shared_ptr<SearchPlugin> make_plugin(const Config& config, const Json& definition);

}  // namespace talvoro
