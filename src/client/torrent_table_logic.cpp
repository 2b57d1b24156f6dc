/*
 * Turns the engine's torrent statuses into table rows and decides which downloads may run.
 * sort_statuses fixes the default order, and plan_download_queue walks that order to hand out
 * places, so it needs the sorted list. update_table then writes every row, while update_table_rows
 * writes only the touched and new ones; both go through follow_order and update_row.
 * TorrentTableMemory carries what has to outlast a pass, such as marks, rate samples, upload
 * counters and running speed totals.
 */
#include "client/torrent_table_logic.h"

#include <QString>
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string_view>

#include "core/config.h"
#include "core/log.h"

namespace talvoro {

namespace {

// row_state_look indexes this by the enum's value, so the entries must keep the order of RowState.
const RowStateLook kLooks[] = {
    {"status_removed", "#FFFFFF", "#FF5C5C", "#FFFFFF", "#5A1A1A"},
    {"status_stopped", "#1F2937", "#E5E7EB", "#E6E9F5", "#2B2F3A"},
    {"status_paused", "#7A4B00", "#FFF1CC", "#FBE4A4", "#3A2B10"},
    {"status_waiting", "#3B4252", "#EEF0F4", "#C5CBD6", "#2A2F3A"},
    {"status_checking", "#0B3A7A", "#DCEBFF", "#CFE6FF", "#1B2A3D"},
    {"status_seeding", "#4B2FA8", "#EFE7FF", "#D8C9FF", "#2A1E45"},
    {"status_downloading", "#0F6B5A", "#D9FBF3", "#BFF4EA", "#12342E"},
    {"status_error", "#FFFFFF", "#D93025", "#FFFFFF", "#6B1D1D"},
};

bool complete(const TorrentStatus& s) {
    return s.progress >= 1.0 || s.is_seed;
}

}  // namespace

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string lower_case(const std::string& name) {
    // Plain ASCII names are lowered byte by byte, which saves the two conversions through QString
    // that other names need.
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii)
        return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))
            .toLower()
            .toStdString();
    std::string out = name;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A number's digit count as digits that sort by it: "0" to "8" for 1 to 9 digits, each
// further nine digits adding a leading "9". It is still a digit, so a number keeps its
// place against the other characters.
void append_digit_count(std::string& out, size_t count) {
    // For example, 9 digits give "8", 10 give "90" and 12 give "92", so a longer number always
    // compares greater at its first differing character. A count of 0 would wrap around; the
    // caller passes at least 1.
    out.append((count - 1) / 9, '9');
    out += static_cast<char>('0' + (count - 1) % 9);
}

}  // namespace

// Makes a plain string comparison order numbers by value: "Show 2" becomes "show 02" and "Show 10"
// becomes "show 110", so 2 comes before 10. The first digit of each run is the count added by
// append_digit_count.
std::string name_sort_key(const std::string& name) {
    const std::string lower = lower_case(name);
    std::string out;
    out.reserve(lower.size() + 4);
    for (size_t i = 0; i < lower.size();) {
        if (!is_digit(lower[i])) {
            out += lower[i++];
            continue;
        }
        size_t end = i;
        while (end < lower.size() && is_digit(lower[end]))
            ++end;
        // Leading zeros would inflate the digit count. The last digit stays even when it is a
        // zero, so "007" gives "7" and "000" gives "0"; names that differ only in such zeros have
        // equal keys.
        while (i + 1 < end && lower[i] == '0')
            ++i;
        append_digit_count(out, end - i);
        out.append(lower, i, end - i);
        i = end;
    }
    return out;
}

namespace {

std::string display_name(const TableHooks& hooks, const TorrentStatus& s) {
    if (!hooks.display_name)
        return s.name;
    std::string name = hooks.display_name(s.name, s.info_hash);
    return name.empty() ? s.name : name;
}

}  // namespace

const RowStateLook& row_state_look(RowState state) {
    return kLooks[static_cast<int>(state)];
}

// follow_order calls this for a torrent that left the list. Were error_notified or last_progress
// kept, one added again would be judged by its earlier life. The user's choices are not touched
// here.
void TorrentTableMemory::forget(const std::string& h) {
    removed.clear(h);
    last_peer_stats.erase(h);
    missing_cache.erase(h);
    session_uploaded_runtime.erase(h);
    saved_uploaded_changed.erase(h);
    uploaded_risen.erase(h);
    last_progress.erase(h);
    missing_files.erase(h);
    checking_hashes.erase(h);
    downloading_hashes.erase(h);
    error_notified.erase(h);
    queue.clear(h);
    stalls.forget(h);
}

// The first match decides, so a user's hold or a queue mark outweighs a running check: a waiting
// torrent that reports checking ranks 2, not 5. Lower ranks are listed first, and
// plan_download_queue relies on that order.
int sort_rank(const TorrentStatus& s, const TorrentTableMemory& m) {
    const std::string& h = s.info_hash;
    if (m.removed.marked(h))
        return 4;
    if (m.choices.stopped(h))
        return 3;
    if (m.choices.paused(h) || m.queue.marked(h))
        return 2;
    if (s.checking)
        return 5;
    if (complete(s))
        return 1;
    return 0;
}

SortKey sort_key(const TorrentStatus& status, const TorrentTableMemory& memory,
                 const std::string& display_name) {
    return {sort_rank(status, memory), name_sort_key(display_name)};
}

std::vector<TorrentStatus> sort_statuses(std::vector<TorrentStatus> statuses,
                                         const TorrentTableMemory& memory,
                                         const TableHooks& hooks) {
    // The keys are sorted themselves (not indices into them), so the sort walks memory in order.
    struct Key {
        SortKey key;
        size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(statuses.size());
    for (size_t i = 0; i < statuses.size(); ++i)
        keys.push_back({sort_key(statuses[i], memory, display_name(hooks, statuses[i])), i});
    std::stable_sort(keys.begin(), keys.end(),
                     [](const Key& a, const Key& b) { return a.key.before(b.key); });
    // Statuses are moved out only after all keys exist, as the keys were built from them. Each
    // index occurs once, so none is moved twice.
    std::vector<TorrentStatus> out;
    out.reserve(statuses.size());
    for (const Key& key : keys)
        out.push_back(std::move(statuses[key.index]));
    return out;
}

// Accepts loosely typed settings: true counts as 1, 2.9 as 2, the text " 7 " as 7, and other types
// give 3.
int queue_limit(const Config& config) {
    Json value = config.get({"queue", "max_active"}, Json(3));
    long long limit = 3;
    if (value.is_number_integer() || value.is_boolean()) {
        limit = value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<long long>();
    } else if (value.is_number_float()) {
        limit = static_cast<long long>(value.get<double>());
    } else if (value.is_string()) {
        // A number written as text still counts; anything else falls back.
        const std::string text = value.get<std::string>();
        bool ok = false;
        long long parsed = QString::fromStdString(text).trimmed().toLongLong(&ok);
        if (ok)
            limit = parsed;
    }
    // Clamped while still 64-bit, so a huge number cannot wrap when narrowed to int. Negative
    // limits become 0, which lets no download run.
    return static_cast<int>(std::clamp<long long>(limit, 0, 1'000'000));
}

double queue_stall_span(const Config& config) {
    Json value = config.get({"queue", "stalled_after_seconds"}, Json(60));
    return value.is_number() ? value.get<double>() : 60.0;
}

// Changes the marks in `m` at once and returns the matching engine calls, true to resume and false
// to pause, so the caller has to carry them out or the marks and the engine disagree. Candidates
// point at hashes inside `sorted`, which stays unchanged meanwhile.
std::vector<QueueCall> plan_download_queue(const std::vector<TorrentStatus>& sorted, int limit,
                                           TorrentTableMemory& m, double now) {
    struct Candidate {
        const std::string* hash;
        bool queued;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(sorted.size());
    size_t queued = 0;
    std::vector<QueueCall> calls;
    for (const auto& s : sorted) {
        const std::string& h = s.info_hash;
        // The field first: most torrents of a large session are finished.
        if (complete(s) || m.removed.marked(h) || m.choices.held(h)) {
            // One that finished while it waited (its check found the data) would stay paused
            // with nothing left to resume it: it seeds.
            if (complete(s) && !m.removed.marked(h) && !m.choices.held(h) && m.queue.marked(h))
                calls.push_back({true, h});
            // Drops the stall record too, so that a torrent that becomes a candidate again starts
            // with a whole span.
            m.stalls.forget(h);
            continue;
        }
        // A check of the data on disk takes no place and is not paused to wait for one: a
        // paused check never ends, and it may well find everything there. A torrent the
        // queue holds shows as checking too, as the library checks it only once it runs.
        if (s.checking && !m.queue.marked(h)) {
            m.stalls.forget(h);
            continue;
        }
        const bool in_queue = m.queue.marked(h);
        queued += in_queue;
        candidates.push_back({&h, in_queue});
    }
    // Queue marks of torrents that are no longer candidates go, without an engine call.
    // Only when there are such marks is the candidate set worth building.
    if (queued != m.queue.size()) {
        std::unordered_set<std::string_view> keep;
        keep.reserve(candidates.size());
        for (const auto& c : candidates)
            keep.insert(*c.hash);
        m.queue.keep_only([&](const std::string& h) { return keep.count(h) > 0; });
    }

    // With a limit of 2, take A running but stalled, B running, C queued and D running. A is
    // skipped, B keeps its place, C is resumed into the second, and D is paused and marked.
    // `counted` ends at 3, so no place is free.
    long long counted = 0;
    for (const Candidate& candidate : candidates) {
        const std::string& h = *candidate.hash;
        // A stalled download keeps running without using a place. A limit of 0 turns this
        // exemption off, so stalled downloads are paused as well.
        if (!candidate.queued && limit > 0 && m.stalls.stalled(h))
            continue;
        const bool may_run = counted++ < limit;
        if (may_run) {
            // Called on every pass, but it leaves a deadline already set alone; observe is what
            // extends it.
            m.stalls.running(h, now);
            if (candidate.queued) {
                calls.push_back({true, h});
                m.queue.clear(h);
            }
        } else {
            m.stalls.forget(h);
            if (!candidate.queued) {
                calls.push_back({false, h});
                m.queue.mark(h);
            }
        }
    }
    // `counted` also includes those that were refused, so it can exceed the limit; the maximum
    // keeps the number of places from going negative.
    m.queue.set_free_places(std::max<long long>(0, limit - counted));
    return calls;
}

// Lets a torrent added between two planning passes use a place the last pass left over. When there
// is none it is marked as waiting, and true tells the caller that it is held.
bool hold_new_download(TorrentTableMemory& m, const std::string& info_hash) {
    if (m.queue.take_place())
        return false;
    m.queue.mark(info_hash);
    return true;
}

bool check_files_missing(TorrentTableMemory& m, const TorrentStatus& s, double now,
                         const TableHooks& hooks) {
    const std::string& h = s.info_hash;
    if (h.empty())
        return false;
    if (s.progress < 1.0) {
        m.missing_files.erase(h);
        return false;
    }
    auto cached = m.missing_cache.find(h);
    // A result stays valid for 15 seconds: one taken at 100 is returned until just before 115.
    // This keeps frequent table updates from going to the disk each time.
    if (cached != m.missing_cache.end() && now - cached->second.ts < 15.0)
        return cached->second.missing;

    std::vector<FileEntry> files;
    if (cached != m.missing_cache.end() && !cached->second.files.empty()) {
        // Only the answer expires, so a known file list is reused without asking the engine.
        // Moving it out of the cache is fine because the entry is written anew below, even when a
        // hook throws.
        files = std::move(cached->second.files);
    } else if (hooks.get_files) {
        try {
            files = hooks.get_files(h);
        } catch (...) {
            log_caught("check_files_missing");
            files.clear();
        }
    }

    bool missing = false;
    // Without a file list nothing can be judged, so the torrent counts as present. A presence
    // probe that throws counts as missing instead.
    if (!files.empty() && hooks.files_present) {
        std::vector<std::string> sample;
        auto take = [&](size_t i) { sample.push_back(files[i].path); };
        if (files.size() > 200) {
            // Large torrents are sampled to limit disk access: with 1000 files, numbers 0, 500 and
            // 999 are looked at. A loss elsewhere goes unnoticed.
            for (size_t i : {size_t{0}, files.size() / 2, files.size() - 1})
                take(i);
        } else {
            for (size_t i = 0; i < files.size(); ++i)
                take(i);
        }
        try {
            missing = !hooks.files_present(h, sample);
        } catch (...) {
            log_caught("check_files_missing");
            missing = true;
        }
    }
    m.missing_cache[h] = MissingCacheEntry{now, missing, std::move(files)};
    if (missing)
        m.missing_files.insert(h);
    else
        m.missing_files.erase(h);
    return missing;
}

// The first match wins, so missing data hides an error, and an error hides the user's stop or
// pause.
RowState row_state(const TorrentStatus& s, const TorrentTableMemory& m, bool missing) {
    const std::string& h = s.info_hash;
    if (missing || m.removed.marked(h))
        return RowState::removed;
    if (!s.error.empty())
        return RowState::error;
    if (m.choices.stopped(h))
        return RowState::stopped;
    if (m.choices.paused(h))
        return RowState::paused;
    if (m.queue.marked(h))
        return RowState::waiting;
    if (s.checking)
        return RowState::checking;
    if (complete(s))
        return RowState::seeding;
    return RowState::downloading;
}

namespace {

// Compares hashes by position, so a swap counts as a change even when the set of torrents is the
// same.
bool same_order(const std::vector<TorrentStatus>& sorted, const std::vector<std::string>& last) {
    if (sorted.size() != last.size())
        return false;
    for (size_t i = 0; i < sorted.size(); ++i)
        if (sorted[i].info_hash != last[i])
            return false;
    return true;
}

// Moves the rows along with their torrents into the new order and forgets departed ones.
// Returns the indices of rows that are new, so have to be written.
std::vector<size_t> follow_order(TorrentTableMemory& m, const std::vector<TorrentStatus>& sorted,
                                 std::vector<RowData>& rows) {
    // Rows are parked by hash, so a torrent that moves keeps its contents and need not be written
    // again.
    std::unordered_map<std::string, RowData> by_hash;
    by_hash.reserve(rows.size());
    for (RowData& row : rows)
        if (!row.info_hash.empty())
            by_hash.emplace(row.info_hash, std::move(row));
    HashSet current;
    current.reserve(sorted.size());
    for (const auto& s : sorted)
        current.insert(s.info_hash);
    // Must run before last_sorted_order is cleared, as the departed torrents are found by
    // comparing that old list with the current one.
    for (const auto& h : m.last_sorted_order)
        if (!current.count(h))
            m.forget(h);
    m.last_sorted_order.clear();
    m.last_sorted_order.reserve(sorted.size());
    std::vector<size_t> fresh;
    rows.assign(sorted.size(), RowData{});
    for (size_t i = 0; i < sorted.size(); ++i) {
        const std::string& h = sorted[i].info_hash;
        m.last_sorted_order.push_back(h);
        auto kept = by_hash.find(h);
        if (kept == by_hash.end()) {
            fresh.push_back(i);
            continue;
        }
        rows[i] = std::move(kept->second);
        by_hash.erase(kept);
    }
    // Rows claimed by a torrent were erased above, so what remains belongs to departed ones. Their
    // speeds leave the totals here because update_row will not see them again.
    for (const auto& [hash, row] : by_hash) {
        m.shown_down_total -= row.down;
        m.shown_up_total -= row.up;
    }
    return fresh;
}

void update_row(TorrentTableMemory& m, const TorrentStatus& s, double now, double dt,
                const TableHooks& hooks, bool probe_missing, RowData& row) {
    const std::string& h = s.info_hash;
    // The old speeds come off before the row is overwritten and the new ones go on at the end, so
    // the totals stay the sum of all rows even when few are written. A row going from 500 to 800
    // adds 300.
    m.shown_down_total -= row.down;
    m.shown_up_total -= row.up;
    long long down = s.download_rate;
    long long up = s.upload_rate;
    const bool checking = s.checking;

    row.info_hash = h;
    row.name = display_name(hooks, s);

    // try_emplace leaves an existing value alone, so `previous` is the progress of the last write.
    // For a torrent seen for the first time it equals the current progress, and no completion can
    // be reported.
    auto [progress_it, first_seen] = m.last_progress.try_emplace(h, s.progress);
    const double previous = progress_it->second;

    const long long done = static_cast<long long>(static_cast<double>(s.total_size) * s.progress);
    const long long uploaded_now = s.total_uploaded;
    // Bytes found on disk by a check were never received: they raise no rate.
    const bool verifying = checking || s.state.rfind("checking", 0) == 0;
    auto [sample, no_sample] = m.last_rate_sample.try_emplace(h);
    if (!no_sample && !checking) {
        // At least a tenth of a second, so two writes close together neither divide by zero nor
        // show a huge speed.
        const double elapsed = std::max(0.1, now - sample->second.ts);
        // Steps in only when the engine reports no speed: from 1000 to 5000 bytes in 2 seconds
        // gives 2000. The previous sample must not be from a check either, or the bytes that check
        // found would appear as a burst.
        if (down <= 0 && done > sample->second.done && !verifying && !sample->second.verifying)
            down =
                static_cast<long long>(static_cast<double>(done - sample->second.done) / elapsed);
        if (uploaded_now > sample->second.uploaded)
            up = std::max(
                up, static_cast<long long>(
                        static_cast<double>(uploaded_now - sample->second.uploaded) / elapsed));
    }
    sample->second = RateSample{done, uploaded_now, now, verifying};
    // Remembers that data really was being downloaded, which the completion notice at the end
    // depends on.
    if (!verifying && s.progress < 1.0 && s.state == "downloading")
        m.downloading_hashes.insert(h);

    int seeds = s.num_seeds;
    int peers = s.num_peers;
    // When both counts are zero the last known ones are shown, so a brief gap does not blank the
    // column.
    if (seeds != 0 || peers != 0) {
        m.last_peer_stats[h] = {seeds, peers};
    } else if (auto remembered = m.last_peer_stats.find(h); remembered != m.last_peer_stats.end()) {
        seeds = remembered->second.first;
        peers = remembered->second.second;
    }

    // A check that ended with data still to fetch no longer explains a later completion. A
    // complete torrent keeps its mark until the notice below has been decided.
    if (!checking && s.progress < 1.0)
        m.checking_hashes.erase(h);

    // A full pass may go to the disk. A partial pass repeats the last known answer, but still
    // drops it once progress falls below 1.
    bool missing = false;
    if (probe_missing)
        missing = check_files_missing(m, s, now, hooks);
    else if (s.progress < 1.0)
        m.missing_files.erase(h);
    else
        missing = m.missing_files.count(h) > 0;

    const bool stopped = m.choices.stopped(h);
    const bool user_paused = !stopped && m.choices.paused(h);
    // Covers the user's pause and the queue's wait, which share a bar; the row state tells them
    // apart. A paused torrent loses its download speed but keeps showing its upload.
    const bool paused = user_paused || (!stopped && m.queue.marked(h));
    if (stopped) {
        down = up = 0;
        seeds = peers = 0;
    } else if (paused) {
        down = 0;
    }
    if (missing) {
        down = up = 0;
        seeds = peers = 0;
    }
    if (checking) {
        m.checking_hashes.insert(h);
        down = up = 0;
        seeds = peers = 0;
    }

    m.removed.clear(h);

    row.total_size = s.total_size;
    // Rounds down, so 0.999 shows 99 and 100 is reserved for complete data.
    row.progress_value = std::clamp(static_cast<int>(s.progress * 100.0), 0, 100);
    row.bar_state = missing       ? "missing"
                    : stopped     ? "stopped"
                    : paused      ? "paused"
                    : checking    ? "checking"
                    : complete(s) ? "seeding"
                                  : "downloading";
    row.down = down;
    row.up = up;
    row.seeds = seeds;
    row.peers = peers;
    row.eta =
        (s.progress < 1.0 && !s.is_seed && !checking && s.eta_seconds > 0) ? s.eta_seconds : -1;
    m.shown_down_total += down;
    m.shown_up_total += up;

    auto [runtime, first_count] = m.session_uploaded_runtime.try_emplace(h, 0);
    long long saved = 0;
    // The saved counter is read on the first write and again only when flagged as changed; the
    // erase uses up the flag. Starting from the saved value means that loading it does not count
    // as a rise.
    if (hooks.saved_uploaded && (first_count || (!m.saved_uploaded_changed.empty() &&
                                                 m.saved_uploaded_changed.erase(h) > 0))) {
        saved = hooks.saved_uploaded(h);
        if (first_count)
            runtime->second = saved;
    }
    long long shown = runtime->second;
    // Uploads are estimated as speed times the time since the last pass: 2000 bytes per second
    // over 1.5 seconds add 3000. The saved counter then acts as a lower bound.
    if (dt > 0 && up > 0)
        shown += static_cast<long long>(static_cast<double>(up) * dt);
    shown = std::max(shown, saved);
    if (shown != runtime->second)
        m.uploaded_risen.insert(h);
    runtime->second = shown;
    row.uploaded = shown;

    if (missing)
        row.state = RowState::removed;
    else if (stopped)
        row.state = RowState::stopped;
    else if (paused)
        row.state = user_paused ? RowState::paused : RowState::waiting;
    else
        row.state = checking      ? RowState::checking
                    : complete(s) ? RowState::seeding
                                  : RowState::downloading;
    row.missing = missing;
    row.error = s.error;
    if (s.error.empty()) {
        // Once the error is gone the torrent can notify again. While it lasts, the insert below
        // succeeds only the first time, so the user hears of it once.
        m.error_notified.erase(h);
    } else if (!missing) {
        row.state = RowState::error;
        if (m.error_notified.insert(h).second && hooks.notify_error)
            hooks.notify_error(row.name, s.error);
    }

    // Only a step from below 1 to complete between two writes counts, and not while a check runs.
    if (!first_seen && previous < 1.0 && s.progress >= 1.0 && !checking) {
        const bool was_downloading = m.downloading_hashes.erase(h) > 0;
        if (m.checking_hashes.erase(h) || !was_downloading) {
            // data found complete by a check is no download
        } else if (m.suppress_complete_notifications) {
            m.pending_complete_notifications.insert(h);
        } else if (hooks.notify_complete) {
            hooks.notify_complete(row.name);
        }
    }
    // Has to come last, as the test above reads `previous` through what this replaces.
    progress_it->second = s.progress;
}

TablePass totals(const TorrentTableMemory& m, double now) {
    TablePass pass;
    pass.down_total = static_cast<double>(m.shown_down_total);
    pass.up_total = static_cast<double>(m.shown_up_total);
    pass.ts = now;
    return pass;
}

}  // namespace

TablePass update_table(TorrentTableMemory& m, const std::vector<TorrentStatus>& sorted, double now,
                       const TableHooks& hooks, std::vector<RowData>& rows) {
    const bool reordered = !same_order(sorted, m.last_sorted_order) || rows.size() != sorted.size();
    if (reordered) {
        follow_order(m, sorted, rows);
        // The speeds are summed afresh from the rows that were carried over, so that each
        // update_row below can take its row's old share off again.
        m.shown_down_total = m.shown_up_total = 0;
        for (const RowData& row : rows) {
            m.shown_down_total += row.down;
            m.shown_up_total += row.up;
        }
    }
    // A clock that went back gives 0, which adds no upload. last_stat_ts is only read here; the
    // time of this pass goes back in `ts`.
    const double dt = std::max(0.0, now - m.last_stat_ts);
    for (size_t i = 0; i < sorted.size(); ++i)
        update_row(m, sorted[i], now, dt, hooks, true, rows[i]);
    TablePass pass = totals(m, now);
    pass.rebuilt = reordered;
    pass.every_row = true;
    return pass;
}

TablePass update_table_rows(TorrentTableMemory& m, const std::vector<TorrentStatus>& sorted,
                            double now, const TableHooks& hooks, std::vector<RowData>& rows,
                            std::vector<size_t> touched, bool reordered) {
    reordered = reordered || rows.size() != sorted.size();
    if (reordered) {
        // New rows are still blank after follow_order, so they must be written even if the caller
        // did not list them.
        std::vector<size_t> fresh = follow_order(m, sorted, rows);
        touched.insert(touched.end(), fresh.begin(), fresh.end());
    }
    // Duplicates have to go: a row written twice in one pass would have its upload for `dt` added
    // twice.
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    const double dt = std::max(0.0, now - m.last_stat_ts);
    for (size_t i : touched)
        update_row(m, sorted[i], now, dt, hooks, false, rows[i]);
    TablePass pass = totals(m, now);
    pass.rebuilt = reordered;
    pass.rewritten = std::move(touched);
    return pass;
}

}  // namespace talvoro
