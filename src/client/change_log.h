#pragma once

#include <string>
#include <unordered_set>
#include <utility>

namespace talvoro {

// The torrents whose entry in a container changed since the refresh pass last asked, so
// the pass revisits only those rows.
class ChangeLog {
public:
    void note(const std::string& info_hash) { _hashes.insert(info_hash); }
    std::unordered_set<std::string> take() { return std::exchange(_hashes, {}); }

private:
    std::unordered_set<std::string> _hashes;
};

}  // namespace talvoro
