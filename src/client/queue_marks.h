#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>

#include "client/change_log.h"

namespace talvoro {

// Torrents the download queue holds back: paused by the queue, not by the user.
class QueueMarks {
public:
    bool marked(const std::string& info_hash) const { return _marks.count(info_hash) > 0; }
    void mark(const std::string& info_hash) {
        if (_marks.insert(info_hash).second)
            _changes.note(info_hash);
    }
    void clear(const std::string& info_hash) {
        if (_marks.erase(info_hash))
            _changes.note(info_hash);
    }
    // Drops every mark for which `keep` answers false.
    void keep_only(const std::function<bool(const std::string&)>& keep) {
        std::erase_if(_marks, [&](const std::string& h) {
            if (keep(h))
                return false;
            _changes.note(h);
            return true;
        });
    }
    size_t size() const { return _marks.size(); }
    // The places the last plan left free; none known before the first plan.
    void set_free_places(long long places) { _free_places = places; }
    // Whether a download added now may start, taking a free place: one that may not is
    // added held and marked, so it never connects only to be paused by the next plan.
    bool take_place() {
        if (_free_places < 0)
            return true;
        if (_free_places == 0)
            return false;
        --_free_places;
        return true;
    }
    // The torrents marked or cleared since the last call.
    std::unordered_set<std::string> take_changed() { return _changes.take(); }

private:
    std::unordered_set<std::string> _marks;
    ChangeLog _changes;
    long long _free_places = -1;
};

}  // namespace talvoro
