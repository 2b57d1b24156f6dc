#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/records.h"

namespace talvoro {

// Where a torrent sorts in the table's default order: by rank, then by lower-cased name.
struct SortKey {
    int rank = 0;
    std::string name;
    bool operator==(const SortKey&) const = default;
    bool before(const SortKey& other) const {
        return rank != other.rank ? rank < other.rank : name < other.name;
    }
};

// The engine's status records in the table's default order, kept up to date from the
// engine's changes, so that the cost of a pass follows what changed.
class SortedStatuses {
public:
    using HashSet = std::unordered_set<std::string>;
    using KeyOf = std::function<SortKey(const TorrentStatus&)>;

    struct Applied {
        HashSet changed;          // records that differ from the kept ones, new ones included
        HashSet keyed;            // of those, the new ones and those a sort key reads changed
        HashSet gone;             // torrents no longer listed
        bool membership = false;  // torrents came or went
        size_t came = 0;          // torrents listed for the first time
        // An unfinished torrent came or went, or a torrent finished or lost data.
        bool completion_changed = false;
        // A torrent with all its data (progress 1) came, went, or changed name or size, or
        // some torrent reached or left progress 1.
        bool finished_changed = false;
    };
    Applied apply(const StatusChanges& changes);

    // Computes the keys of `hashes` again; an order they break is mended by resort().
    void rekey(const HashSet& hashes, const KeyOf& key_of);
    // Sorts by the keys when some key broke the order, ties in their present order.
    // Returns whether the order changed.
    bool resort();

    const std::vector<TorrentStatus>& sorted() const { return _sorted; }
    std::optional<size_t> index_of(const std::string& info_hash) const;
    size_t size() const { return _sorted.size(); }

private:
    void _append(const TorrentStatus& status);
    void _erase(const HashSet& gone);
    void _index_all();
    bool _in_order_at(size_t i) const;

    std::vector<TorrentStatus> _sorted;
    std::vector<SortKey> _keys;  // parallel to _sorted
    std::unordered_map<std::string, size_t> _index;
    bool _needs_sort = false;
};

}  // namespace talvoro
