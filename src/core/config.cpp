/*
 * Keeps the program's settings as one JSON tree that callers read and change by key path, and
 * moves that tree to and from disk. Loading starts from the built-in defaults and merges the
 * stored file over them, so a key absent from the file still has its default value. The accessors
 * take one process-wide lock and hand out copies, so no caller keeps a pointer into the tree.
 * Changes stay in memory until save_config writes the whole tree.
 */
#include "core/config.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/atomic_file.h"
#include "core/damaged_file.h"
#include "core/log.h"
#include "core/paths.h"

namespace talvoro {

namespace fs = std::filesystem;

// One mutex serves all Config objects. It has to be recursive: save_config holds it while calling
// copy(), which locks it again on the same thread.
std::recursive_mutex& config_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

Config::Config(Json tree) : _tree(std::make_unique<Json>(std::move(tree))) {}
Config::Config() : Config(Json::object()) {}
Config::~Config() = default;
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(Config&&) noexcept = default;

// Takes no lock itself: the caller must hold config_mutex() for as long as it uses the returned
// pointer, since set() or replace() may free the node. A stored null is found like other values;
// nullptr means the path does not exist or runs through a non-object. An empty path gives the
// root.
const Json* Config::_find(Path path) const {
    const Json* node = _tree.get();
    for (std::string_view key : path) {
        if (!node->is_object())
            return nullptr;
        auto it = node->find(key);
        if (it == node->end())
            return nullptr;
        node = &*it;
    }
    return node;
}

std::string Config::get_string(Path path, std::string_view fallback) const {
    std::lock_guard guard(config_mutex());
    const Json* node = _find(path);
    if (node && node->is_string())
        return node->get<std::string>();
    return std::string(fallback);
}

// Fractions are cut toward zero, so 2.9 reads as 2 and -2.9 as -2. A number stored as text, such
// as "5", gives the fallback.
long long Config::get_int(Path path, long long fallback) const {
    std::lock_guard guard(config_mutex());
    const Json* node = _find(path);
    if (node && node->is_number_integer())
        return node->get<long long>();
    if (node && node->is_number_float())
        return static_cast<long long>(node->get<double>());
    if (node && node->is_boolean())
        return node->get<bool>() ? 1 : 0;
    return fallback;
}

// Integers are converted, but booleans give the fallback here, unlike in get_int.
double Config::get_double(Path path, double fallback) const {
    std::lock_guard guard(config_mutex());
    const Json* node = _find(path);
    if (node && node->is_number())
        return node->get<double>();
    return fallback;
}

// Goes by truthiness instead of requiring a boolean: 0, "", [] and {} are false, and the string
// "false" is true because it is not empty. A stored null is false too; a missing path gives the
// fallback.
bool Config::get_bool(Path path, bool fallback) const {
    std::lock_guard guard(config_mutex());
    const Json* node = _find(path);
    if (!node)
        return fallback;
    switch (node->type()) {
        case Json::value_t::boolean:
            return node->get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return node->get<double>() != 0.0;
        case Json::value_t::string:
            return !node->get_ref<const std::string&>().empty();
        case Json::value_t::null:
            return false;
        case Json::value_t::object:
        case Json::value_t::array:
            return !node->empty();
        default:
            return fallback;
    }
}

// The fallback covers only a missing path; a stored null comes back as null.
Json Config::get(Path path, const Json& fallback) const {
    std::lock_guard guard(config_mutex());
    const Json* node = _find(path);
    return node ? *node : fallback;
}

bool Config::contains(Path path) const {
    std::lock_guard guard(config_mutex());
    return _find(path) != nullptr;
}

// Creates missing levels on the way down. An empty path changes nothing.
void Config::set(Path path, Json value) {
    std::lock_guard guard(config_mutex());
    Json* node = _tree.get();
    size_t depth = 0;
    for (std::string_view key : path) {
        // A scalar, array or fresh null in the way gives up its value for an object: setting
        // scheduler/enabled to true over {"scheduler": 5} leaves {"scheduler": {"enabled": true}}.
        if (!node->is_object())
            *node = Json::object();
        Json& child = (*node)[std::string(key)];
        if (++depth == path.size()) {
            child = std::move(value);
            return;
        }
        node = &child;
    }
}

Json Config::copy() const {
    std::lock_guard guard(config_mutex());
    return *_tree;
}

void Config::replace(Json tree) {
    std::lock_guard guard(config_mutex());
    *_tree = std::move(tree);
}

// Built once, on first use, and shared; callers copy it before merging anything in.
const Json& default_config() {
    static const Json defaults = [] {
        Json quiet_window = Json::object();
        quiet_window["from"] = "00:00";
        quiet_window["to"] = "07:00";
        quiet_window["dl_kb"] = 100;
        quiet_window["ul_kb"] = 30;

        Json d = Json::object();
        d["app_version"] = "0.1.1";
        d["save_path"] = utf8_of(default_save_path());
        d["listen_interfaces"] = "0.0.0.0:6881";
        d["dht"] = true;
        d["pex"] = true;
        d["lsd"] = true;
        d["upnp"] = true;
        d["natpmp"] = true;
        d["encryption"] = "prefer";
        d["global_download_limit_kb"] = 0;
        d["global_upload_limit_kb"] = 0;
        d["connections_limit"] = 800;
        d["active_downloads"] = 50;
        d["active_seeds"] = 50;
        d["cache_size_mb"] = 256;
        d["scheduler"]["enabled"] = false;
        d["scheduler"]["quiet_hours"] = Json::array({quiet_window});
        d["search"]["plugin_dir"] = "app/search/parsers";
        d["search"]["cache_seconds"] = 600;
        d["ui"]["theme"] = "dark";
        d["ui"]["language"] = "ru";
        d["security"]["scan_new_files"] = false;
        d["security"]["virustotal_api_key"] = "";
        d["security"]["blocklist"] = Json::array();
        Json& proxy = d["network"]["proxy"];
        proxy["type"] = "none";
        proxy["host"] = "";
        proxy["port"] = 0;
        proxy["username"] = "";
        proxy["password"] = "";
        d["tmdb"]["api_key"] = "";
        d["updates"]["enabled"] = true;
        d["updates"]["url"] = "https://talvoro.example/updatetorrrent.json";
        d["updates"]["last_check"] = 0;
        d["updates"]["skip_version"] = "";
        d["telemetry"]["enabled"] = true;
        d["telemetry"]["endpoint"] = "https://talvoro.example/telemetry.php";
        d["telemetry"]["device_id"] = "";
        d["telemetry"]["last_sent"] = "";
        return d;
    }();
    return defaults;
}

// Recurses only where both sides hold an object, so a file with just {"scheduler": {"enabled":
// true}} keeps the default quiet_hours.
Json& _deep_merge(Json& base, const Json& override) {
    for (const auto& [key, value] : override.items()) {
        auto it = base.find(key);
        if (value.is_object() && it != base.end() && it->is_object()) {
            _deep_merge(*it, value);
        } else {
            // Everything else replaces the base value whole: arrays are not joined, and a null in
            // the file overrides a default.
            base[key] = value;
        }
    }
    return base;
}

namespace {

// Merges the object stored in `file` into `tree`; false when the file is unreadable,
// not JSON or not an object.
bool merge_file(const fs::path& file, Json& tree) {
    std::string text;
    if (!read_file(file, text))
        return false;
    std::optional<Json> parsed = parse_json(text);
    if (!parsed || !parsed->is_object())
        return false;
    // Reached only after the text has parsed, so a failed read leaves the tree as it was.
    _deep_merge(tree, *parsed);
    return true;
}

// Tells whether save_path should give way to the default folder: null, empty, or the relative
// data/downloads with either slash. Values of other types are not stale and stay as they are.
bool is_stale_save_path(const Json& value) {
    if (value.is_null())
        return true;
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.empty() || text == "data/downloads" || text == "data\\downloads";
}

}  // namespace

Config load_config() {
    Json tree = default_config();
    bool needs_write = false;
    // The save folder is made only when it is new here: a configured one that is missing may
    // live on a drive that is not mounted, and a folder made in its place would take the
    // downloads onto another disk.
    bool new_save_folder = false;
    std::error_code ec;
    // Cleared first, so that after loading the mark reflects this read alone.
    clear_damaged_mark(config_path());
    if (fs::exists(config_path(), ec)) {
        // The tree keeps the defaults after a failed merge, and needs_write is not set, so loading
        // does not itself write defaults over the damaged file.
        if (!merge_file(config_path(), tree))
            mark_damaged(config_path());
        if (is_stale_save_path(tree["save_path"])) {
            tree["save_path"] = utf8_of(default_save_path());
            needs_write = true;
            new_save_folder = true;
        }
    } else if (fs::exists(fs::path("data") / "config.json", ec)) {
        // Read relative to the working directory, and only while config_path() does not exist. The
        // write below then creates that file, so later starts take the first branch.
        merge_file(fs::path("data") / "config.json", tree);
        needs_write = true;
    } else {
        needs_write = true;
        new_save_folder = true;
    }
    Config config(std::move(tree));
    fs::create_directories(data_dir(), ec);
    if (new_save_folder)
        ensure_dirs(config);
    if (needs_write)
        save_config(config);
    return config;
}

// Reads the stored settings without load_config's side effects: no damage mark, no folders, no
// write, and a stale save_path is returned as stored. An unreadable file yields plain defaults.
Config read_config() {
    Json tree = default_config();
    merge_file(config_path(), tree);
    return Config(std::move(tree));
}

// Returns an empty string on success, else the failure text, which is also logged. The lock is
// held through the write, so two saves cannot overlap and the settings cannot change midway.
std::string save_config(const Config& config) {
    std::lock_guard guard(config_mutex());
    std::error_code ignored;
    fs::create_directories(data_dir(), ignored);
    // If this reports an error, the write is skipped and that error is returned, so the file in
    // place is not overwritten.
    std::string error = move_damaged_aside(config_path());
    // Restricted to the owner because the tree can hold the proxy password and API keys.
    if (error.empty())
        error = write_file_atomically(config_path(), dump_pretty(config.copy()),
                                      FileAccess::owner_only);
    if (!error.empty())
        _log("Config save failed: " + error);
    return error;
}

void ensure_dirs(const Config& config) {
    std::error_code ignored;
    fs::create_directories(data_dir(), ignored);
    // A save_path that is not a string reads as empty here, and no download folder is made.
    std::string save_path = config.get_string({"save_path"}, "");
    if (!save_path.empty())
        fs::create_directories(path_from_utf8(save_path), ignored);
}

}  // namespace talvoro
