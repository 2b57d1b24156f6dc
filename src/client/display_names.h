#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace talvoro {

class CoreInterface;
class SessionKeeper;
class SessionStore;

// The value of a magnet link's `dn` parameter, decoded as a query value and then
// percent-decoded once more; empty when the link has none.
std::string magnet_display_name(std::string_view magnet);

// Names shown for torrents whose metadata has not arrived yet, cached per info hash until
// the torrent is forgotten. Owned by the session keeper, whose entries it reads.
class DisplayNames {
public:
    DisplayNames(CoreInterface& core, SessionStore& store, const SessionKeeper& session);

    std::string _resolve_display_name(const std::string& status_name, const std::string& info_hash);
    void forget(const std::string& info_hash) { _name_cache.erase(info_hash); }
    bool is_cached(const std::string& info_hash) const { return _name_cache.count(info_hash) > 0; }

private:
    std::string _name_from_entry(const std::string& info_hash);

    CoreInterface& _core;
    SessionStore& _store;
    const SessionKeeper& _session;
    std::unordered_map<std::string, std::string> _name_cache;
};

}  // namespace talvoro
