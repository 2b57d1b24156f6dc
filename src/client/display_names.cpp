/*
 * Finds a name to show for a torrent whose status has none yet. _resolve_display_name prefers a
 * real name from the engine, then the cache, then what _name_from_entry can draw from the session
 * entry: the torrent file, the magnet link or the file's own name. The result is cached by info
 * hash, so files are not opened again on later calls until forget drops it.
 */
#include "client/display_names.h"

#include <QString>
#include <cctype>
#include <nlohmann/json.hpp>

#include "client/path_text.h"
#include "client/session_keeper.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/session_store.h"
#include "engine/core_interface.h"

namespace talvoro {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Doubles as the test for a valid digit, since real values are 0 to 15.
    return -1;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plus_as_space) {
            // Only in query text does a plus stand for a space.
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // Both digits must be present and valid, otherwise the percent sign stays as text:
            // "%41" gives "A", while "100%" and "%zz" come out unchanged.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool contains_loading_metadata(const std::string& name) {
    return QString::fromStdString(name).contains("loading metadata", Qt::CaseInsensitive);
}

}  // namespace

std::string magnet_display_name(std::string_view magnet) {
    size_t query = magnet.find('?');
    if (query == std::string_view::npos)
        return {};
    // The query ends at the fragment, so a "#" part can't leak into the last value.
    std::string_view rest = magnet.substr(query + 1);
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            continue;
        // Keys are decoded before comparing, so "%64n" also counts as dn.
        if (percent_decode(pair.substr(0, eq), true) != "dn")
            continue;
        std::string value = percent_decode(pair.substr(eq + 1), true);
        // An empty value doesn't end the search: "?dn=&dn=Foo" gives "Foo".
        if (value.empty())
            continue;
        // The second pass handles names encoded twice: "a%2520b" became "a%20b" above and is now
        // "a b". It leaves plus signs alone, as one still present came from "%2B" and belongs to
        // the name.
        return percent_decode(value, false);
    }
    return {};
}

DisplayNames::DisplayNames(CoreInterface& core, SessionStore& store, const SessionKeeper& session)
    : _core(core), _store(store), _session(session) {}

std::string DisplayNames::_name_from_entry(const std::string& info_hash) {
    const Json* entry = _session.entry(info_hash);
    if (!entry || !entry->is_object())
        return {};
    std::string type = entry_text(*entry, "type");
    std::string path = entry_text(*entry, "path");
    std::string name;
    if (type == "torrent") {
        std::string file = path;
        // When the original file is gone, the store's own copy is tried. Errors here and in the
        // inspection are logged and leave the name empty, so the later ways still get their turn.
        if (!path_is_file(file)) {
            file.clear();
            try {
                std::string copy = utf8_of(_store.torrent_path_for(info_hash));
                if (path_is_file(copy))
                    file = copy;
            } catch (...) {
                log_caught("DisplayNames::_name_from_entry");
            }
        }
        if (!file.empty()) {
            try {
                if (auto summary = _core.inspect_torrent_file(file))
                    name = summary->name;
            } catch (...) {
                log_caught("DisplayNames::_name_from_entry");
            }
        }
    }
    if (name.empty() && type == "magnet")
        name = magnet_display_name(path);
    if (name.empty() && path_is_file(path)) {
        name = path_basename(path);
        QString q = QString::fromStdString(name);
        // Cuts the 8 characters of ".torrent" in any letter case: "Foo.TORRENT" gives "Foo".
        if (q.endsWith(".torrent", Qt::CaseInsensitive))
            name = q.chopped(8).toStdString();
    }
    return name;
}

std::string DisplayNames::_resolve_display_name(const std::string& status_name,
                                                const std::string& info_hash) {
    // Checked before the cache, so a real name wins as soon as it arrives, even over a cached
    // placeholder.
    if (!status_name.empty() && !contains_loading_metadata(status_name))
        return status_name;
    auto cached = _name_cache.find(info_hash);
    if (cached != _name_cache.end())
        return cached->second;
    std::string name = _name_from_entry(info_hash);
    if (name.empty())
        name = status_name.empty() ? "(loading metadata)" : status_name;
    // The fallback is cached too, so an entry that yields no name isn't searched on each call.
    _name_cache[info_hash] = name;
    return name;
}

}  // namespace talvoro
