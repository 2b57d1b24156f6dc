/*
 * Merges batches of torrent records into a list kept in key order. Records and sort keys sit in
 * two parallel vectors, and an index maps each info hash to its position in both, so whatever
 * moves rows must rebuild the index. apply() takes in a batch and reports the differences, rekey()
 * recomputes the keys of given hashes, such as those reported in `keyed`, and resort() then
 * reorders. Between apply() and resort() lookups work, but the order may be stale.
 */
#include "client/sorted_statuses.h"

#include <algorithm>
#include <numeric>

namespace talvoro {

namespace {

// A seed counts as complete even with progress below 1.0; all_data() goes by progress alone, so
// the two can differ.
bool complete(const TorrentStatus& s) {
    return s.progress >= 1.0 || s.is_seed;
}

bool all_data(const TorrentStatus& s) {
    return s.progress >= 1.0;
}

// What a row's place in the default order reads of its record.
bool key_fields_changed(const TorrentStatus& before, const TorrentStatus& after) {
    return before.name != after.name || before.checking != after.checking ||
           complete(before) != complete(after);
}

bool finished_row_changed(const TorrentStatus& before, const TorrentStatus& after) {
    if (all_data(before) != all_data(after))
        return true;
    return all_data(after) && (before.name != after.name || before.total_size != after.total_size);
}

}  // namespace

SortedStatuses::Applied SortedStatuses::apply(const StatusChanges& changes) {
    Applied out;
    HashSet gone(changes.removed.begin(), changes.removed.end());
    // A full batch stands for the whole list, so a held record it doesn't mention is treated as
    // removed.
    if (changes.full) {
        HashSet listed;
        listed.reserve(changes.changed.size());
        for (const TorrentStatus& record : changes.changed)
            listed.insert(record.info_hash);
        for (const TorrentStatus& kept : _sorted)
            if (!listed.count(kept.info_hash))
                gone.insert(kept.info_hash);
    }
    // Runs before _erase() because the flags depend on the old records: losing an incomplete
    // torrent sets completion_changed, losing one with all its data sets finished_changed.
    for (const std::string& hash : gone)
        if (auto at = index_of(hash)) {
            out.completion_changed = out.completion_changed || !complete(_sorted[*at]);
            out.finished_changed = out.finished_changed || all_data(_sorted[*at]);
        }
    // Drops hashes that were never held, so `gone` reports real removals and an unknown hash costs
    // no index rebuild.
    std::erase_if(gone, [&](const std::string& h) { return _index.count(h) == 0; });
    if (!gone.empty()) {
        _erase(gone);
        out.membership = true;
    }
    out.gone = std::move(gone);
    out.changed.reserve(changes.changed.size());
    // A hash both removed and changed was erased above, so it comes back here as a new row.
    for (const TorrentStatus& record : changes.changed) {
        auto at = _index.find(record.info_hash);
        if (at == _index.end()) {
            _append(record);
            ++out.came;
            out.keyed.insert(record.info_hash);
            out.membership = true;
            out.completion_changed = out.completion_changed || !complete(record);
            out.finished_changed = out.finished_changed || all_data(record);
        } else if (!(_sorted[at->second] == record)) {
            TorrentStatus& kept = _sorted[at->second];
            out.completion_changed = out.completion_changed || complete(kept) != complete(record);
            out.finished_changed = out.finished_changed || finished_row_changed(kept, record);
            if (key_fields_changed(kept, record))
                out.keyed.insert(record.info_hash);
            // Overwritten last, since the comparisons above need the old values.
            kept = record;
        } else {
            continue;
        }
        out.changed.insert(record.info_hash);
    }
    return out;
}

void SortedStatuses::rekey(const HashSet& hashes, const KeyOf& key_of) {
    for (const std::string& hash : hashes) {
        auto at = _index.find(hash);
        if (at == _index.end())
            continue;
        SortKey key = key_of(_sorted[at->second]);
        if (key == _keys[at->second])
            continue;
        _keys[at->second] = std::move(key);
        // Checking the two neighbours is enough: with ranks 1, 3, 5, changing 3 to 4 keeps the
        // order, while 6 sets the flag.
        if (!_in_order_at(at->second))
            _needs_sort = true;
    }
}

bool SortedStatuses::_in_order_at(size_t i) const {
    if (i > 0 && _keys[i].before(_keys[i - 1]))
        return false;
    return i + 1 >= _keys.size() || !_keys[i + 1].before(_keys[i]);
}

bool SortedStatuses::resort() {
    if (!_needs_sort)
        return false;
    _needs_sort = false;
    std::vector<size_t> order(_sorted.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // order[i] is the old position of the row that goes to i: ranks 2, 0, 1 give 1, 2, 0. Equal
    // keys keep their relative order.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return _keys[a].before(_keys[b]); });
    bool moved = false;
    for (size_t i = 0; i < order.size() && !moved; ++i)
        moved = order[i] != i;
    if (!moved)
        return false;
    std::vector<TorrentStatus> sorted;
    std::vector<SortKey> keys;
    sorted.reserve(order.size());
    keys.reserve(order.size());
    for (size_t i : order) {
        sorted.push_back(std::move(_sorted[i]));
        keys.push_back(std::move(_keys[i]));
    }
    _sorted = std::move(sorted);
    _keys = std::move(keys);
    _index_all();
    return true;
}

std::optional<size_t> SortedStatuses::index_of(const std::string& info_hash) const {
    auto at = _index.find(info_hash);
    return at == _index.end() ? std::nullopt : std::optional<size_t>(at->second);
}

void SortedStatuses::_append(const TorrentStatus& status) {
    _index.emplace(status.info_hash, _sorted.size());
    _sorted.push_back(status);
    // Sorts first until rekey() gives it its place.
    _keys.push_back({-1, {}});
    _needs_sort = true;
}

// Closes the gaps in one pass: if B leaves A, B, C, D, then C moves to 1, D to 2 and the size
// becomes 3. The survivors keep their order, so no sort is requested.
void SortedStatuses::_erase(const HashSet& gone) {
    size_t kept = 0;
    for (size_t i = 0; i < _sorted.size(); ++i) {
        if (gone.count(_sorted[i].info_hash))
            continue;
        if (kept != i) {
            _sorted[kept] = std::move(_sorted[i]);
            _keys[kept] = std::move(_keys[i]);
        }
        ++kept;
    }
    _sorted.resize(kept);
    _keys.resize(kept);
    _index_all();
}

void SortedStatuses::_index_all() {
    _index.clear();
    _index.reserve(_sorted.size());
    for (size_t i = 0; i < _sorted.size(); ++i)
        _index.emplace(_sorted[i].info_hash, i);
}

}  // namespace talvoro
