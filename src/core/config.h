#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json_format.h"

namespace talvoro {

// The one lock for every change and every save of the shared configuration tree.
// Recursive, so a locked change may end with a save.
std::recursive_mutex& config_mutex();

// The shared configuration tree. Every reader passes a default that stands when the key,
// a parent object or the expected type is missing.
class Config {
public:
    using Path = std::initializer_list<std::string_view>;

    explicit Config(Json tree);
    Config();
    ~Config();
    Config(Config&&) noexcept;
    Config& operator=(Config&&) noexcept;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    std::string get_string(Path path, std::string_view fallback) const;
    long long get_int(Path path, long long fallback) const;
    double get_double(Path path, double fallback) const;
    // Truthiness as a loosely typed reader sees it: 0, "", null and empty containers are false.
    bool get_bool(Path path, bool fallback) const;
    Json get(Path path, const Json& fallback) const;
    bool contains(Path path) const;

    // Sets a value, creating missing parent objects; an existing key keeps its place.
    void set(Path path, Json value);

    // A deep copy of the whole tree, taken under the lock.
    Json copy() const;
    // Replaces the whole tree under the lock.
    void replace(Json tree);

    // Runs f(tree) under the lock, for changes that touch several keys at once.
    template <class F>
    decltype(auto) with_tree(F&& f) {
        std::lock_guard guard(config_mutex());
        return f(*_tree);
    }

private:
    const Json* _find(Path path) const;
    std::unique_ptr<Json> _tree;
};

// DEFAULT_CONFIG, in the order of a fresh file.
const Json& default_config();

// Merges `override` into `base` in place: objects merge key by key, everything else
// replaces; keys new to `base` go to the end of their object.
Json& _deep_merge(Json& base, const Json& override);

// Loads config.json merged over the defaults (with the legacy migration and the
// save_path repair), creates the data directory, and the save folder only at the first
// start or when the repair chose it, and writes the file where needed.
Config load_config();

// The defaults merged with config.json as it stands, for a process that must not write the
// file (one that found the data directory taken by another instance).
Config read_config();

// Writes the whole tree to config.json atomically, readable by its owner only.
// Returns an empty string on success, else the failure text (also logged).
std::string save_config(const Config& config);

// Creates the data directory and the folder named by save_path; failures are ignored.
void ensure_dirs(const Config& config);

}  // namespace talvoro
