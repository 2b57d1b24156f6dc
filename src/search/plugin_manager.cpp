/*
 * Turns the JSON definition files of one folder into search plugins and records why a file did not
 * become one. A scan resolves the folder, takes each file through reading, parsing, the type
 * check, the enabled switch and construction, and applies the user's switch-off list last. Loading
 * keeps just the plugins of such a scan and drops the states. A separate check examines an already
 * built plugin for settings that would spoil its searches. Plugins keep a reference to the
 * configuration, which must outlive them.
 */
#include "search/plugin_manager.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "search/html_document.h"
#include "search/html_plugin.h"
#include "search/rss_plugin.h"
#include "search/static_plugin.h"

namespace talvoro {

namespace fs = std::filesystem;

namespace {

// The value a fresh configuration stores; it stands for the data directory's plugin folder.
constexpr const char* kDefaultPluginDir = "app/search/parsers";

// Judges by truthiness, not by a strict boolean: an absent member, true, 1 and non-empty text,
// lists or objects mean on, while false, 0, null, "" and empty containers mean off. The text
// "false" is therefore on.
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

// Tries the selector on an empty page, so one that select() rejects is found without any request.
// Matching nothing is not a problem here.
std::optional<std::string> selector_problem(const std::string& selector, const std::string& what) {
    const HtmlDocument empty_page("");
    try {
        empty_page.select(selector);
    } catch (const HtmlQueryError& error) {
        return what + ": " + error.what();
    }
    return std::nullopt;
}

std::string text_of(const Json& definition, const char* key) {
    auto it = definition.find(key);
    return it != definition.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> html_problem(const Json& definition) {
    if (text_of(definition, "search_url_template").empty())
        return "search_url_template is missing";
    if (auto problem = selector_problem(text_of(definition, "result_selector"), "result_selector"))
        return problem;
    auto fields = definition.find("fields");
    if (fields == definition.end())
        return std::nullopt;
    if (!fields->is_object())
        return "fields is not an object";
    for (const auto& [field, rule] : fields->items()) {
        if (!rule.is_string())
            continue;
        const std::string text = rule.get<std::string>();
        // Only the part before the first "@" is tested as a selector: "a.name@href" is checked as
        // "a.name", and a rule without "@" is checked whole because substr then gets npos.
        if (auto problem = selector_problem(text.substr(0, text.find('@')), "fields." + field))
            return problem;
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<SearchPlugin> make_plugin(const Config& config, const Json& definition) {
    if (!definition.is_object() || !is_enabled(definition))
        return nullptr;
    auto type = definition.find("type");
    // A missing type falls back to static below, but a type that is not text gives null instead of
    // that default.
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

PluginFile inspect_plugin_file(const Config& config, const fs::path& path) {
    std::string text;
    if (!read_file(path, text)) {
        PluginFile file;
        file.path = path;
        return file;
    }
    return inspect_plugin_text(config, path, text);
}

PluginFile inspect_plugin_text(const Config& config, const fs::path& path,
                               const std::string& text) {
    PluginFile file;
    file.path = path;
    // A byte-order mark is not JSON text; such files are skipped like other bad ones.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        file.state = PluginFileState::byte_order_mark;
        return file;
    }
    std::optional<Json> definition = parse_json(text);
    if (!definition) {
        file.state = PluginFileState::not_json;
        return file;
    }
    if (!definition->is_object()) {
        file.state = PluginFileState::not_object;
        return file;
    }
    auto type = definition->find("type");
    // A type that is not text is kept as its JSON dump, so 5 becomes "5" and ends up as an unknown
    // type with a readable detail.
    file.type = type == definition->end() ? "static"
                : type->is_string()       ? type->get<std::string>()
                                          : type->dump();
    const bool known = file.type == "static" || file.type == "rss" || file.type == "html";
    // Taken before the type and enabled checks so that files stopped by them still have a display
    // name. A loaded file gets the plugin's own name() instead, which can supply a default.
    auto name = definition->find("name");
    if (name != definition->end() && name->is_string())
        file.name = name->get<std::string>();
    if (!known) {
        file.state = PluginFileState::unknown_type;
        file.detail = file.type;
        return file;
    }
    if (!is_enabled(*definition)) {
        file.state = PluginFileState::disabled_in_file;
        return file;
    }
    try {
        // The checks above match those inside make_plugin, so the result is not null and name()
        // can be called on it below. A new type has to be added in both functions: known only
        // here, it would lead to a null plugin.
        file.plugin = make_plugin(config, *definition);
    } catch (const std::exception& error) {
        file.state = PluginFileState::invalid;
        file.detail = error.what();
        return file;
    }
    file.state = PluginFileState::loaded;
    file.name = file.plugin->name();
    return file;
}

std::optional<std::string> definition_problem(SearchPlugin& plugin) {
    const Json& definition = plugin.definition();
    const std::string type = definition.contains("type") ? text_of(definition, "type") : "static";
    if (type == "html")
        return html_problem(definition);
    if (type == "rss") {
        if (text_of(definition, "url").empty() &&
            text_of(definition, "search_url_template").empty())
            return "neither url nor search_url_template is given";
        return std::nullopt;
    }
    // StaticPlugin::search answers a value that is not a list with no hits and no error, so the
    // trial search below would not reveal it.
    auto samples = definition.find("sample_results");
    if (samples != definition.end() && !samples->is_array())
        return "sample_results is not a list";
    try {
        // An empty query walks every entry, so a broken one shows now.
        plugin.search({}, {});
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

std::set<std::string> disabled_plugin_files(const Config& config) {
    std::set<std::string> names;
    const Json list = config.get({"search", "disabled_plugins"}, Json::array());
    if (list.is_array())
        for (const Json& item : list)
            if (item.is_string())
                names.insert(item.get<std::string>());
    return names;
}

PluginManager::PluginManager(const Config& config) : _config(config) {
    load_plugins();
}

fs::path resolve_plugin_dir(const std::string& configured) {
    // The default is compared as plain text in both slash styles. "./app/search/parsers" would
    // count as an ordinary relative folder under the data directory.
    if (configured.empty() || configured == kDefaultPluginDir ||
        configured == "app\\search\\parsers")
        return data_path({"search_plugins"});
    const fs::path folder = path_from_utf8(configured);
    return folder.is_absolute() ? folder : data_dir() / folder;
}

fs::path PluginManager::plugin_dir() const {
    return resolve_plugin_dir(_config.get_string({"search", "plugin_dir"}, kDefaultPluginDir));
}

std::vector<PluginFile> PluginManager::scan() const {
    std::vector<PluginFile> files;
    std::error_code ec;
    const fs::path folder = plugin_dir();
    if (!fs::is_directory(folder, ec))
        return files;
    const std::set<std::string> switched_off = disabled_plugin_files(_config);
    // With the error code passed in, a folder that cannot be opened gives the end iterator, and
    // the result stays empty.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec) || entry.path().extension() != ".json")
            continue;
        PluginFile file = inspect_plugin_file(_config, entry.path());
        // The user's list applies only to files that would otherwise load, so a broken or
        // self-disabled file keeps its more telling state. Entries must match the whole file name,
        // extension included. The plugin is reset because load_plugins looks at the pointer, not
        // at the state.
        if (file.state == PluginFileState::loaded &&
            switched_off.count(utf8_of(entry.path().filename()))) {
            file.state = PluginFileState::disabled_by_user;
            file.plugin.reset();
        }
        files.push_back(std::move(file));
    }
    return files;
}

void PluginManager::load_plugins() {
    plugins.clear();
    for (PluginFile& file : scan())
        if (file.plugin)
            plugins.push_back(std::move(file.plugin));
    _log("Search plugins: " + std::to_string(plugins.size()) + " from " + utf8_of(plugin_dir()));
}

}  // namespace talvoro
