#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/queue_marks.h"
#include "client/removed_rows.h"
#include "client/sorted_statuses.h"
#include "client/stalled_downloads.h"
#include "client/user_choices.h"
#include "engine/records.h"

namespace talvoro {

class Config;

using HashSet = std::unordered_set<std::string>;

// The states a row can show, in the order their rules are tried.
enum class RowState { removed, stopped, paused, waiting, checking, seeding, downloading, error };
constexpr int kRowStateCount = 8;

struct RowStateLook {
    const char* text_key;
    const char* light_text;
    const char* light_background;
    const char* dark_text;
    const char* dark_background;
};
const RowStateLook& row_state_look(RowState state);

// What one table row shows; formatted into text only when the view asks for it.
struct RowData {
    std::string info_hash;
    std::string name;  // display name, without the leading spaces
    long long total_size = 0;
    int progress_value = 0;  // 0..100
    const char* bar_state = "downloading";
    long long down = 0;
    long long up = 0;
    int seeds = 0;
    int peers = 0;
    long long eta = -1;  // -1 shows "--"
    long long uploaded = 0;
    RowState state = RowState::downloading;
    bool missing = false;
    std::string error;  // the engine's text while a file error stops the torrent
};

struct RateSample {
    long long done = 0;
    long long uploaded = 0;
    double ts = 0.0;
    bool verifying = false;  // taken while the engine checked the data
};

struct MissingCacheEntry {
    double ts = 0.0;
    bool missing = false;
    std::vector<FileEntry> files;
};

// The window's per-torrent memory between refresh passes, with the user's and the
// queue's choices that every pass re-reads.
struct TorrentTableMemory {
    UserChoices choices;
    QueueMarks queue;
    StalledDownloads stalls;
    RemovedRows removed;
    std::vector<std::string> last_sorted_order;
    std::unordered_map<std::string, double> last_progress;
    std::unordered_map<std::string, RateSample> last_rate_sample;
    std::unordered_map<std::string, std::pair<int, int>> last_peer_stats;  // seeds, peers
    std::unordered_map<std::string, long long> session_uploaded_runtime;
    // Torrents whose saved counter changed since their row last read it; a row reads it
    // only when it first shows and after such a change, and never shows less.
    HashSet saved_uploaded_changed;
    // Counters that rose since the periodic save last took them.
    HashSet uploaded_risen;
    HashSet checking_hashes;
    // Torrents seen fetching from peers; only these can complete as a download.
    HashSet downloading_hashes;
    std::unordered_map<std::string, MissingCacheEntry> missing_cache;
    HashSet missing_files;
    bool suppress_complete_notifications = true;
    std::set<std::string> pending_complete_notifications;
    HashSet error_notified;  // told once per error, again after it cleared
    double last_stat_ts = 0.0;
    // The sums of the rates the rows show, kept as rows are rewritten.
    long long shown_down_total = 0;
    long long shown_up_total = 0;

    // Forgets everything kept for a torrent that left the snapshot (its rate sample stays).
    void forget(const std::string& info_hash);
};

// Services the table update calls out to. Every member may be left empty.
struct TableHooks {
    std::function<std::string(const std::string& name, const std::string& info_hash)> display_name;
    std::function<std::vector<FileEntry>(const std::string& info_hash)> get_files;  // may throw
    // Whether all the given files of the torrent (relative paths) lie on disk where it finds
    // them. Without it no torrent is marked.
    std::function<bool(const std::string& info_hash, const std::vector<std::string>& rel_paths)>
        files_present;
    std::function<long long(const std::string& info_hash)> saved_uploaded;
    std::function<void(const std::string& display_name)> notify_complete;
    std::function<void(const std::string& display_name, const std::string& error)> notify_error;
};

int sort_rank(const TorrentStatus& status, const TorrentTableMemory& memory);

// Lower-cased UTF-8 whose byte order is the order people read names in: character by
// character (byte order of UTF-8 is code point order), with numbers by their value, so
// "2" comes before "10"; leading zeros do not count.
std::string name_sort_key(const std::string& name);

SortKey sort_key(const TorrentStatus& status, const TorrentTableMemory& memory,
                 const std::string& display_name);

// Stable sort by rank, then lower-cased display name.
std::vector<TorrentStatus> sort_statuses(std::vector<TorrentStatus> statuses,
                                         const TorrentTableMemory& memory, const TableHooks& hooks);

// queue.max_active: 3 when missing or unreadable, never below 0.
int queue_limit(const Config& config);

struct QueueCall {
    bool resume = false;  // else pause
    std::string info_hash;
    bool operator==(const QueueCall&) const = default;
};

// queue.stalled_after_seconds: how long a running download may fetch nothing before the
// queue stops counting it; 60 when missing or unreadable, 0 or less never.
double queue_stall_span(const Config& config);

// Updates memory.queue for the sorted snapshot and returns the engine calls to make,
// in order. The marks change whether or not the calls then succeed. Stalled downloads
// (memory.stalls) run on without taking a place, and torrents checking their data never
// wait; the places left free go to memory.queue for torrents added before the next plan.
std::vector<QueueCall> plan_download_queue(const std::vector<TorrentStatus>& sorted, int limit,
                                           TorrentTableMemory& memory, double now);

// Whether the queue holds a download added now, by the places the last plan left free;
// one it holds is marked as waiting.
bool hold_new_download(TorrentTableMemory& memory, const std::string& info_hash);

// Whether a finished torrent's files are gone; probes the disk at most every 15 s.
bool check_files_missing(TorrentTableMemory& memory, const TorrentStatus& status, double now,
                         const TableHooks& hooks);

RowState row_state(const TorrentStatus& status, const TorrentTableMemory& memory, bool missing);

struct TablePass {
    bool rebuilt = false;           // order or membership changed: rows replaced, selection dropped
    bool every_row = false;         // every row was written
    std::vector<size_t> rewritten;  // else these rows (indices into the rows), ascending
    double down_total = 0.0;
    double up_total = 0.0;
    double ts = 0.0;
};

// One table update over the sorted snapshot; every row of `rows` is rewritten in place, and
// the rows follow their torrents when the order changed. Completions go to
// hooks.notify_complete, or to memory.pending_complete_notifications while those are held
// back. Finished torrents are probed for missing files here.
TablePass update_table(TorrentTableMemory& memory, const std::vector<TorrentStatus>& sorted,
                       double now, const TableHooks& hooks, std::vector<RowData>& rows);

// The same for the rows at `touched` (indices into `sorted`) and the rows of torrents new
// to the table; `reordered` says that `sorted` is in another order than the rows. Missing
// files are read from memory.missing_files, which check_files_missing keeps.
TablePass update_table_rows(TorrentTableMemory& memory, const std::vector<TorrentStatus>& sorted,
                            double now, const TableHooks& hooks, std::vector<RowData>& rows,
                            std::vector<size_t> touched, bool reordered);

}  // namespace talvoro
