#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "client/change_log.h"

namespace talvoro {

// Rows the user just removed: they show as removed until the torrent leaves the snapshot.
class RemovedRows {
public:
    // `until` in seconds; how long the row keeps its mark.
    void mark(const std::string& info_hash, double until) {
        _until[info_hash] = until;
        _changes.note(info_hash);
    }
    bool marked(const std::string& info_hash) const { return _until.count(info_hash) > 0; }
    std::optional<double> until(const std::string& info_hash) const {
        auto it = _until.find(info_hash);
        return it == _until.end() ? std::nullopt : std::optional<double>(it->second);
    }
    void clear(const std::string& info_hash) {
        if (_until.erase(info_hash))
            _changes.note(info_hash);
    }
    // The torrents marked or cleared since the last call.
    std::unordered_set<std::string> take_changed() { return _changes.take(); }

private:
    std::unordered_map<std::string, double> _until;
    ChangeLog _changes;
};

}  // namespace talvoro
