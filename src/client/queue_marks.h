#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_set>

namespace talvoro {

// Torrents the download queue holds back: paused by the queue, not by the user.
class QueueMarks {
public:
    bool marked(const std::string& info_hash) const { return _marks.count(info_hash) > 0; }
    void mark(const std::string& info_hash) { _marks.insert(info_hash); }
    void clear(const std::string& info_hash) { _marks.erase(info_hash); }
    // Drops every mark for which `keep` answers false.
    void keep_only(const std::function<bool(const std::string&)>& keep) {
        std::erase_if(_marks, [&](const std::string& h) { return !keep(h); });
    }
    size_t size() const { return _marks.size(); }

private:
    std::unordered_set<std::string> _marks;
};

}  // namespace talvoro
