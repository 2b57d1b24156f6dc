#include "search/plugin_manager.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "search/html_plugin.h"
#include "search/rss_plugin.h"
#include "search/static_plugin.h"

namespace talvoro {

namespace fs = std::filesystem;

namespace {

// The value a fresh configuration stores; it stands for the data directory's plugin folder.
constexpr const char* kDefaultPluginDir = "app/search/parsers";

bool is_enabled(const Json& definition) {
    auto it = definition.find("enabled");
    if (it == definition.end())
        return true;
    const Json& value = *it;
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string())
        return !value.get_ref<const std::string&>().empty();
    if (value.is_null())
        return false;
    return !value.empty();
}

}  // namespace

std::shared_ptr<SearchPlugin> make_plugin(const Config& config, const Json& definition) {
    if (!definition.is_object() || !is_enabled(definition))
        return nullptr;
    auto type = definition.find("type");
    if (type != definition.end() && !type->is_string())
        return nullptr;
    const std::string kind = type == definition.end() ? "static" : type->get<std::string>();
    if (kind == "static")
        return std::make_shared<StaticPlugin>(config, definition);
    if (kind == "rss")
        return std::make_shared<RssPlugin>(config, definition);
    if (kind == "html")
        return std::make_shared<HtmlPlugin>(config, definition);
    return nullptr;
}

PluginManager::PluginManager(const Config& config) : _config(config) {
    load_plugins();
}

fs::path resolve_plugin_dir(const std::string& configured) {
    if (configured.empty() || configured == kDefaultPluginDir ||
        configured == "app\\search\\parsers")
        return data_path({"search_plugins"});
    const fs::path folder = path_from_utf8(configured);
    return folder.is_absolute() ? folder : data_dir() / folder;
}

fs::path PluginManager::_plugin_dir() const {
    return resolve_plugin_dir(_config.get_string({"search", "plugin_dir"}, kDefaultPluginDir));
}

void PluginManager::load_plugins() {
    plugins.clear();
    std::error_code ec;
    const fs::path folder = _plugin_dir();
    if (!fs::is_directory(folder, ec)) {
        _log("Search plugins: none, no folder " + utf8_of(folder));
        return;
    }
    for (const fs::directory_entry& file : fs::directory_iterator(folder, ec)) {
        if (!file.is_regular_file(ec) || file.path().extension() != ".json")
            continue;
        try {
            std::string text;
            if (!read_file(file.path(), text))
                continue;
            // A byte-order mark is not JSON text; such files are skipped like other bad ones.
            if (text.rfind("\xEF\xBB\xBF", 0) == 0)
                continue;
            std::optional<Json> definition = parse_json(text);
            if (!definition)
                continue;
            if (auto plugin = make_plugin(_config, *definition))
                plugins.push_back(std::move(plugin));
        } catch (const std::exception&) {
            log_caught("PluginManager::load_plugins");
        }
    }
    _log("Search plugins: " + std::to_string(plugins.size()) + " from " + utf8_of(folder));
}

}  // namespace talvoro
