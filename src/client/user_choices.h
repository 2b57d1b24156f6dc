#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "client/change_log.h"

namespace talvoro {

// The user's own hold on each torrent. Paused and stopped exclude each other; a torrent
// without a hold runs as far as the download queue lets it.
class UserChoices {
public:
    enum class Hold { none, paused, stopped };

    Hold hold(const std::string& info_hash) const;
    bool paused(const std::string& info_hash) const { return hold(info_hash) == Hold::paused; }
    bool stopped(const std::string& info_hash) const { return hold(info_hash) == Hold::stopped; }
    bool held(const std::string& info_hash) const { return hold(info_hash) != Hold::none; }

    void set(const std::string& info_hash, Hold hold);
    void pause(const std::string& info_hash) { set(info_hash, Hold::paused); }
    void stop(const std::string& info_hash) { set(info_hash, Hold::stopped); }
    void release(const std::string& info_hash) { set(info_hash, Hold::none); }

    size_t size() const { return _holds.size(); }
    // The torrents whose hold changed since the last call.
    std::unordered_set<std::string> take_changed() { return _changes.take(); }

private:
    std::unordered_map<std::string, Hold> _holds;
    ChangeLog _changes;
};

}  // namespace talvoro
