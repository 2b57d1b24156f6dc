/*
 * Stands in for the torrent engine in tests and answers from public fields the test fills in. Each
 * engine operation goes through _record, which logs the call and may throw, before it answers or
 * changes scripted state. Tests then read the log through count and hashes_of. Status queries
 * share the statuses list, and get_status_changes also keeps a private copy of its last answer to
 * compare with. The free functions at the end build hashes and records to put into that list.
 */
#include "support/test_core.h"

#include <algorithm>
#include <map>

namespace talvoro::testing {

namespace {

// Looks up with find, so a hash nobody scripted gives an empty value and adds no entry to the map.
// The result is a copy; changing it leaves the script alone.
template <class Map>
typename Map::mapped_type scripted(const Map& map, const std::string& info_hash) {
    auto it = map.find(info_hash);
    return it == map.end() ? typename Map::mapped_type{} : it->second;
}

}  // namespace

void TestCore::_record(const std::string& op, const std::string& info_hash) {
    // The call is logged before the failure check, so calls that throw still appear in count and
    // hashes_of.
    calls.push_back({op, info_hash});
    // The throw leaves the calling operation before it reaches its own state: with
    // "remove_torrent" in failing, the status stays in the list.
    if (failing.count(op))
        throw EngineError(op + " failed");
}

// The reference points into the statuses vector. Adding or removing a status can invalidate it, so
// don't hold it across a call for a hash that may be new.
TorrentStatus& TestCore::status(const std::string& info_hash) {
    for (auto& s : statuses)
        if (s.info_hash == info_hash)
            return s;
    TorrentStatus s;
    s.info_hash = info_hash;
    statuses.push_back(s);
    return statuses.back();
}

std::vector<std::string> TestCore::hashes_of(const std::string& op) const {
    std::vector<std::string> out;
    for (const auto& c : calls)
        if (c.op == op)
            out.push_back(c.info_hash);
    return out;
}

int TestCore::count(const std::string& op) const {
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.op == op; }));
}

void TestCore::set_global_limits(int, int) {
    _record("set_global_limits");
}
void TestCore::restore_global_limits() {
    _record("restore_global_limits");
}
void TestCore::apply_updated_settings() {
    _record("apply_updated_settings");
}

// The path takes the hash slot of the recorded call, so hashes_of("add_torrent_file") returns
// paths. Nothing is added to statuses; a test that wants the torrent listed must add it itself.
std::string TestCore::add_torrent_file(const std::string& path, const std::string&, bool) {
    _record("add_torrent_file", path);
    return {};
}

std::string TestCore::add_magnet(const std::string& magnet_uri, const std::string&) {
    _record("add_magnet", magnet_uri);
    return {};
}

std::optional<TorrentSummary> TestCore::inspect_torrent_file(const std::string& path) {
    _record("inspect_torrent_file", path);
    return summary;
}

std::string TestCore::create_torrent(const std::string& source_path, const std::string&,
                                     const std::vector<std::string>&) {
    _record("create_torrent", source_path);
    return {};
}

void TestCore::remove_torrent(const std::string& info_hash, bool) {
    _record("remove_torrent", info_hash);
    // Only the status goes. Entries for this hash in files, details, trackers and the other maps
    // stay and are still handed out.
    std::erase_if(statuses, [&](const TorrentStatus& s) { return s.info_hash == info_hash; });
}

void TestCore::pause_torrent(const std::string& info_hash) {
    _record("pause_torrent", info_hash);
    // With track_pause on, status() creates a missing record, so pausing an unknown hash adds a
    // nearly blank torrent to the list.
    if (track_pause)
        status(info_hash).paused = true;
}

void TestCore::resume_torrent(const std::string& info_hash) {
    _record("resume_torrent", info_hash);
    if (track_pause)
        status(info_hash).paused = false;
}

void TestCore::stop_torrent(const std::string& info_hash) {
    _record("stop_torrent", info_hash);
    // Stopping sets the same flag as pausing; only the recorded operation name tells the two
    // apart.
    if (track_pause)
        status(info_hash).paused = true;
}

void TestCore::set_torrent_limits(const std::string& info_hash, int, int) {
    _record("set_torrent_limits", info_hash);
}
void TestCore::set_sequential(const std::string& info_hash, bool) {
    _record("set_sequential", info_hash);
}
void TestCore::set_file_priorities(const std::string& info_hash, const std::vector<int>&) {
    _record("set_file_priorities", info_hash);
}

std::vector<FileEntry> TestCore::get_files(const std::string& info_hash) {
    _record("get_files", info_hash);
    auto it = files.find(info_hash);
    return it == files.end() ? std::vector<FileEntry>{} : it->second;
}

std::vector<TorrentStatus> TestCore::get_status_snapshot() {
    _record("get_status_snapshot");
    return statuses;
}

// Answers with a full list or with the difference from the last answer. The first query, with
// since 0, gets sequence 1 and everything. A query with since 1 then gets sequence 2 and only the
// differences. Asking with since 1 once more would get sequence 3 and a full list, because 1 + 1
// is not 3.
StatusChanges TestCore::get_status_changes(long long since) {
    _record("get_status_changes");
    StatusChanges out;
    if (next_changes) {
        out = std::move(*next_changes);
        // A scripted answer serves one query; the next one compares again unless the test sets a
        // new one.
        next_changes.reset();
        // Numbering goes on from the scripted answer: after a scripted sequence of 7, the next
        // computed answer is 8, and it is full because no comparison base is known.
        _sequence = out.sequence;
        _answered_known = false;  // a comparison later starts from a full answer
        return out;
    }
    // The number rises on each computed answer, even when nothing has changed.
    out.sequence = ++_sequence;
    // A difference only makes sense to a caller that holds the answer just before this one. A
    // caller that starts at 0, has missed an answer or follows a scripted one gets the full list.
    if (since == 0 || since + 1 != out.sequence || !_answered_known) {
        out.full = true;
        out.changed = statuses;
    } else {
        // Holds pointers into _answered, which therefore must not change until the comparison is
        // done.
        std::map<std::string, const TorrentStatus*> before;
        for (const TorrentStatus& s : _answered)
            before[s.info_hash] = &s;
        for (const TorrentStatus& s : statuses) {
            auto it = before.find(s.info_hash);
            if (it == before.end() || !(*it->second == s))
                out.changed.push_back(s);
            // Matched hashes leave the map, so what remains after the loop was in the last answer
            // but is gone now.
            if (it != before.end())
                before.erase(it);
        }
        for (const auto& [hash, gone] : before)
            out.removed.push_back(hash);
    }
    // Stored as a copy after full and partial answers alike, so later edits to statuses show up as
    // differences next time.
    _answered = statuses;
    _answered_known = true;
    return out;
}

std::vector<TorrentDebugInfo> TestCore::get_debug_snapshot() {
    _record("get_debug_snapshot");
    return {};
}

SessionDebugInfo TestCore::get_session_debug() {
    _record("get_session_debug");
    return session_debug;
}

void TestCore::force_announce_all() {
    _record("force_announce_all");
}

std::vector<TrackerRow> TestCore::get_trackers(const std::string& info_hash) {
    _record("get_trackers", info_hash);
    return scripted(trackers, info_hash);
}

std::string TestCore::make_magnet(const std::string& info_hash) {
    _record("make_magnet", info_hash);
    return {};
}

void TestCore::save_resume_data_all() {
    _record("save_resume_data_all");
}

void TestCore::shutdown() {
    // Counted before _record, so the number rises even when shutdown is told to fail, and
    // clear_calls does not reset it.
    ++shutdown_calls;
    _record("shutdown");
}

std::vector<PeerRow> TestCore::get_peers(const std::string& info_hash, int) {
    _record("get_peers", info_hash);
    return scripted(peers, info_hash);
}

std::vector<PieceRow> TestCore::get_pieces(const std::string& info_hash, int) {
    _record("get_pieces", info_hash);
    return {};
}

void TestCore::force_recheck(const std::string& info_hash) {
    _record("force_recheck", info_hash);
}
void TestCore::move_storage(const std::string& info_hash, const std::string& target_folder) {
    _record("move_storage", info_hash);
    // Reached only when the call was not told to fail; a second move of the same hash replaces the
    // first target.
    moved_to[info_hash] = target_folder;
}
std::optional<TorrentDetails> TestCore::get_torrent_details(const std::string& info_hash) {
    _record("get_torrent_details", info_hash);
    auto it = details.find(info_hash);
    // An unscripted hash gives no value here, where scripted() would give a blank record that
    // looks like a real torrent.
    if (it == details.end())
        return std::nullopt;
    return it->second;
}
std::vector<FileState> TestCore::get_file_states(const std::string& info_hash) {
    _record("get_file_states", info_hash);
    return scripted(file_states, info_hash);
}
PieceMap TestCore::get_piece_map(const std::string& info_hash) {
    _record("get_piece_map", info_hash);
    return scripted(piece_maps, info_hash);
}
void TestCore::set_trackers(const std::string& info_hash, const std::vector<TrackerRow>& rows) {
    _record("set_trackers", info_hash);
    // Replaces the scripted rows, so the next get_trackers returns what was set.
    trackers[info_hash] = rows;
}
void TestCore::force_reannounce(const std::string& info_hash) {
    _record("force_reannounce", info_hash);
}
void TestCore::replace_torrent_limits(const std::string& info_hash, int, int) {
    _record("replace_torrent_limits", info_hash);
}

// Writes each byte of the name as two hex digits: "ab" becomes 6162 followed by 36 zeros. Only the
// first 20 bytes count, so longer names that begin alike get the same hash.
std::string hash_for(const std::string& name) {
    std::string h;
    // Unsigned, because a negative char from a non-ASCII name would shift to a negative index into
    // the digits.
    for (unsigned char c : name) {
        static const char* digits = "0123456789abcdef";
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    h.resize(40, '0');
    return h.substr(0, 40);
}

TorrentStatus make_status(const std::string& name, double progress, long long total_size) {
    TorrentStatus s;
    s.info_hash = hash_for(name);
    s.name = name;
    s.total_size = total_size;
    s.progress = progress;
    // State and is_seed use the same threshold, so they agree: 0.99 is still downloading, 1.0 is
    // seeding.
    s.state = progress >= 1.0 ? "seeding" : "downloading";
    s.is_seed = progress >= 1.0;
    return s;
}

}  // namespace talvoro::testing
