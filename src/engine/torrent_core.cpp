#include "engine/torrent_core.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/session_status.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/version.hpp>
#include <libtorrent/write_resume_data.hpp>

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <filesystem>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/storage.h"
#include "engine/lt_helpers.h"
#include "engine/move_leftovers.h"
#include "engine/peer_redial.h"
#include "engine/restore_loader.h"
#include "engine/resume_writer.h"

namespace talvoro {

namespace {

// Runs one step whose failure must not keep the steps after it from running.
template <class Step>
void best_effort(std::string_view what, Step&& step) {
    try {
        step();
    } catch (const std::exception&) {
        log_caught(what);
    }
}

using Clock = std::chrono::steady_clock;

constexpr const char* kLoadFailure = "libtorrent is not installed or failed to load.";
constexpr const char* kInstallAdvice =
    " See README for install instructions."
    " On Windows, install the 64-bit OpenSSL libraries and the Microsoft Visual C++ runtime"
    " that libtorrent needs.";
constexpr const char* kLoadingMetadata = "(loading metadata)";
constexpr const char* kCreator = "Semrik Torrent/0.1.1";
constexpr const char* kDhtRouters =
    "router.bittorrent.com:6881,router.utorrent.com:6881,dht.transmissionbt.com:6881";
constexpr auto kResumeWait = std::chrono::milliseconds(3000);
// The library's session itself waits for a move under way to end; this only bounds a stuck one.
constexpr auto kMoveWaitAtQuit = std::chrono::minutes(10);
constexpr auto kWriterWait = std::chrono::milliseconds(5000);
constexpr auto kSaveWait = std::chrono::milliseconds(100);
constexpr auto kAlertPoll = std::chrono::milliseconds(200);
// How long a status call waits for the library's list of changed torrents. A busy library
// thread (thousands of adds, thousands of new peers) answers late: the caller then goes on
// with what it has, and the list is taken in by the next call.
constexpr auto kStatusWait = std::chrono::milliseconds(10);
// The library ticks a torrent with a rate twice a second and lists it each time the rate
// moved; one left out for longer reached nothing on a tick it did not list.
constexpr auto kUnlistedFor = std::chrono::milliseconds(1500);
// How long the session's status and listening, read for the status line each second, are
// answered from the last reading: each is a round trip to the library's thread.
constexpr auto kSessionReadFor = std::chrono::seconds(3);
constexpr size_t kResumeBatch = 500;
constexpr size_t kBulkQuery = 64;
// Torrents one status read asks for directly at most; a restore's thousands take turns.
constexpr size_t kQueriesPerRead = 1500;
// Records one status read builds at most (each may read a peer list); the rest are built
// by the next reads, in turn.
constexpr size_t kRebuildsPerRead = 1500;
// A rate the library no longer reports nor moves for this long is taken as it stands.
constexpr auto kRateStillFor = std::chrono::seconds(3);
// Removals remembered for change queries; an older sequence gets a full answer.
constexpr size_t kRemovalLog = 4096;
constexpr int kUtpConnectTimeoutMs = 500;
// Room for one answer per torrent of a large session plus the other alerts of a pass.
constexpr int kAlertQueueSize = 20000;
// A started torrent counts as active this long whatever its rates, and the library ticks
// every active torrent twice a second; its minute meant 12 ms a second at 10,000 seeds
// after each start or peer visit. Nothing here is auto-managed, so the figure is only that.
constexpr int kActiveAfterStartS = 5;
// Restored torrents handed to the library and not yet answered; a few alerts each.
constexpr int kRestoreInFlight = 1000;
// Threads that parse and read for a restore; the disk, not the processor, soon limits more.
constexpr int kRestoreThreads = 2;

const lt::status_flags_t kStatusFlags = lt::torrent_handle::query_accurate_download_counters |
                                        lt::torrent_handle::query_name |
                                        lt::torrent_handle::query_torrent_file;

const char* const kStateNames[] = {
    "queued_for_checking",
    "checking_files",
    "downloading_metadata",
    "downloading",
    "finished",
    "seeding",
    "allocating",
    "checking_resume_data",
};

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string library_file() {
#ifndef _WIN32
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&lt::version), &info) && info.dli_fname)
        return info.dli_fname;
#endif
    return "unknown";
}

// Every peer counts against the session-wide limits; by default libtorrent exempts peers
// on the LAN and on loopback from them.
lt::ip_filter global_class_filter() {
    lt::ip_filter filter;
    const auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
    filter.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
    filter.add_rule(lt::make_address("::"),
                    lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
    return filter;
}

}  // namespace

std::string listen_interfaces_for(const std::string& configured) {
    std::string port = "6881";
    for (std::size_t i = configured.size(); i-- > 0;) {
        if (configured[i] == ':' && i + 1 < configured.size() &&
            std::isdigit(static_cast<unsigned char>(configured[i + 1]))) {
            std::size_t end = i + 1;
            while (end < configured.size() &&
                   std::isdigit(static_cast<unsigned char>(configured[end])))
                ++end;
            port = configured.substr(i + 1, end - i - 1);
            break;
        }
    }
    if (configured.find("[::]") == std::string::npos && configured.find(',') == std::string::npos)
        return "0.0.0.0:" + port + ",[::]:" + port;
    return configured;
}

std::vector<std::pair<std::string, int>> tracker_tiers(const std::vector<std::string>& trackers) {
    std::vector<std::pair<std::string, int>> out;
    for (std::size_t i = 0; i < trackers.size(); ++i) {
        if (!trackers[i].empty())
            out.emplace_back(trackers[i], static_cast<int>(i));
    }
    return out;
}

std::string torrent_state_name(int code) {
    if (code >= 0 && code < static_cast<int>(std::size(kStateNames)))
        return kStateNames[code];
    return "unknown";
}

TorrentStatus build_status(const std::string& info_hash, const RawTorrentStatus& raw,
                           const std::optional<std::vector<RawPeer>>& peers) {
    TorrentStatus out;
    out.info_hash = info_hash;
    out.name = raw.name.empty() ? kLoadingMetadata : raw.name;
    out.total_size = raw.total_wanted;
    out.progress = raw.progress;
    out.download_rate = raw.download_rate;
    // Payload only: the protocol's own bytes (handshakes, requests, keep-alives) are no
    // upload, and a torrent that only fetched has uploaded nothing.
    out.upload_rate = raw.upload_payload_rate;
    out.total_uploaded = std::max({raw.all_time_upload, raw.total_payload_upload, 0LL});

    out.num_peers = std::max({raw.num_peers, raw.list_peers, raw.num_incomplete, 0});
    out.num_seeds = std::max({raw.num_seeds, raw.list_seeds, raw.num_complete, 0});
    if (out.num_peers == 0 && out.num_seeds == 0 && raw.num_connections > 0)
        out.num_peers = raw.num_connections;

    if (peers) {
        int count = 0;
        int seeds = 0;
        long long up_sum = 0;
        for (const RawPeer& peer : *peers) {
            ++count;
            if (peer.seed)
                ++seeds;
            up_sum += peer.up_speed;
        }
        if (count > 0)
            out.num_peers = std::max(out.num_peers, count);
        if (seeds > 0)
            out.num_seeds = std::max(out.num_seeds, seeds);
        if (out.upload_rate <= 0 && up_sum > 0)
            out.upload_rate = up_sum;
    }

    out.ratio = static_cast<double>(raw.all_time_upload) /
                static_cast<double>(std::max<long long>(1, raw.all_time_download));
    out.paused = raw.paused;
    out.eta_seconds = -1;
    if (out.download_rate > 0 && out.total_size > 0) {
        const long long remaining =
            std::max<long long>(0, raw.total_wanted - raw.total_wanted_done);
        out.eta_seconds = remaining / out.download_rate;
    }
    out.state = torrent_state_name(raw.state);
    const std::string name = lower(out.state);
    const int code = raw.state;
    out.checking = code == 0 || code == 1 || code == 6 || code == 7 ||
                   name.find("checking") != std::string::npos ||
                   name.find("allocating") != std::string::npos;
    out.is_seed = raw.is_seeding || code == 5 || name.find("seeding") != std::string::npos ||
                  name.find("finished") != std::string::npos;
    out.error = raw.error;
    return out;
}

namespace {

// A start far from 0 and from any other engine's, so that a sequence handed out by an
// earlier engine (a restarted worker) is never mistaken for one of ours.
long long first_sequence() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return (static_cast<long long>(now & 0x3fffffff) + 1) << 24;
}

std::string file_error_text(const lt::error_code& error, const char* operation, const char* file) {
    std::string text = error.message();
    if (operation && *operation)
        text += std::string(" (") + operation + ")";
    if (file && *file)
        text += std::string(": ") + file;
    return text;
}

// The library's text for a write the disk refused is often a step's side effect ("Bad
// address" from a mapped write, "No such file" for a folder it could not make): the disk's
// own state says it better when the disk refuses writes.
std::string disk_fault_text(const lt::file_error_alert& fault) {
    const char* file = fault.filename();
    std::string named = file ? file : "";
    std::string folder = named.empty() ? named : utf8_of(path_from_utf8(named).parent_path());
    if (named.empty())
        best_effort("Reading the folder of a failed torrent", [&] {
            folder = named = fault.handle.status(lt::torrent_handle::query_save_path).save_path;
        });
    if (!folder.empty()) {
        if (std::string refusal = write_refusal(path_from_utf8(folder)); !refusal.empty())
            return refusal + ": " + named;
    }
    return file_error_text(fault.error, lt::operation_name(fault.op), file);
}

// The library names the source file and its own step; the cause often lies in the target.
std::string move_failure_text(const lt::storage_moved_failed_alert& failed,
                              const MoveLeftovers* move) {
    if (move) {
        // A target that takes no writes fails every step, whichever the library names.
        if (std::string refusal = move->target_refusal(); !refusal.empty())
            return refusal;
        // A file already there is reported without an error code.
        if (!failed.error)
            return std::generic_category().message(EEXIST) + ": " +
                   utf8_of(move->in_target(path_from_utf8(failed.file_path())));
    }
    return file_error_text(failed.error, lt::operation_name(failed.op), failed.file_path());
}

// The library ends the hashing of a file it cannot read with its own "operation aborted"
// and names no file: the files are read again here to find the one and the system's reason.
std::string hashing_failure(const lt::error_code& error, const lt::file_storage& files,
                            const fs::path& parent) {
    for (const lt::file_index_t i : files.file_range()) {
        if (files.pad_file_at(i))
            continue;
        const fs::path file = parent / path_from_utf8(files.file_path(i));
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            const int reason = errno;
            return std::generic_category().message(reason) + ": " + utf8_of(file);
        }
        in.seekg(0, std::ios::end);
        if (static_cast<long long>(in.tellg()) < files.file_size(i))
            return "The file became shorter while it was read: " + utf8_of(file);
    }
    return error.message();
}

}  // namespace

namespace {

// What the resume data keeps of a status: data done, metadata, totals and the pause.
using SavedFields =
    std::tuple<std::string, long long, long long, double, long long, long long, bool>;

SavedFields saved_fields(const RawTorrentStatus& raw) {
    return {raw.name,     raw.total_wanted,    raw.total_wanted_done,
            raw.progress, raw.all_time_upload, raw.all_time_download,
            raw.paused};
}

std::array<long long, 3> rates_of(const RawTorrentStatus& raw) {
    return {raw.download_rate, raw.upload_rate, raw.upload_payload_rate};
}

}  // namespace

struct TorrentCore::Impl {
    struct Fade;
    struct Entry {
        Entry(std::string key, lt::torrent_handle h) : hash(std::move(key)), handle(std::move(h)) {}

        std::string hash;
        lt::torrent_handle handle;
        // The status as the library last reported it; empty until it first did.
        std::optional<RawTorrentStatus> raw;
        // Peer figures, read again only when the torrent's connections change.
        std::optional<std::vector<RawPeer>> peers;
        std::array<int, 3> peers_read_at{-1, -1, -1};
        TorrentStatus record;
        long long changed_at = 0;  // sequence of the record's last change; 0: no record yet
        bool gone = false;         // the library dropped the torrent on its own
        std::string file_error;    // the last file or storage error the library reported
        // A move of the data under way, with what it may leave behind if it fails, and why
        // the last one failed.
        bool moving = false;
        std::optional<MoveLeftovers> move;
        std::string move_error;
        // Restored into a folder that was not there: held with its resume data untouched
        // (file_error says why) until the folder is back.
        bool waits_for_folder = false;
        // Resume data: a whole file is on disk, and whether anything changed since it was
        // last asked for.
        bool resume_on_disk = false;
        bool resume_dirty = true;
        // What the resume data keeps of the status, as last seen with the data loaded.
        std::optional<SavedFields> saved;
        Fade* fade = nullptr;  // its place in `fading` while it shows a rate
        // The library's metadata as the last status named it; not kept alive from here.
        std::weak_ptr<const lt::torrent_info> metadata;
        // Peers to dial again when the torrent runs after a pause or a recheck.
        std::vector<lt::tcp::endpoint> dialled;
        bool redial_after_check = false;  // a recheck the engine started is under way
    };

    // A restored torrent handed to the library, until its add is answered.
    struct PendingRestore {
        RestoreRequest request;
        std::string hash;
        lt::info_hash_t hashes;
        std::string name;
        bool resume_read = false;
        std::string missing_folder;
    };

    Impl(Config& c, Storage* s) : config(c), storage(s), writer(&TorrentCore::_log_core) {}

    Config& config;
    Storage* storage;
    std::optional<lt::session> session;
    std::vector<Entry> entries;  // registration order
    std::unordered_map<std::string, std::size_t> index;
    // The same by the digest a key was made of: a status finds its torrent without a key's
    // text, which thousands of statuses a second would each build and hash.
    std::unordered_map<lt::sha1_hash, std::size_t> index_by_digest;
    // Ordered by owner, which stays valid after the torrent is gone (a hash would not).
    std::map<lt::torrent_handle, std::string> hash_of;
    std::optional<std::string> listen_error;
    // The session's settings as last read; only this engine changes them, and it forgets
    // them when it does.
    std::optional<lt::settings_pack> settings_read;
    // The session's status and listening as last read, while it listens.
    struct SessionRead {
        Clock::time_point at;
        SessionDebugInfo info;
    };
    std::optional<SessionRead> session_read;
    Clock::time_point session_read_from;  // readings are kept from then on
    std::optional<std::string> listen_interfaces_used;
    int default_dl = 0;
    int default_ul = 0;
    // DHT and local discovery as last handed to the session.
    bool dht_on = true;
    bool lsd_on = true;
    bool shut_down = false;
    bool status_arrived = false;

    // Status cache: torrents to ask directly and records to build again at the next call.
    std::unordered_set<std::string> to_query;
    std::unordered_set<std::string> to_rebuild;
    size_t rebuild_from = 0;  // where the next share of a large rebuild starts
    // Torrents last seen with a rate, and when their rates last moved. The library stops
    // listing a torrent on the tick its rate decays to nothing, so a fading torrent it
    // leaves out for a while is asked directly until its rate stops moving for a while.
    struct Fade {
        Clock::time_point moved_at;
        Clock::time_point listed_at;  // when the library last listed it as changed
    };
    std::unordered_map<std::string, Fade> fading;
    const long long sequence_start = first_sequence();
    long long sequence = sequence_start;
    std::vector<std::pair<long long, std::string>> removals;
    long long removals_forgotten_until = sequence_start;

    // Torrents whose data now lies in another folder, until the session takes them.
    std::vector<FolderChange> folder_changes;

    // Resume data asked for and not answered yet.
    std::unordered_set<std::string> resume_pending;
    int resume_asked = 0;
    int resume_answered = 0;
    ResumeWriter writer;

    // The bulk restore: the loader's thread hands adds over, the alerts answer them. The
    // pending adds are known by address, which the add carries as its user data.
    std::mutex restore_lock;
    std::unordered_map<const PendingRestore*, std::unique_ptr<PendingRestore>> restore_pending;
    std::vector<RestoreResult> restore_answers;
    bool restore_alerts_lost = false;
    std::unique_ptr<RestoreLoader> loader;  // after the session, so it ends first

    lt::torrent_handle* find(const std::string& hash) {
        auto it = index.find(hash);
        return it == index.end() ? nullptr : &entries[it->second].handle;
    }

    Entry* entry_of(const std::string& hash) {
        auto it = index.find(hash);
        return it == index.end() ? nullptr : &entries[it->second];
    }

    Entry* entry_of(const lt::torrent_handle& h) {
        auto it = hash_of.find(h);
        return it == hash_of.end() ? nullptr : entry_of(it->second);
    }

    // A status names its torrent's hashes: looking them up beats walking the handle map,
    // which costs more than the rest of taking a status when thousands come at once.
    Entry* entry_of(const lt::torrent_status& st) {
        if (auto it = index_by_digest.find(key_digest(st.info_hashes));
            it != index_by_digest.end() && entries[it->second].handle == st.handle)
            return &entries[it->second];
        return entry_of(st.handle);
    }

    void stop_fading(Entry& entry) {
        if (std::exchange(entry.fade, nullptr))
            fading.erase(entry.hash);
    }

    void index_entry(std::size_t at) {
        index.emplace(entries[at].hash, at);
        if (const auto digest = digest_of_key(entries[at].hash))
            index_by_digest.emplace(*digest, at);
    }

    // Something the engine did or the library reported changed the torrent: its status is
    // read again and its resume data counts as changed.
    // Its status is read again; whether that changes the resume data, the status tells.
    void touched(Entry& entry) { to_query.insert(entry.hash); }

    // The engine changed something the resume data holds.
    void mark_changed(const std::string& hash) {
        if (Entry* entry = entry_of(hash))
            entry->resume_dirty = true;
    }

    void clear_file_error(const std::string& hash) {
        if (Entry* entry = entry_of(hash)) {
            entry->file_error.clear();
            touched(*entry);
        }
    }

    // A torrent stopped by a file error, or kept from writing by one, runs again only once
    // the error is cleared.
    void clear_disk_fault(lt::torrent_handle& h, const std::string& hash) {
        best_effort("h.clear_error()", [&] { h.clear_error(); });
        best_effort("h.unset_flags(upload_mode)",
                    [&] { h.unset_flags(lt::torrent_flags::upload_mode); });
        clear_file_error(hash);
    }

    // Whether a torrent may run as far as its folder goes. One with data whose folder is gone
    // (a drive unplugged) waits for it, file_error saying why: started, the library would
    // make the folder anew and fetch everything into it. Once the folder is back, the data
    // there is checked, as the resume data was taken on trust.
    bool folder_ready(Entry& entry) {
        // A torrent without data yet makes its folder when it first writes.
        if (!entry.waits_for_folder && !(entry.raw && entry.raw->progress > 0))
            return true;
        std::string folder;
        best_effort("Reading the folder of a torrent", [&] {
            folder = entry.handle.status(lt::torrent_handle::query_save_path).save_path;
        });
        if (folder.empty())
            return !entry.waits_for_folder;
        if (const std::string absence = folder_absence(path_from_utf8(folder)); !absence.empty()) {
            entry.waits_for_folder = true;
            entry.file_error = absence + ": " + folder;
            best_effort("Holding a torrent whose folder is gone", [&] {
                entry.handle.unset_flags(lt::torrent_flags::auto_managed);
                entry.handle.pause();
            });
            touched(entry);
            return false;
        }
        if (!entry.waits_for_folder)
            return true;
        entry.waits_for_folder = false;
        clear_disk_fault(entry.handle, entry.hash);
        best_effort("Checking the data that came back", [&] { entry.handle.force_recheck(); });
        return true;
    }

    // A write the disk refuses (full, read-only) leaves the status without an error: the
    // library only stops downloading (upload mode). The alert's text, which names the
    // operation and the file, stands until the user resumes or rechecks the torrent.
    static std::string shown_error(const Entry& entry, const lt::torrent_status& st) {
        if (!entry.file_error.empty())
            return entry.file_error;
        return st.errc ? st.errc.message() : std::string();
    }

    void read_default_limits() {
        default_dl = clamp_int(config.get_int({"global_download_limit_kb"}, 0));
        default_ul = clamp_int(config.get_int({"global_upload_limit_kb"}, 0));
    }

    bool pex_enabled() const { return config.get_bool({"pex"}, true); }

    std::string configured_save_path() const {
        return config.get_string({"save_path"}, utf8_of(default_save_path()));
    }

    lt::settings_pack build_pack();
    void apply_pex_flag(lt::torrent_handle& h);
    // `known_hash` and `resume_on_disk`, when the caller knows them, spare a round trip to
    // the library and a look at the disk.
    std::string register_handle(const lt::torrent_handle& h, const std::string& name,
                                const std::string& save_path, std::string known_hash = {},
                                std::optional<bool> resume_on_disk = std::nullopt);
    bool hand_over(PreparedRestore prepared);
    void restore_added(const lt::add_torrent_alert& added);
    void finish_restore(const PendingRestore& pending, const lt::torrent_handle& h,
                        const lt::error_code& error);
    void recover_lost_restores();
    void answer_restore(RestoreResult result);
    void erase(const std::string& hash);
    void note_removal(const std::string& hash);
    void lose(Entry& entry);
    void handle_alert(lt::alert* a);
    void drain_alerts(const std::function<bool()>& done, Clock::time_point deadline);
    void drain_queued_alerts();
    void refresh_status();
    void touch_storage(const std::string& hash);
    SessionDebugInfo read_session();
    // The torrent's fade while it shows a rate.
    Fade* take_status(Entry& entry, const lt::torrent_status& st);
    void rebuild_record(Entry& entry);
    void rebuild_a_share();
    bool visible(const Entry& entry) const { return !entry.gone && entry.changed_at != 0; }
    void ask_resume(bool at_quit);
    void settle_resume(Clock::time_point deadline);
    void write_resume(lt::save_resume_data_alert& alert);
    void ask_resume_now(Entry& entry);
    void storage_moved(Entry& entry, const std::string& folder);
    void storage_move_failed(Entry& entry, const lt::storage_moved_failed_alert& failed);
    enum class Start { now, paused };
    std::string add_file(const std::string& path, const std::string& save_path, bool seed_if_exists,
                         Start start);
    std::string add_and_start(lt::add_torrent_params atp, const std::string& name,
                              const std::string& target, bool recheck = false,
                              Start start = Start::now);
    bool add_afresh_if_stuck(Entry& entry);
    std::optional<MoveLeftovers> move_leftovers(const lt::torrent_handle& h,
                                                const std::string& target);
    void remember_dialled(Entry& entry);
    void redial(Entry& entry) { redial_peers(entry.handle, std::exchange(entry.dialled, {})); }
    void redial_if_incomplete(Entry& entry);
};

lt::settings_pack TorrentCore::Impl::build_pack() {
    lt::settings_pack p;
    try {
        const std::string li =
            listen_interfaces_for(config.get_string({"listen_interfaces"}, "0.0.0.0:6881"));
        p.set_str(lt::settings_pack::listen_interfaces, li);
        listen_interfaces_used = li;
    } catch (const std::exception&) {
        log_caught("TorrentCore::Impl::build_pack");
    }
    try {
        const std::string agent = config.get_string({"user_agent"}, "");
        if (!agent.empty())
            p.set_str(lt::settings_pack::user_agent, agent);
    } catch (const std::exception&) {
        log_caught("TorrentCore::Impl::build_pack");
    }
    try {
        p.set_int(lt::settings_pack::connections_limit,
                  clamp_int(config.get_int({"connections_limit"}, 800)));
    } catch (const std::exception&) {
        log_caught("TorrentCore::Impl::build_pack");
    }
    try {
        p.set_int(lt::settings_pack::active_downloads,
                  clamp_int(config.get_int({"active_downloads"}, 50)));
        p.set_int(lt::settings_pack::active_seeds, clamp_int(config.get_int({"active_seeds"}, 50)));
    } catch (const std::exception&) {
        log_caught("TorrentCore::Impl::build_pack");
    }
    try {
        // Kept for older settings files; libtorrent 2.0 accepts cache_size but ignores it
        // (its disk back end relies on the system's page cache).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        p.set_int(lt::settings_pack::cache_size,
                  kib_to_bytes(config.get_int({"cache_size_mb"}, 256)));
#pragma GCC diagnostic pop
    } catch (const std::exception&) {
        log_caught("TorrentCore::Impl::build_pack");
    }
    try {
        p.set_int(lt::settings_pack::alert_queue_size, kAlertQueueSize);
        p.set_int(lt::settings_pack::auto_manage_startup, kActiveAfterStartS);
        p.set_int(lt::settings_pack::alert_mask, lt::alert_category::status |
                                                     lt::alert_category::storage |
                                                     lt::alert_category::error);
    } catch (const std::exception&) {
        log_caught("TorrentCore::Impl::build_pack");
    }
    try {
        const std::string enc = config.get_string({"encryption"}, "prefer");
        int policy = lt::settings_pack::pe_enabled;
        if (enc == "require")
            policy = lt::settings_pack::pe_forced;
        else if (enc == "disable")
            policy = lt::settings_pack::pe_disabled;
        p.set_int(lt::settings_pack::in_enc_policy, policy);
        p.set_int(lt::settings_pack::out_enc_policy, policy);
        p.set_int(lt::settings_pack::allowed_enc_level, lt::settings_pack::pe_both);
    } catch (const std::exception&) {
        log_caught("TorrentCore::Impl::build_pack");
    }
    const bool dht = config.get_bool({"dht"}, true);
    dht_on = dht;
    lsd_on = config.get_bool({"lsd"}, true);
    try {
        p.set_bool(lt::settings_pack::enable_dht, dht);
        p.set_bool(lt::settings_pack::enable_lsd, lsd_on);
        p.set_bool(lt::settings_pack::enable_upnp, config.get_bool({"upnp"}, true));
        p.set_bool(lt::settings_pack::enable_natpmp, config.get_bool({"natpmp"}, true));
        p.set_bool(lt::settings_pack::enable_outgoing_tcp, true);
        p.set_bool(lt::settings_pack::enable_outgoing_utp, true);
        p.set_bool(lt::settings_pack::enable_incoming_tcp, true);
        p.set_bool(lt::settings_pack::enable_incoming_utp, true);
        // A peer without uTP is tried over TCP only once the uTP attempt gives up; the
        // library's 3 s left 4-5 s without data at the start of every such connection,
        // while a uTP peer answers well within this.
        p.set_int(lt::settings_pack::utp_connect_timeout, kUtpConnectTimeoutMs);
    } catch (const std::exception&) {
        log_caught("TorrentCore::Impl::build_pack");
    }
    // Routers are taken from this list whenever the DHT starts; with the DHT off the list is
    // left alone so that nothing is resolved.
    if (dht)
        p.set_str(lt::settings_pack::dht_bootstrap_nodes, kDhtRouters);
    try {
        const Json proxy = config.get({"network", "proxy"}, Json::object());
        auto text = [&](const char* key) {
            auto it = proxy.find(key);
            return it != proxy.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const std::string type = proxy.is_object() ? text("type") : "none";
        if (!type.empty() && type != "none") {
            const std::string user = text("username");
            // libtorrent sends credentials only with the *_pw proxy kinds.
            int kind = lt::settings_pack::none;
            if (type == "socks5")
                kind = user.empty() ? lt::settings_pack::socks5 : lt::settings_pack::socks5_pw;
            else if (type == "socks4")
                kind = lt::settings_pack::socks4;
            else if (type == "http")
                kind = user.empty() ? lt::settings_pack::http : lt::settings_pack::http_pw;
            int port = 0;
            if (auto it = proxy.find("port"); it != proxy.end() && it->is_number_integer())
                port = clamp_int(it->get<long long>());
            p.set_int(lt::settings_pack::proxy_type, kind);
            p.set_str(lt::settings_pack::proxy_hostname, text("host"));
            p.set_int(lt::settings_pack::proxy_port, port);
            p.set_str(lt::settings_pack::proxy_username, user);
            p.set_str(lt::settings_pack::proxy_password, text("password"));
        }
    } catch (const std::exception&) {
        log_caught("TorrentCore::Impl::build_pack");
    }
    return p;
}

void TorrentCore::Impl::apply_pex_flag(lt::torrent_handle& h) {
    try {
        if (pex_enabled())
            h.unset_flags(lt::torrent_flags::disable_pex);
        else
            h.set_flags(lt::torrent_flags::disable_pex);
    } catch (const std::exception&) {
        log_caught("TorrentCore::Impl::apply_pex_flag");
    }
}

std::string TorrentCore::Impl::register_handle(const lt::torrent_handle& h, const std::string& name,
                                               const std::string& save_path, std::string known_hash,
                                               std::optional<bool> resume_on_disk) {
    std::string hash = std::move(known_hash);
    try {
        if (hash.empty())
            hash = hash_text(h.info_hashes());
    } catch (const std::exception&) {
        log_caught("TorrentCore::Impl::register_handle");
        return {};
    }
    if (auto it = index.find(hash); it != index.end()) {
        hash_of.erase(entries[it->second].handle);
        Entry& entry = entries[it->second];
        // A torrent still shown keeps its record until the new handle's status replaces it.
        Entry fresh{hash, h};
        if (!entry.gone) {
            fresh.record = std::move(entry.record);
            fresh.changed_at = entry.changed_at;
        }
        fresh.fade = entry.fade;
        entry = std::move(fresh);
    } else {
        entries.push_back({hash, h});
        index_entry(entries.size() - 1);
    }
    hash_of[h] = hash;
    Entry& entry = entries[index.at(hash)];
    std::error_code missing;
    // Not value_or: its argument would ask the disk even when the answer is known.
    entry.resume_on_disk =
        resume_on_disk ? *resume_on_disk
                       : fs::exists(path_from_utf8(resume_dir()) / (hash + ".fastresume"), missing);
    // Loaded from its resume file: nothing to save until the torrent changes.
    entry.resume_dirty = !resume_on_disk.value_or(false);
    to_query.insert(hash);
    if (storage) {
        try {
            storage->record_torrent(hash, name,
                                    save_path.empty() ? configured_save_path() : save_path);
        } catch (const std::exception& e) {
            log_caught("TorrentCore::Impl::register_handle");
            _log_core(std::string("record_torrent failed: ") + e.what());
        }
    }
    return hash;
}

void TorrentCore::Impl::note_removal(const std::string& hash) {
    removals.emplace_back(++sequence, hash);
    if (removals.size() > kRemovalLog) {
        const auto forget = removals.begin() + static_cast<std::ptrdiff_t>(kRemovalLog / 2);
        removals_forgotten_until = std::prev(forget)->first;
        removals.erase(removals.begin(), forget);
    }
}

void TorrentCore::Impl::erase(const std::string& hash) {
    auto it = index.find(hash);
    if (it == index.end())
        return;
    if (visible(entries[it->second]))
        note_removal(hash);
    to_query.erase(hash);
    to_rebuild.erase(hash);
    fading.erase(hash);
    resume_pending.erase(hash);
    hash_of.erase(entries[it->second].handle);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(it->second));
    index.clear();
    index_by_digest.clear();
    for (std::size_t i = 0; i < entries.size(); ++i)
        index_entry(i);
}

// An answer for a torrent removed since it was asked is written too: its file stays for a
// later add.
void TorrentCore::Impl::write_resume(lt::save_resume_data_alert& alert) {
    Entry* entry = entry_of(alert.handle);
    const lt::info_hash_t& hashes = alert.params.info_hashes;
    if (!entry && !hashes.has_v1() && !hashes.has_v2())
        return;
    const std::string key = entry ? entry->hash : hash_text(hashes);
    if (entry)
        entry->resume_on_disk = true;
    writer.post(key, path_from_utf8(resume_dir()) / (key + ".fastresume"), std::move(alert.params));
}

// Outside the periodic save: a crash or a kill just after the event must not leave resume
// data that points elsewhere.
void TorrentCore::Impl::ask_resume_now(Entry& entry) {
    best_effort("Asking for resume data at once", [&] {
        entry.handle.save_resume_data(lt::torrent_handle::save_info_dict |
                                      lt::torrent_handle::flush_disk_cache);
        resume_pending.insert(entry.hash);
        entry.resume_dirty = false;
        ++resume_asked;
    });
}

void TorrentCore::Impl::storage_moved(Entry& entry, const std::string& folder) {
    entry.moving = false;
    entry.move.reset();
    entry.move_error.clear();
    folder_changes.push_back({entry.hash, folder});
    ask_resume_now(entry);
    touched(entry);
}

void TorrentCore::Impl::storage_move_failed(Entry& entry,
                                            const lt::storage_moved_failed_alert& failed) {
    entry.moving = false;
    entry.move_error = move_failure_text(failed, entry.move ? &*entry.move : nullptr);
    _log_core("Moving " + entry.hash + " failed: " + entry.move_error);
    if (entry.move)
        entry.move->remove();
    entry.move.reset();
    touched(entry);
}

void TorrentCore::Impl::lose(Entry& entry) {
    if (visible(entry))
        note_removal(entry.hash);
    entry.gone = true;
    entry.record = TorrentStatus{};
    entry.changed_at = 0;
    to_query.erase(entry.hash);
    to_rebuild.erase(entry.hash);
    stop_fading(entry);
    resume_pending.erase(entry.hash);
}

void TorrentCore::Impl::handle_alert(lt::alert* a) {
    if (auto* update = lt::alert_cast<lt::state_update_alert>(a)) {
        status_arrived = true;
        const auto now = Clock::now();
        for (const lt::torrent_status& st : update->status) {
            if (Entry* entry = entry_of(st); entry && !entry->gone) {
                // Listed: the library still ticks it.
                if (Fade* fade = take_status(*entry, st))
                    *fade = {now, now};
            }
        }
    } else if (auto* saved = lt::alert_cast<lt::save_resume_data_alert>(a)) {
        if (Entry* entry = entry_of(saved->handle); entry && resume_pending.erase(entry->hash))
            ++resume_answered;
        write_resume(*saved);
    } else if (auto* failed = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
        if (Entry* entry = entry_of(failed->handle); entry && resume_pending.erase(entry->hash))
            ++resume_answered;
    } else if (auto* removed = lt::alert_cast<lt::torrent_removed_alert>(a)) {
        // The engine's own removals have left the map already: this one the library made.
        if (Entry* entry = entry_of(removed->handle); entry && !entry->gone)
            lose(*entry);
    } else if (auto* file_error = lt::alert_cast<lt::file_error_alert>(a)) {
        if (Entry* entry = entry_of(file_error->handle)) {
            entry->file_error = disk_fault_text(*file_error);
            touched(*entry);
        }
    } else if (auto* error = lt::alert_cast<lt::torrent_error_alert>(a)) {
        if (Entry* entry = entry_of(error->handle)) {
            if (entry->file_error.empty())
                entry->file_error = file_error_text(error->error, nullptr, error->filename());
            touched(*entry);
        }
    } else if (auto* moved = lt::alert_cast<lt::storage_moved_alert>(a)) {
        if (Entry* entry = entry_of(moved->handle))
            storage_moved(*entry, moved->storage_path());
    } else if (auto* move_failed = lt::alert_cast<lt::storage_moved_failed_alert>(a)) {
        if (Entry* entry = entry_of(move_failed->handle))
            storage_move_failed(*entry, *move_failed);
    } else if (auto* checked = lt::alert_cast<lt::torrent_checked_alert>(a)) {
        if (Entry* entry = entry_of(checked->handle)) {
            touched(*entry);
            if (std::exchange(entry->redial_after_check, false))
                redial_if_incomplete(*entry);
        }
    } else if (auto* added = lt::alert_cast<lt::add_torrent_alert>(a)) {
        restore_added(*added);
    } else if (lt::alert_cast<lt::alerts_dropped_alert>(a)) {
        for (Entry& entry : entries)
            touched(entry);
        restore_alerts_lost = true;
    } else if (a->type() == lt::torrent_paused_alert::alert_type ||
               a->type() == lt::torrent_resumed_alert::alert_type ||
               a->type() == lt::torrent_finished_alert::alert_type ||
               a->type() == lt::state_changed_alert::alert_type ||
               a->type() == lt::metadata_received_alert::alert_type) {
        if (Entry* entry = entry_of(static_cast<lt::torrent_alert*>(a)->handle))
            touched(*entry);
    }
}

// On the loader's thread; returns whether an add went out.
bool TorrentCore::Impl::hand_over(PreparedRestore prepared) {
    if (prepared.answer) {
        answer_restore(std::move(*prepared.answer));
        return false;
    }
    auto pending = std::make_unique<PendingRestore>(PendingRestore{
        std::move(prepared.request), prepared.info_hash,
        prepared.params.ti ? prepared.params.ti->info_hashes() : prepared.params.info_hashes,
        prepared.name, prepared.resume_read, std::move(prepared.missing_folder)});
    const PendingRestore* mark = pending.get();
    prepared.params.userdata = lt::client_data_t(pending.get());
    {
        std::lock_guard guard(restore_lock);
        restore_pending.emplace(mark, std::move(pending));
    }
    try {
        session->async_add_torrent(std::move(prepared.params));
        return true;
    } catch (const std::exception& failure) {
        log_caught("TorrentCore::Impl::hand_over");
        std::unique_ptr<PendingRestore> taken;
        {
            std::lock_guard guard(restore_lock);
            auto it = restore_pending.find(mark);
            taken = std::move(it->second);
            restore_pending.erase(it);
        }
        answer_restore({taken->request.key, RestoreResult::Outcome::refused, {}, failure.what()});
        return false;
    }
}

void TorrentCore::Impl::answer_restore(RestoreResult result) {
    std::lock_guard guard(restore_lock);
    restore_answers.push_back(std::move(result));
}

void TorrentCore::Impl::restore_added(const lt::add_torrent_alert& added) {
    auto* mark = added.params.userdata.get<PendingRestore>();
    if (!mark)
        return;  // an add of the engine's own calls
    std::unique_ptr<PendingRestore> pending;
    {
        std::lock_guard guard(restore_lock);
        auto it = restore_pending.find(mark);
        if (it == restore_pending.end())
            return;
        pending = std::move(it->second);
        restore_pending.erase(it);
    }
    if (loader)
        loader->answered();
    finish_restore(*pending, added.handle, added.error);
}

// The steps that follow an add, as add_and_start and the hold calls take them; the flags
// and limits came with the add.
void TorrentCore::Impl::finish_restore(const PendingRestore& pending, const lt::torrent_handle& h,
                                       const lt::error_code& error) {
    const RestoreRequest& request = pending.request;
    RestoreResult out{request.key, RestoreResult::Outcome::added, pending.hash, {}};
    if (error == lt::errors::duplicate_torrent) {
        // Already running: left as it is.
        if (!find(pending.hash) && h.is_valid())
            register_handle(h, pending.name, request.save_path, pending.hash);
    } else if (error || !h.is_valid()) {
        out.outcome = RestoreResult::Outcome::refused;
        out.info_hash.clear();
        out.error = error ? error.message() : "The torrent could not be added.";
    } else {
        lt::torrent_handle handle = h;
        const bool held =
            request.hold != RestoreRequest::Hold::none || !pending.missing_folder.empty();
        if (request.recheck)
            best_effort("Checking the data on disk", [&] { handle.force_recheck(); });
        if (request.recheck && !held)
            best_effort("Starting the torrent", [&] { handle.resume(); });
        if (!held) {
            best_effort("Announcing to the trackers", [&] { handle.force_reannounce(); });
            best_effort("Announcing to the DHT", [&] { handle.force_dht_announce(); });
        }
        if (request.hold == RestoreRequest::Hold::stopped)
            best_effort("Forgetting the peers of a stopped torrent", [&] { handle.clear_peers(); });
        const std::string hash =
            register_handle(handle, pending.name, request.save_path, pending.hash,
                            pending.resume_read ? std::optional<bool>(true) : std::nullopt);
        if (Entry* entry = pending.missing_folder.empty() ? nullptr : entry_of(hash)) {
            entry->waits_for_folder = true;
            entry->file_error = pending.missing_folder + ": " + request.save_path;
        }
    }
    answer_restore(std::move(out));
}

// Adds whose answer fell out of a full alert queue: those the session holds by now were
// added (their answers were taken before the loss was noticed, so any left are lost).
void TorrentCore::Impl::recover_lost_restores() {
    restore_alerts_lost = false;
    std::vector<std::unique_ptr<PendingRestore>> found;
    std::vector<lt::torrent_handle> handles;
    {
        std::lock_guard guard(restore_lock);
        for (auto it = restore_pending.begin(); it != restore_pending.end();) {
            lt::torrent_handle h;
            best_effort("Looking for a restored torrent",
                        [&] { h = session->find_torrent(it->second->hashes.get_best()); });
            if (!h.is_valid()) {
                ++it;
                continue;
            }
            found.push_back(std::move(it->second));
            handles.push_back(h);
            it = restore_pending.erase(it);
        }
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (loader)
            loader->answered();
        finish_restore(*found[i], handles[i], {});
    }
}

// The one place that takes alerts from the session; it returns once `done` holds after a
// batch, or at the deadline.
void TorrentCore::Impl::drain_alerts(const std::function<bool()>& done,
                                     Clock::time_point deadline) {
    for (;;) {
        std::vector<lt::alert*> alerts;
        try {
            session->pop_alerts(&alerts);
        } catch (const std::exception& e) {
            log_caught("TorrentCore::Impl::drain_alerts");
            _log_core(std::string("pop_alerts failed: ") + e.what());
            return;
        }
        for (lt::alert* a : alerts)
            handle_alert(a);
        if (done())
            return;
        const auto now = Clock::now();
        if (now >= deadline)
            return;
        if (alerts.empty()) {
            try {
                session->wait_for_alert(std::min<Clock::duration>(kAlertPoll, deadline - now));
            } catch (const std::exception& e) {
                log_caught("TorrentCore::Impl::drain_alerts");
                _log_core(std::string("wait_for_alert failed: ") + e.what());
                return;
            }
        }
    }
}

void TorrentCore::Impl::drain_queued_alerts() {
    drain_alerts([] { return true; }, Clock::now());
}

// The library lists only the torrents whose status changed since it was last asked; only
// those, and the ones an alert named, are read and built again.
void TorrentCore::Impl::refresh_status() {
    status_arrived = false;
    try {
        session->post_torrent_updates(kStatusFlags);
        drain_alerts([this] { return status_arrived; }, Clock::now() + kStatusWait);
    } catch (const std::exception& e) {
        log_caught("TorrentCore::Impl::refresh_status");
        _log_core(std::string("post_torrent_updates failed: ") + e.what());
        drain_queued_alerts();
    }
    // A fading torrent the library left out for a while is asked for its rate; one whose rate
    // no longer moves is let go after a few of the library's ticks, so that a frozen figure
    // costs nothing. Reads come faster than the ticks during a restore, and a late list
    // follows with the next read: a single read without a torrent tells nothing.
    const auto listed_after = Clock::now() - kUnlistedFor;
    std::vector<std::pair<std::string, std::array<long long, 3>>> unreported;
    for (const auto& [hash, fade] : fading) {
        if (fade.listed_at > listed_after)
            continue;
        const Entry* entry = entry_of(hash);
        if (!entry || !entry->raw)
            continue;
        unreported.push_back({hash, rates_of(*entry->raw)});
        to_query.insert(hash);
    }
    // Many at once (a restore, a dropped alert): one round trip for a share of them beats one
    // each, and the rest wait for the next read, so that no read holds the caller long.
    if (to_query.size() > kBulkQuery) {
        std::set<lt::torrent_handle> wanted;
        for (auto it = to_query.begin(); it != to_query.end() && wanted.size() < kQueriesPerRead;) {
            const Entry* entry = entry_of(*it);
            if (!entry || entry->gone) {
                it = to_query.erase(it);
                continue;
            }
            wanted.insert(entry->handle);
            ++it;
        }
        try {
            // The library runs the filter on its own thread while this one waits for it.
            const auto is_wanted = [&wanted](const lt::torrent_status& st) {
                return wanted.count(st.handle) > 0;
            };
            for (const lt::torrent_status& st :
                 session->get_torrent_status(is_wanted, kStatusFlags)) {
                Entry* entry = entry_of(st);
                if (entry && !entry->gone && to_query.erase(entry->hash))
                    take_status(*entry, st);
            }
        } catch (const std::exception& e) {
            log_caught("TorrentCore::Impl::refresh_status");
            _log_core(std::string("get_torrent_status failed: ") + e.what());
        }
    }
    // What is left of a large set waits for the next read.
    if (to_query.size() <= kBulkQuery) {
        for (const std::string& hash : std::exchange(to_query, {})) {
            Entry* entry = entry_of(hash);
            if (!entry || entry->gone)
                continue;
            try {
                take_status(*entry, entry->handle.status(kStatusFlags));
            } catch (const std::exception&) {
                log_caught("TorrentCore::Impl::refresh_status");
                // Only a torrent the session no longer holds has no status.
                lose(*entry);
            }
        }
    }
    const auto now = Clock::now();
    for (const auto& [hash, rates] : unreported) {
        Entry* entry = entry_of(hash);
        auto it = fading.find(hash);
        if (it == fading.end() || to_query.count(hash))
            continue;
        if (entry && entry->raw && rates_of(*entry->raw) != rates)
            it->second.moved_at = now;
        else if (!entry || !entry->raw || now - it->second.moved_at > kRateStillFor) {
            if (entry)
                entry->fade = nullptr;
            fading.erase(it);
        }
    }
    rebuild_a_share();
}

void TorrentCore::Impl::rebuild_a_share() {
    if (to_rebuild.size() <= kRebuildsPerRead) {
        for (const std::string& hash : std::exchange(to_rebuild, {})) {
            if (Entry* entry = entry_of(hash); entry && !entry->gone)
                rebuild_record(*entry);
        }
        return;
    }
    // In registration order from where the last share stopped, so that every one gets its
    // turn however many keep coming.
    size_t built = 0;
    for (size_t n = 0; n < entries.size() && built < kRebuildsPerRead; ++n) {
        if (rebuild_from >= entries.size())
            rebuild_from = 0;
        Entry& entry = entries[rebuild_from++];
        if (to_rebuild.erase(entry.hash) == 0)
            continue;
        if (!entry.gone) {
            rebuild_record(entry);
            ++built;
        }
    }
}

TorrentCore::Impl::Fade* TorrentCore::Impl::take_status(Entry& entry,
                                                        const lt::torrent_status& st) {
    entry.metadata = st.torrent_file;
    RawTorrentStatus raw;
    raw.name = st.name;
    raw.total_wanted = st.total_wanted;
    raw.total_wanted_done = st.total_wanted_done;
    raw.progress = st.progress;
    raw.download_rate = st.download_payload_rate;  // data, not the protocol's chatter
    raw.upload_rate = st.upload_rate;
    raw.upload_payload_rate = st.upload_payload_rate;
    raw.all_time_upload = st.all_time_upload;
    raw.all_time_download = st.all_time_download;
    raw.total_upload = st.total_upload;
    raw.total_payload_upload = st.total_payload_upload;
    raw.num_peers = st.num_peers;
    raw.num_seeds = st.num_seeds;
    raw.list_peers = st.list_peers;
    raw.list_seeds = st.list_seeds;
    raw.num_incomplete = st.num_incomplete;
    raw.num_complete = st.num_complete;
    raw.num_connections = st.num_connections;
    raw.paused = static_cast<bool>(st.flags & lt::torrent_flags::paused);
    raw.is_seeding = st.is_seeding;
    raw.state = static_cast<int>(st.state);
    raw.error = shown_error(entry, st);
    if (rates_of(raw) == std::array<long long, 3>{}) {
        stop_fading(entry);
    } else if (!entry.fade) {
        const auto now = Clock::now();
        entry.fade = &fading.try_emplace(entry.hash, Fade{now, now}).first->second;
    }
    if (entry.raw && *entry.raw == raw)
        return entry.fade;
    // Rates and peer counts change all the time and are not part of the resume data; while
    // the library still loads or checks the data, its figures are not final.
    const auto st_state = static_cast<lt::torrent_status::state_t>(raw.state);
    if (st_state != lt::torrent_status::checking_resume_data &&
        st_state != lt::torrent_status::checking_files) {
        SavedFields now = saved_fields(raw);
        if (entry.saved && *entry.saved != now)
            entry.resume_dirty = true;
        entry.saved = std::move(now);
    }
    entry.raw = std::move(raw);
    to_rebuild.insert(entry.hash);
    return entry.fade;
}

void TorrentCore::Impl::rebuild_record(Entry& entry) {
    if (!entry.raw)
        return;
    const RawTorrentStatus& raw = *entry.raw;
    // The peer list costs a round trip and a copy: it is read again only when the
    // connections changed, or when the upload rate would come from peer figures now stale.
    if (raw.num_connections > 0) {
        const std::array<int, 3> at{raw.num_connections, raw.num_peers, raw.num_seeds};
        long long cached_up = 0;
        if (entry.peers) {
            for (const RawPeer& peer : *entry.peers)
                cached_up += peer.up_speed;
        }
        const bool rate_from_peers = raw.upload_payload_rate <= 0 && cached_up > 0;
        if (!entry.peers || entry.peers_read_at != at || rate_from_peers) {
            entry.peers_read_at = at;
            try {
                std::vector<lt::peer_info> info;
                entry.handle.get_peer_info(info);
                std::vector<RawPeer> peers;
                peers.reserve(info.size());
                for (const lt::peer_info& p : info)
                    peers.push_back(
                        {static_cast<bool>(p.flags & lt::peer_info::seed), p.payload_up_speed});
                entry.peers = std::move(peers);
            } catch (const std::exception&) {
                log_caught("TorrentCore::Impl::rebuild_record");
                entry.peers.reset();
            }
        }
    } else {
        entry.peers.reset();
    }
    TorrentStatus record = build_status(entry.hash, raw, entry.peers);
    if (entry.changed_at != 0 && record == entry.record)
        return;
    entry.record = std::move(record);
    entry.changed_at = ++sequence;
}

void TorrentCore::Impl::touch_storage(const std::string& hash) {
    if (!storage)
        return;
    try {
        storage->touch_torrent(hash);
    } catch (const std::exception& e) {
        log_caught("TorrentCore::Impl::touch_storage");
        _log_core(std::string("touch_torrent failed: ") + e.what());
    }
}

// Asks for the resume data of every torrent whose file is missing or that changed since it
// was last asked; an unchanged torrent with its file on disk is not asked at all, since the
// library's own "modified" mark is set for every running torrent now and then. The answers
// are written by the writer's thread as they come in.
void TorrentCore::Impl::ask_resume(bool at_quit) {
    std::error_code ignored;
    const fs::path dir = path_from_utf8(resume_dir());
    fs::create_directories(dir, ignored);
    for (const std::string& hash : writer.take_failures()) {
        if (Entry* entry = entry_of(hash)) {
            entry->resume_on_disk = false;
            entry->resume_dirty = true;
        }
    }
    // A torrent whose answer is still out is asked again: its answer may have been lost,
    // and a quit must not end before the newest one is on disk.
    for (const std::string& hash : resume_pending) {
        if (Entry* entry = entry_of(hash))
            entry->resume_dirty = true;
    }
    resume_pending.clear();
    size_t asked = 0;
    for (Entry& entry : entries) {
        if (entry.gone)
            continue;
        // Nothing may be missing after the last save of the session.
        if (at_quit && entry.resume_on_disk && !entry.resume_dirty) {
            std::error_code missing;
            entry.resume_on_disk = fs::exists(dir / (entry.hash + ".fastresume"), missing);
        }
        if (entry.resume_on_disk && !entry.resume_dirty)
            continue;
        // With the metadata inside, a torrent that came from a magnet link can come back
        // without a peer to fetch it from again. The library's "modified" mark is not asked
        // for: it ignores the upload and download totals, which then started over from the
        // last state change at every restart.
        best_effort("entry.handle.save_resume_data(lt::torrent_handle::save_in...", [&] {
            entry.handle.save_resume_data(lt::torrent_handle::save_info_dict);
            resume_pending.insert(entry.hash);
            entry.resume_dirty = false;
            ++resume_asked;
        });
        // Take answers while asking, so thousands of torrents never overflow the alert queue.
        if (++asked % kResumeBatch == 0)
            drain_queued_alerts();
    }
    drain_queued_alerts();
}

void TorrentCore::Impl::settle_resume(Clock::time_point deadline) {
    drain_alerts([this] { return resume_pending.empty(); }, deadline);
    if (!writer.wait_idle(Clock::now() + kWriterWait))
        _log_core("resume files still being written");
    for (const std::string& hash : writer.take_failures()) {
        if (Entry* entry = entry_of(hash)) {
            entry->resume_on_disk = false;
            entry->resume_dirty = true;
        }
    }
}

TorrentCore::TorrentCore(Config& config, Storage* storage)
    : _impl(std::make_unique<Impl>(config, storage)) {
    Impl& d = *_impl;
    _log_core("libtorrent version=" + libtorrent_version() + " file=" + library_file());
    _log_core("Creating libtorrent session");
    d.read_default_limits();
    try {
        // The settings go in with the session: a session made with defaults first would
        // listen on every interface and start DHT, UPnP and NAT-PMP before they arrive.
        lt::session_params params(d.build_pack());
        d.session.emplace(std::move(params));
    } catch (const std::exception& e) {
        _log_core(std::string("libtorrent session failed: ") + e.what());
        throw EngineError(std::string(kLoadFailure) + " Details: " + e.what() + kInstallAdvice);
    }
    _log_core("Libtorrent session created");
    best_effort("d.session->set_peer_class_filter(global_class_filter())",
                [&] { d.session->set_peer_class_filter(global_class_filter()); });
    try {
        if (!d.session->is_listening())
            d.listen_error = "session not listening (listen_on deprecated on this build)";
    } catch (const std::exception&) {
        log_caught("TorrentCore::TorrentCore");
    }
    try {
        set_global_limits(d.default_dl, d.default_ul);
    } catch (const std::exception& e) {
        throw EngineError(e.what());
    }
}

TorrentCore::~TorrentCore() = default;

std::string TorrentCore::resume_dir() {
    return utf8_of(data_path({"resume"}));
}

void TorrentCore::_log_core(const std::string& message) {
    if (!logging_enabled())
        return;
    try {
        std::error_code ignored;
        fs::create_directories(data_dir(), ignored);
        std::ofstream out(log_path(), std::ios::app | std::ios::binary);
        out << "[core] " << message << '\n';
    } catch (...) {
        log_caught("TorrentCore::_log_core");
    }
}

void TorrentCore::set_global_limits(int dl_kb, int ul_kb) {
    lt::settings_pack p;
    p.set_int(lt::settings_pack::download_rate_limit, dl_kb <= 0 ? 0 : kib_to_bytes(dl_kb));
    p.set_int(lt::settings_pack::upload_rate_limit, ul_kb <= 0 ? 0 : kib_to_bytes(ul_kb));
    _impl->session->apply_settings(std::move(p));
    _impl->settings_read.reset();
}

void TorrentCore::restore_global_limits() {
    set_global_limits(_impl->default_dl, _impl->default_ul);
}

void TorrentCore::apply_updated_settings() {
    Impl& d = *_impl;
    d.read_default_limits();
    best_effort("d.session->apply_settings(d.build_pack())",
                [&] { d.session->apply_settings(d.build_pack()); });
    d.settings_read.reset();
    // The library opens its new ports on its own thread a moment later.
    d.session_read.reset();
    d.session_read_from = Clock::now() + kSessionReadFor;
    for (auto& entry : d.entries) {
        d.apply_pex_flag(entry.handle);
        entry.resume_dirty = true;
    }
    set_global_limits(d.default_dl, d.default_ul);
}

std::string TorrentCore::add_torrent_file(const std::string& path, const std::string& save_path,
                                          bool seed_if_exists) {
    return _impl->add_file(path, save_path, seed_if_exists, Impl::Start::now);
}

std::string TorrentCore::add_torrent_file_paused(const std::string& path,
                                                 const std::string& save_path) {
    return _impl->add_file(path, save_path, false, Impl::Start::paused);
}

std::string TorrentCore::Impl::add_file(const std::string& path, const std::string& save_path,
                                        bool seed_if_exists, Start start) {
    std::shared_ptr<lt::torrent_info> ti;
    try {
        ti = std::make_shared<lt::torrent_info>(path);
    } catch (const std::exception& e) {
        throw EngineError(e.what());
    }
    const std::string target = save_path.empty() ? configured_save_path() : save_path;
    // Added again while it runs: the library would hand back the running torrent, and the
    // steps below would check its data afresh, drop its peers and undo the user's hold.
    if (std::string known = hash_text(ti->info_hashes()); find(known))
        return known;

    lt::add_torrent_params atp;
    if (!seed_if_exists) {
        if (auto resumed = read_resume_file(resume_dir(), hash_text(ti->info_hashes())))
            atp = std::move(*resumed);
    }
    atp.ti = ti;
    if (seed_if_exists)
        atp.flags = lt::torrent_flags::paused;
    return add_and_start(std::move(atp), ti->name(), target, seed_if_exists, start);
}

namespace {

lt::add_torrent_params parse_magnet(const std::string& magnet_uri) {
    try {
        return lt::parse_magnet_uri(magnet_uri);
    } catch (const std::exception& e) {
        throw EngineError(e.what());
    }
}

}  // namespace

// Adds a torrent, a magnet link or what resume data knows of one, and starts it unless
// told to leave it paused; with `recheck` the data on disk is checked first.
std::string TorrentCore::Impl::add_and_start(lt::add_torrent_params atp, const std::string& name,
                                             const std::string& target, bool recheck, Start start) {
    atp.save_path = target;
    if (start == Start::paused) {
        // Not auto-managed from the first moment, or the library's own queue starts it.
        atp.flags |= lt::torrent_flags::paused;
        atp.flags &= ~lt::torrent_flags::auto_managed;
    }
    // Status calls learn of changes from the library's update list, which names only
    // subscribed torrents.
    atp.flags |= lt::torrent_flags::update_subscribe;
    if (pex_enabled())
        atp.flags &= ~lt::torrent_flags::disable_pex;
    else
        atp.flags |= lt::torrent_flags::disable_pex;
    lt::torrent_handle h;
    try {
        h = session->add_torrent(std::move(atp));
    } catch (const std::exception& e) {
        throw EngineError(e.what());
    }
    best_effort("Leaving the queue to us", [&] { h.unset_flags(lt::torrent_flags::auto_managed); });
    best_effort("Clearing per-torrent limits", [&] {
        h.set_download_limit(0);
        h.set_upload_limit(0);
    });
    if (recheck)
        best_effort("Checking the data on disk", [&] { h.force_recheck(); });
    if (start == Start::now) {
        best_effort("Starting the torrent", [&] { h.resume(); });
        best_effort("Announcing to the trackers", [&] { h.force_reannounce(); });
        best_effort("Announcing to the DHT", [&] { h.force_dht_announce(); });
    }
    return register_handle(h, name, target);
}

// Noted before the move starts, so that a failed one takes away only what it made.
std::optional<MoveLeftovers> TorrentCore::Impl::move_leftovers(const lt::torrent_handle& h,
                                                               const std::string& target) {
    try {
        const std::shared_ptr<const lt::torrent_info> ti = h.torrent_file();
        if (!ti)
            return std::nullopt;
        const lt::file_storage& files = ti->files();
        std::vector<std::string> paths;
        paths.reserve(static_cast<std::size_t>(files.num_files()));
        for (const lt::file_index_t i : files.file_range()) {
            if (!files.pad_file_at(i) && !files.file_absolute_path(i))
                paths.push_back(files.file_path(i));
        }
        const std::string source = h.status(lt::torrent_handle::query_save_path).save_path;
        return MoveLeftovers(path_from_utf8(source), path_from_utf8(target), paths);
    } catch (const std::exception& e) {
        log_caught("TorrentCore::Impl::move_leftovers");
        _log_core(std::string("Noting the target of a move failed: ") + e.what());
        return std::nullopt;
    }
}

// A file error in a recheck leaves the torrent waiting for a check that never comes, and the
// library offers no call that starts one: such a torrent is added again, as it is now, and
// checks its data afresh. Whether it was.
bool TorrentCore::Impl::add_afresh_if_stuck(Entry& entry) {
    // The last status tells, so that a resume costs no round trip; the library confirms.
    const auto stuck = [](int state, bool failed) {
        return failed && state == static_cast<int>(lt::torrent_status::checking_resume_data);
    };
    if (!entry.raw || !stuck(entry.raw->state, !entry.raw->error.empty()))
        return false;
    lt::torrent_handle h = entry.handle;
    lt::add_torrent_params atp;
    std::string name;
    try {
        const lt::torrent_status st =
            h.status(lt::torrent_handle::query_save_path | lt::torrent_handle::query_name);
        const std::shared_ptr<const lt::torrent_info> ti = h.torrent_file();
        if (!stuck(static_cast<int>(st.state), static_cast<bool>(st.errc)) || !ti)
            return false;
        name = st.name;
        atp.ti = std::make_shared<lt::torrent_info>(*ti);
        atp.save_path = st.save_path;
        atp.file_priorities = h.get_file_priorities();
        for (const lt::announce_entry& tracker : h.trackers()) {
            atp.trackers.push_back(tracker.url);
            atp.tracker_tiers.push_back(tracker.tier);
        }
        atp.flags |= h.flags() & lt::torrent_flags::sequential_download;
        atp.total_uploaded = st.all_time_upload;
        atp.total_downloaded = st.all_time_download;
        session->remove_torrent(h);
    } catch (const std::exception& e) {
        log_caught("TorrentCore::Impl::add_afresh_if_stuck");
        _log_core(std::string("Adding a stuck torrent again failed: ") + e.what());
        return false;
    }
    const std::string save_path = atp.save_path;
    add_and_start(std::move(atp), name, save_path);
    return true;
}

void TorrentCore::Impl::remember_dialled(Entry& entry) {
    // A torrent paused again has no peers left to tell of.
    if (std::vector<lt::tcp::endpoint> peers = dialled_peers(entry.handle); !peers.empty())
        entry.dialled = std::move(peers);
}

// A recheck that found pieces missing leaves a torrent that was complete with its peers
// dropped, and with the trackers still counting it as a seed, so they name no seeds to it.
void TorrentCore::Impl::redial_if_incomplete(Entry& entry) {
    try {
        const lt::torrent_status st = entry.handle.status({});
        if (st.is_finished || (st.flags & lt::torrent_flags::paused))
            return;
    } catch (const std::exception&) {
        log_caught("TorrentCore::Impl::redial_if_incomplete");
        return;
    }
    redial(entry);
}

std::string TorrentCore::add_magnet(const std::string& magnet_uri, const std::string& save_path) {
    Impl& d = *_impl;
    const std::string target = save_path.empty() ? d.configured_save_path() : save_path;
    return d.add_and_start(parse_magnet(magnet_uri), "(magnet)", target);
}

std::string TorrentCore::restore_magnet(const std::string& magnet_uri,
                                        const std::string& save_path) {
    Impl& d = *_impl;
    const std::string target = save_path.empty() ? d.configured_save_path() : save_path;
    lt::add_torrent_params link = parse_magnet(magnet_uri);
    std::optional<lt::add_torrent_params> resumed =
        read_resume_file(resume_dir(), hash_text(link.info_hashes));
    if (!resumed || !resumed->ti)
        return d.add_and_start(std::move(link), "(magnet)", target);
    const std::string name = resumed->ti->name();
    return d.add_and_start(std::move(*resumed), name, target);
}

void TorrentCore::restore_torrents(std::vector<RestoreRequest> requests) {
    Impl& d = *_impl;
    for (RestoreRequest& request : requests) {
        if (request.save_path.empty())
            request.save_path = d.configured_save_path();
    }
    if (!d.loader)
        d.loader = std::make_unique<RestoreLoader>(
            resume_dir(),
            [&d](PreparedRestore prepared) { return d.hand_over(std::move(prepared)); },
            kRestoreInFlight, kRestoreThreads);
    d.loader->post(std::move(requests), d.pex_enabled());
}

std::vector<FolderChange> TorrentCore::take_folder_changes() {
    _impl->drain_queued_alerts();
    return std::exchange(_impl->folder_changes, {});
}

std::vector<RestoreResult> TorrentCore::take_restore_results() {
    Impl& d = *_impl;
    d.drain_queued_alerts();
    if (d.restore_alerts_lost)
        d.recover_lost_restores();
    std::lock_guard guard(d.restore_lock);
    return std::exchange(d.restore_answers, {});
}

std::optional<TorrentSummary> TorrentCore::inspect_torrent_file(const std::string& path) {
    try {
        const lt::torrent_info ti(path);
        TorrentSummary summary;
        summary.name = ti.name();
        summary.info_hash = hash_text(ti.info_hashes());
        summary.total_size = ti.total_size();
        summary.num_files = ti.num_files();
        const lt::file_storage& files = ti.files();
        for (lt::file_index_t i : files.file_range())
            summary.files.push_back({static_cast<int>(i), files.file_path(i), files.file_size(i)});
        return summary;
    } catch (const std::exception&) {
        log_caught("TorrentCore::inspect_torrent_file");
        return std::nullopt;
    }
}

std::string TorrentCore::create_torrent(const std::string& source_path,
                                        const std::string& output_path,
                                        const std::vector<std::string>& trackers) {
    return create_torrent_with_progress(source_path, output_path, trackers, {});
}

namespace {

// Thrown out of the hashing callback: libtorrent hashes on its own disk threads and offers
// no other way to stop between pieces.
struct HashingCancelled {};

}  // namespace

std::string TorrentCore::create_torrent_with_progress(const std::string& source_path,
                                                      const std::string& output_path,
                                                      const std::vector<std::string>& trackers,
                                                      const HashProgress& progress) {
    if (source_path.empty() || output_path.empty())
        throw EngineError("Invalid path.");
    // A trailing separator would make the folder its own parent.
    std::string source = source_path;
    auto is_separator = [](char c) {
#ifdef _WIN32
        return c == '/' || c == '\\';
#else
        return c == '/';
#endif
    };
    while (source.size() > 1 && is_separator(source.back()))
        source.pop_back();
    const fs::path src = fs::absolute(path_from_utf8(source));
    std::error_code ec_exists;
    if (!fs::exists(src, ec_exists))
        throw EngineError("No such file or directory: " + source_path);

    // v1-only, as older libraries made them: peers that know only v1 reject or mis-hash
    // the hybrid torrents that are libtorrent 2.0's default.
    lt::file_storage files;
    try {
        lt::add_files(files, utf8_of(src), lt::create_torrent::v1_only);
    } catch (const std::exception& e) {
        throw EngineError(e.what());
    }
    if (files.num_files() == 0)
        throw EngineError("No files to add: " + source_path);

    std::vector<char> buf;
    try {
        lt::create_torrent t(files, 0, lt::create_torrent::v1_only);
        best_effort("t.set_creator(kCreator)", [&] { t.set_creator(kCreator); });
        for (const auto& [url, tier] : tracker_tiers(trackers)) {
            best_effort("t.add_tracker(url, tier)", [&] { t.add_tracker(url, tier); });
        }
        const int total = t.num_pieces();
        if (progress && !progress(0, total))
            throw HashingCancelled{};
        int hashed = 0;
        auto on_piece = [&](lt::piece_index_t) {
            ++hashed;
            if (progress && !progress(hashed, total))
                throw HashingCancelled{};
        };
        lt::error_code ec;
        lt::set_piece_hashes(t, utf8_of(src.parent_path()), on_piece, ec);
        if (ec)
            throw EngineError(hashing_failure(ec, files, src.parent_path()));
        buf = t.generate_buf();
    } catch (const HashingCancelled&) {
        throw EngineError(kCreateCancelled);
    } catch (const EngineError&) {
        throw;
    } catch (const std::exception& e) {
        throw EngineError(e.what());
    }
    const std::string error = write_file_atomically(path_from_utf8(output_path),
                                                    std::string_view(buf.data(), buf.size()));
    if (!error.empty())
        throw EngineError(error);
    return output_path;
}

void TorrentCore::remove_torrent(const std::string& info_hash, bool delete_files) {
    Impl& d = *_impl;
    lt::torrent_handle* h = d.find(info_hash);
    if (!h)
        return;
    d.session->remove_torrent(
        *h, delete_files ? lt::session_handle::delete_files : lt::remove_flags_t{});
    d.erase(info_hash);
}

void TorrentCore::pause_torrent(const std::string& info_hash) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return;
    _impl->mark_changed(info_hash);
    _impl->remember_dialled(*_impl->entry_of(info_hash));
    best_effort("h->unset_flags(lt::torrent_flags::auto_managed)",
                [&] { h->unset_flags(lt::torrent_flags::auto_managed); });
    best_effort("h->set_flags(lt::torrent_flags::paused)",
                [&] { h->set_flags(lt::torrent_flags::paused); });
    h->pause();
    best_effort("h->set_download_limit(1)", [&] { h->set_download_limit(1); });
}

void TorrentCore::stop_torrent(const std::string& info_hash) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return;
    _impl->mark_changed(info_hash);
    best_effort("h->unset_flags(lt::torrent_flags::auto_managed)",
                [&] { h->unset_flags(lt::torrent_flags::auto_managed); });
    best_effort("h->set_flags(lt::torrent_flags::paused)", [&] {
        h->set_flags(lt::torrent_flags::paused);
        h->pause();
    });
    best_effort("h->set_download_limit(1)", [&] {
        h->set_download_limit(1);
        h->set_upload_limit(1);
    });
    best_effort("h->clear_peers()", [&] { h->clear_peers(); });
}

void TorrentCore::resume_torrent(const std::string& info_hash) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return;
    Impl::Entry& entry = *_impl->entry_of(info_hash);
    // Started over a missing folder, the library would make it anew and fetch everything.
    if (!_impl->folder_ready(entry))
        throw EngineError(entry.file_error);
    if (_impl->add_afresh_if_stuck(entry))
        return;
    bool was_paused = false;
    best_effort("h->flags()",
                [&] { was_paused = static_cast<bool>(h->flags() & lt::torrent_flags::paused); });
    _impl->clear_disk_fault(*h, info_hash);
    try {
        h->unset_flags(lt::torrent_flags::auto_managed);
        h->unset_flags(lt::torrent_flags::paused);
        h->set_download_limit(0);
        h->set_upload_limit(0);
    } catch (const std::exception&) {
        log_caught("TorrentCore::resume_torrent");
    }
    h->resume();
    if (was_paused) {
        _impl->redial(*_impl->entry_of(info_hash));
        return;
    }
    best_effort("h->force_reannounce()", [&] {
        h->force_reannounce();
        h->force_dht_announce();
    });
}

void TorrentCore::set_torrent_limits(const std::string& info_hash, int dl_kb, int ul_kb) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return;
    _impl->mark_changed(info_hash);
    if (dl_kb > 0)
        h->set_download_limit(kib_to_bytes(dl_kb));
    if (ul_kb > 0)
        h->set_upload_limit(kib_to_bytes(ul_kb));
}

void TorrentCore::set_sequential(const std::string& info_hash, bool enabled) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return;
    _impl->mark_changed(info_hash);
    if (enabled)
        h->set_flags(lt::torrent_flags::sequential_download);
    else
        h->unset_flags(lt::torrent_flags::sequential_download);
}

void TorrentCore::set_file_priorities(const std::string& info_hash,
                                      const std::vector<int>& priorities) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return;
    _impl->mark_changed(info_hash);
    try {
        std::vector<lt::download_priority_t> list;
        list.reserve(priorities.size());
        for (int p : priorities)
            list.push_back(lt::download_priority_t{static_cast<std::uint8_t>(std::clamp(p, 0, 7))});
        h->prioritize_files(list);
    } catch (const std::exception&) {
        log_caught("TorrentCore::set_file_priorities");
    }
}

std::vector<FileEntry> TorrentCore::get_files(const std::string& info_hash) {
    Impl::Entry* entry = _impl->entry_of(info_hash);
    if (!entry)
        return {};
    // The metadata a status named spares a round trip to the library's thread; a magnet's
    // may have come since. Without metadata the library hands out an empty, invalid one.
    std::shared_ptr<const lt::torrent_info> ti = entry->metadata.lock();
    if (!ti || !ti->is_valid())
        ti = entry->handle.torrent_file();
    if (!ti || !ti->is_valid())
        return {};
    std::vector<FileEntry> out;
    const lt::file_storage& files = ti->files();
    for (lt::file_index_t i : files.file_range())
        out.push_back({static_cast<int>(i), files.file_path(i), files.file_size(i)});
    return out;
}

std::vector<TorrentStatus> TorrentCore::get_status_snapshot() {
    Impl& d = *_impl;
    d.refresh_status();
    std::vector<TorrentStatus> out;
    out.reserve(d.entries.size());
    for (const Impl::Entry& entry : d.entries) {
        if (!d.visible(entry))
            continue;
        out.push_back(entry.record);
        d.touch_storage(entry.hash);
    }
    return out;
}

StatusChanges TorrentCore::get_status_changes(long long since) {
    Impl& d = *_impl;
    d.refresh_status();
    StatusChanges out;
    out.sequence = d.sequence;
    out.full = since < d.sequence_start || since > d.sequence || since < d.removals_forgotten_until;
    for (const Impl::Entry& entry : d.entries) {
        if (!d.visible(entry) || (!out.full && entry.changed_at <= since))
            continue;
        out.changed.push_back(entry.record);
        d.touch_storage(entry.hash);
    }
    if (out.full)
        return out;
    auto first =
        std::upper_bound(d.removals.begin(), d.removals.end(), since,
                         [](long long s, const auto& removal) { return s < removal.first; });
    std::unordered_set<std::string> reported;
    for (auto it = first; it != d.removals.end(); ++it) {
        const Impl::Entry* entry = d.entry_of(it->second);
        if ((!entry || !d.visible(*entry)) && reported.insert(it->second).second)
            out.removed.push_back(it->second);
    }
    return out;
}

namespace {

TrackerDebugInfo describe_tracker(const lt::announce_entry& ae) {
    // The top-level failure fields are never filled in 2.0: the state is per endpoint.
    TrackerDebugInfo t;
    t.url = ae.url;
    t.verified = ae.verified;
    for (const lt::announce_endpoint& ep : ae.endpoints) {
        for (lt::protocol_version v : {lt::protocol_version::V1, lt::protocol_version::V2}) {
            const lt::announce_infohash& a = ep.info_hashes[v];
            t.fails = std::max(t.fails, static_cast<int>(a.fails));
            t.updating = t.updating || a.updating;
            if (t.last_error.empty() && a.last_error)
                t.last_error = std::string(a.last_error.category().name()) + ":" +
                               std::to_string(a.last_error.value());
            if (t.message.empty() && !a.message.empty())
                t.message = a.message;
        }
    }
    return t;
}

// Whether an endpoint's announce to a tracker tells anything: the library skips the
// endpoints that cannot reach it (an IPv6 socket and an IPv4 tracker).
bool announce_took_place(const lt::announce_infohash& a) {
    if (a.last_error == lt::errors::announce_skipped)
        return false;
    return a.updating || a.fails > 0 || a.last_error ||
           a.next_announce != (lt::time_point32::min)();
}

// The state, counts, readable message and next announce of one tracker over the endpoints
// that announced to it for the protocols the torrent has (the slot of the other one holds
// stale times): working while one of them is answered (its warning, if any, is the
// message), else failing with the first error; the soonest next announce among them.
TrackerRow tracker_row(const lt::announce_entry& ae, const TrackerDebugInfo& t,
                       const lt::info_hash_t& hashes) {
    TrackerRow row;
    row.name = t.url;
    row.tier = ae.tier;
    int peers = -1;
    int seeds = -1;
    bool working = false;
    bool failing = false;
    std::string warning;
    std::string failure;
    const auto now = lt::clock_type::now();
    for (const lt::announce_endpoint& ep : ae.endpoints) {
        for (lt::protocol_version v : {lt::protocol_version::V1, lt::protocol_version::V2}) {
            const lt::announce_infohash& a = ep.info_hashes[v];
            if (!hashes.has(v) || !announce_took_place(a))
                continue;
            peers = std::max(peers, a.scrape_incomplete);
            seeds = std::max(seeds, a.scrape_complete);
            if (a.fails > 0 || a.last_error) {
                failing = true;
                if (failure.empty())
                    failure = !a.message.empty() ? a.message : a.last_error.message();
            } else if (ae.verified) {
                working = true;
                if (warning.empty())
                    warning = a.message;
            }
            if (a.updating || a.next_announce == (lt::time_point32::min)())
                continue;
            const long long in = std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::seconds>(a.next_announce - now).count());
            if (row.next_announce < 0 || in < row.next_announce)
                row.next_announce = in;
        }
    }
    row.status = working ? "ok" : (failing ? "fail" : "unknown");
    row.message = working ? warning : failure;
    if (peers >= 0)
        row.peers = std::to_string(peers);
    if (seeds >= 0)
        row.seeds = std::to_string(seeds);
    return row;
}

}  // namespace

std::vector<TorrentDebugInfo> TorrentCore::get_debug_snapshot() {
    Impl& d = *_impl;
    std::vector<TorrentDebugInfo> out;
    for (auto& entry : d.entries) {
        TorrentDebugInfo info;
        info.info_hash = entry.hash;
        lt::torrent_status st;
        try {
            st = entry.handle.status(kStatusFlags);
        } catch (const std::exception& e) {
            log_caught("TorrentCore::get_debug_snapshot");
            info.error = std::string("status() failed: ") + e.what();
            out.push_back(std::move(info));
            continue;
        }
        int count = 0;
        try {
            const std::vector<lt::announce_entry> trackers = entry.handle.trackers();
            for (const auto& ae : trackers) {
                if (info.trackers_info.size() < 3)
                    info.trackers_info.push_back(describe_tracker(ae));
                ++count;
            }
        } catch (const std::exception&) {
            log_caught("TorrentCore::get_debug_snapshot");
            count = 0;
        }
        info.name = st.name;
        info.state = torrent_state_name(static_cast<int>(st.state));
        info.paused = static_cast<bool>(st.flags & lt::torrent_flags::paused);
        info.auto_managed = static_cast<bool>(st.flags & lt::torrent_flags::auto_managed);
        info.has_metadata = st.has_metadata;
        info.is_seed = st.is_seeding;
        info.progress = st.progress;
        info.download_rate = st.download_rate;
        info.upload_rate = st.upload_rate;
        info.num_peers = st.num_peers;
        info.num_seeds = st.num_seeds;
        info.trackers = count;
        info.total_wanted = st.total_wanted;
        info.total_wanted_done = st.total_wanted_done;
        info.need_save_resume_data = st.need_save_resume;
        if (st.errc)
            info.error = st.errc.message();
        out.push_back(std::move(info));
    }
    return out;
}

// The session's status, listening and port: remembered for a while once it listens.
SessionDebugInfo TorrentCore::Impl::read_session() {
    const auto now = Clock::now();
    if (session_read && now - session_read->at <= kSessionReadFor)
        return session_read->info;
    session_read.reset();
    SessionDebugInfo info;
    try {
        // The one deliberate deprecated call: a synchronous session status.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const lt::session_status status = session->status();
#pragma GCC diagnostic pop
        info.has_incoming = status.has_incoming_connections;
        info.dht_nodes = status.dht_nodes;
        info.upload_rate = status.upload_rate;
        info.download_rate = status.download_rate;
    } catch (const std::exception& e) {
        log_caught("TorrentCore::Impl::read_session");
        SessionDebugInfo failed;
        failed.error = e.what();
        return failed;
    }
    best_effort("info.is_listening = session->is_listening()",
                [&] { info.is_listening = session->is_listening(); });
    try {
        info.listen_port = session->listen_port();
    } catch (const std::exception&) {
        log_caught("TorrentCore::Impl::read_session");
        info.listen_port = 0;
    }
    // A session still opening its port is asked again at once.
    if (info.is_listening.value_or(false) && info.listen_port.value_or(0) > 0 &&
        now >= session_read_from)
        session_read = SessionRead{now, info};
    return info;
}

SessionDebugInfo TorrentCore::get_session_debug() {
    Impl& d = *_impl;
    SessionDebugInfo info = d.read_session();
    if (info.error)
        return info;
    try {
        if (!d.settings_read)
            d.settings_read = d.session->get_settings();
        const lt::settings_pack& s = *d.settings_read;
        auto flag = [&](int name) { return std::string(s.get_bool(name) ? "true" : "false"); };
        info.listen_interfaces = s.get_str(lt::settings_pack::listen_interfaces);
        info.enable_dht = flag(lt::settings_pack::enable_dht);
        info.enable_lsd = flag(lt::settings_pack::enable_lsd);
        info.enable_outgoing_tcp = flag(lt::settings_pack::enable_outgoing_tcp);
        info.enable_outgoing_utp = flag(lt::settings_pack::enable_outgoing_utp);
        info.user_agent = s.get_str(lt::settings_pack::user_agent);
    } catch (const std::exception&) {
        log_caught("TorrentCore::get_session_debug");
    }
    if (d.listen_error)
        info.listen_error = d.listen_error;
    if (d.listen_interfaces_used)
        info.listen_interfaces = d.listen_interfaces_used;
    return info;
}

void TorrentCore::force_announce_all() {
    // Called when nothing moves: waiting out a tracker's minimum interval would defeat it.
    for (auto& entry : _impl->entries) {
        best_effort("Announcing to the trackers", [&] {
            entry.handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
        });
        // Each call is a message to the library's thread; one it would drop costs the same.
        if (_impl->dht_on)
            best_effort("entry.handle.force_dht_announce()",
                        [&] { entry.handle.force_dht_announce(); });
        if (_impl->lsd_on)
            best_effort("entry.handle.force_lsd_announce()",
                        [&] { entry.handle.force_lsd_announce(); });
    }
}

std::vector<TrackerRow> TorrentCore::get_trackers(const std::string& info_hash) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return {};
    std::vector<TrackerRow> out;
    try {
        const lt::info_hash_t hashes = h->info_hashes();
        for (const lt::announce_entry& ae : h->trackers()) {
            const TrackerDebugInfo t = describe_tracker(ae);
            out.push_back(tracker_row(ae, t, hashes));
        }
    } catch (const std::exception&) {
        log_caught("TorrentCore::get_trackers");
        return {};
    }
    return out;
}

std::string TorrentCore::make_magnet(const std::string& info_hash) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return {};
    try {
        return lt::make_magnet_uri(*h);
    } catch (const std::exception&) {
        log_caught("TorrentCore::make_magnet");
        return {};
    }
}

// Answers that take longer than a moment are written as later calls take them in, so a
// round of thousands never holds the caller up.
void TorrentCore::save_resume_data_all() {
    Impl& d = *_impl;
    d.ask_resume(false);
    d.drain_alerts([&d] { return d.resume_pending.empty(); }, Clock::now() + kSaveWait);
}

// Only torrents that changed since their last save are asked; the others' files are on
// disk from the periodic saves. A second call finds nothing to do.
void TorrentCore::shutdown() {
    Impl& d = *_impl;
    if (d.shut_down)
        return;
    d.shut_down = true;
    d.loader.reset();
    try {
        d.ask_resume(true);
        d.settle_resume(Clock::now() + kResumeWait);
        // The library ends a move it began before its session ends: waited for here, the
        // new folder is named for the session and the resume data asked at its end is saved.
        const auto moving = [&d] {
            return std::any_of(d.entries.begin(), d.entries.end(),
                               [](const Impl::Entry& entry) { return entry.moving; });
        };
        if (moving()) {
            d.drain_alerts([&] { return !moving(); }, Clock::now() + kMoveWaitAtQuit);
            d.settle_resume(Clock::now() + kResumeWait);
        }
    } catch (const std::exception& e) {
        log_caught("TorrentCore::shutdown");
        _log_core(std::string("resume data at shutdown failed: ") + e.what());
    }
}

namespace {

// D/d: we download / want to but are choked; U/u: we upload / they want to but we choke;
// I incoming, E encrypted, P uTP, S snubbed, O optimistic unchoke.
std::string peer_flag_letters(const lt::peer_info& p) {
    std::string out;
    const bool interesting = static_cast<bool>(p.flags & lt::peer_info::interesting);
    const bool choked = static_cast<bool>(p.flags & lt::peer_info::choked);
    const bool remote_interested = static_cast<bool>(p.flags & lt::peer_info::remote_interested);
    const bool remote_choked = static_cast<bool>(p.flags & lt::peer_info::remote_choked);
    if (interesting)
        out += choked ? 'd' : 'D';
    if (remote_interested)
        out += remote_choked ? 'u' : 'U';
    if (!(p.flags & lt::peer_info::local_connection))
        out += 'I';
    if (p.flags & (lt::peer_info::rc4_encrypted | lt::peer_info::plaintext_encrypted))
        out += 'E';
    if (p.flags & lt::peer_info::utp_socket)
        out += 'P';
    if (p.flags & lt::peer_info::snubbed)
        out += 'S';
    if (p.flags & lt::peer_info::optimistic_unchoke)
        out += 'O';
    return out;
}

}  // namespace

std::vector<PeerRow> TorrentCore::get_peers(const std::string& info_hash, int limit) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return {};
    std::vector<PeerRow> out;
    try {
        std::vector<lt::peer_info> peers;
        h->get_peer_info(peers);
        const std::size_t keep =
            std::min(peers.size(), static_cast<std::size_t>(std::max(limit, 0)));
        for (std::size_t i = 0; i < keep; ++i) {
            const lt::peer_info& p = peers[i];
            PeerRow row;
            best_effort("Reading a peer's address", [&] {
                row.ip = p.ip.address().to_string() + ":" + std::to_string(p.ip.port());
            });
            row.client = p.client;
            row.down = p.payload_down_speed;
            row.up = p.payload_up_speed;
            row.flags = std::to_string(static_cast<std::uint32_t>(p.flags));
            row.progress = p.progress;
            row.downloaded = p.total_download;
            row.uploaded = p.total_upload;
            row.flag_letters = peer_flag_letters(p);
            out.push_back(std::move(row));
        }
    } catch (const std::exception&) {
        log_caught("TorrentCore::get_peers");
        return {};
    }
    return out;
}

std::vector<PieceRow> TorrentCore::get_pieces(const std::string& info_hash, int limit) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return {};
    std::vector<PieceRow> out;
    try {
        std::vector<int> availability;
        h->piece_availability(availability);
        const std::size_t keep =
            std::min(availability.size(), static_cast<std::size_t>(std::max(limit, 0)));
        for (std::size_t i = 0; i < keep; ++i)
            out.push_back({static_cast<int>(i), availability[i]});
    } catch (const std::exception&) {
        log_caught("TorrentCore::get_pieces");
        return {};
    }
    return out;
}

void TorrentCore::force_recheck(const std::string& info_hash) {
    Impl::Entry* entry = _impl->entry_of(info_hash);
    if (!entry)
        return;
    // Its data is checked anyway once its folder is back, and it is started then; until
    // then the check would find nothing and the torrent fetch it all again.
    if (entry->waits_for_folder || !_impl->folder_ready(*entry))
        return resume_torrent(info_hash);
    _impl->clear_disk_fault(entry->handle, info_hash);
    _impl->remember_dialled(*entry);
    entry->redial_after_check = true;
    entry->handle.force_recheck();
}

void TorrentCore::move_storage(const std::string& info_hash, const std::string& target_folder) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return;
    if (target_folder.empty())
        throw EngineError("Invalid path.");
    Impl::Entry& entry = *_impl->entry_of(info_hash);
    entry.move_error.clear();
    entry.move = _impl->move_leftovers(*h, target_folder);
    h->move_storage(target_folder, lt::move_flags_t::fail_if_exist);
    entry.moving = true;
}

std::optional<TorrentDetails> TorrentCore::get_torrent_details(const std::string& info_hash) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return std::nullopt;
    // The end of a move is known from its alert.
    _impl->drain_queued_alerts();
    try {
        const lt::torrent_status st = h->status(kStatusFlags | lt::torrent_handle::query_save_path);
        Impl::Entry* entry = _impl->entry_of(info_hash);
        if (!entry)
            return std::nullopt;
        // Fresh figures for this one torrent also bring the cached record up to date.
        _impl->take_status(*entry, st);
        _impl->rebuild_record(*entry);
        const TorrentStatus status = entry->record;
        TorrentDetails d;
        d.info_hash = info_hash;
        d.name = status.name;
        d.save_path = st.save_path;
        d.total_size = st.total;
        d.total_wanted = st.total_wanted;
        d.total_wanted_done = st.total_wanted_done;
        d.progress = st.progress;
        d.total_downloaded = std::max(st.all_time_download, st.total_payload_download);
        d.total_uploaded = status.total_uploaded;
        d.ratio = status.ratio;
        d.download_rate = status.download_rate;
        d.upload_rate = status.upload_rate;
        d.eta_seconds = status.eta_seconds;
        d.state = status.state;
        d.error = status.error;
        d.move_error = entry->move_error;
        d.added_time = static_cast<long long>(st.added_time);
        d.completed_time = static_cast<long long>(st.completed_time);
        d.has_metadata = st.has_metadata;
        d.sequential = static_cast<bool>(st.flags & lt::torrent_flags::sequential_download);
        d.moving_storage = st.moving_storage;
        d.download_limit = h->download_limit();
        d.upload_limit = h->upload_limit();
        d.num_peers = status.num_peers;
        d.num_seeds = status.num_seeds;
        d.distributed_copies = st.distributed_copies;
        if (const std::shared_ptr<const lt::torrent_info> ti = h->torrent_file()) {
            d.total_size = ti->total_size();
            d.num_pieces = ti->num_pieces();
            d.piece_length = ti->piece_length();
            d.comment = ti->comment();
            d.creator = ti->creator();
        }
        return d;
    } catch (const std::exception& e) {
        log_caught("TorrentCore::get_torrent_details");
        _log_core(std::string("get_torrent_details failed: ") + e.what());
        return std::nullopt;
    }
}

std::vector<FileState> TorrentCore::get_file_states(const std::string& info_hash) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return {};
    try {
        std::vector<std::int64_t> done;
        h->file_progress(done, lt::torrent_handle::piece_granularity);
        const std::vector<lt::download_priority_t> priorities = h->get_file_priorities();
        std::vector<FileState> out;
        out.reserve(done.size());
        for (std::size_t i = 0; i < done.size(); ++i) {
            const int priority = i < priorities.size()
                                     ? static_cast<int>(static_cast<std::uint8_t>(priorities[i]))
                                     : 4;
            out.push_back({static_cast<int>(i), done[i], priority});
        }
        return out;
    } catch (const std::exception& e) {
        log_caught("TorrentCore::get_file_states");
        _log_core(std::string("get_file_states failed: ") + e.what());
        return {};
    }
}

PieceMap TorrentCore::get_piece_map(const std::string& info_hash) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return {};
    try {
        const lt::torrent_status st = h->status(lt::torrent_handle::query_pieces);
        PieceMap map;
        map.num_pieces = st.pieces.size();
        map.states.assign(static_cast<std::size_t>(map.num_pieces), '0');
        for (lt::piece_index_t i : st.pieces.range()) {
            if (st.pieces[i])
                map.states[static_cast<std::size_t>(static_cast<int>(i))] = '2';
        }
        for (const lt::partial_piece_info& partial : h->get_download_queue()) {
            const int i = static_cast<int>(partial.piece_index);
            if (i >= 0 && i < map.num_pieces && map.states[static_cast<std::size_t>(i)] != '2')
                map.states[static_cast<std::size_t>(i)] = '1';
        }
        h->piece_availability(map.availability);
        return map;
    } catch (const std::exception& e) {
        log_caught("TorrentCore::get_piece_map");
        _log_core(std::string("get_piece_map failed: ") + e.what());
        return {};
    }
}

void TorrentCore::set_trackers(const std::string& info_hash,
                               const std::vector<TrackerRow>& trackers) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return;
    std::vector<lt::announce_entry> list;
    for (const TrackerRow& row : trackers) {
        if (row.name.empty())
            continue;
        lt::announce_entry ae(row.name);
        ae.tier = static_cast<std::uint8_t>(std::clamp(row.tier, 0, 255));
        list.push_back(std::move(ae));
    }
    h->replace_trackers(list);
}

void TorrentCore::force_reannounce(const std::string& info_hash) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (h)
        h->force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
}

void TorrentCore::replace_torrent_limits(const std::string& info_hash, int dl_kb, int ul_kb) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return;
    h->set_download_limit(dl_kb > 0 ? kib_to_bytes(dl_kb) : 0);
    h->set_upload_limit(ul_kb > 0 ? kib_to_bytes(ul_kb) : 0);
}

std::string TorrentCore::_setting_text(const std::string& name) const {
    const int id = lt::setting_by_name(name);
    if (id < 0)
        return {};
    const lt::settings_pack s = _impl->session->get_settings();
    switch (id & lt::settings_pack::type_mask) {
        case lt::settings_pack::string_type_base:
            return s.get_str(id);
        case lt::settings_pack::int_type_base:
            return std::to_string(s.get_int(id));
        case lt::settings_pack::bool_type_base:
            return s.get_bool(id) ? "true" : "false";
        default:
            return {};
    }
}

std::optional<TorrentCore::TorrentProbe> TorrentCore::_probe(const std::string& info_hash) const {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (!h)
        return std::nullopt;
    TorrentProbe probe;
    // libtorrent reads -1 for a torrent that never had a limit; both mean unlimited.
    probe.download_limit = std::max(0, h->download_limit());
    probe.upload_limit = std::max(0, h->upload_limit());
    const lt::torrent_flags_t flags = h->flags();
    probe.paused = static_cast<bool>(flags & lt::torrent_flags::paused);
    probe.auto_managed = static_cast<bool>(flags & lt::torrent_flags::auto_managed);
    probe.sequential = static_cast<bool>(flags & lt::torrent_flags::sequential_download);
    probe.disable_pex = static_cast<bool>(flags & lt::torrent_flags::disable_pex);
    for (lt::download_priority_t p : h->get_file_priorities())
        probe.file_priorities.push_back(static_cast<int>(static_cast<std::uint8_t>(p)));
    return probe;
}

bool TorrentCore::_local_peers_limited() const {
    const lt::ip_filter filter = _impl->session->get_peer_class_filter();
    const auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
    return filter.access(lt::make_address("127.0.0.1")) == global &&
           filter.access(lt::make_address("192.168.1.1")) == global &&
           filter.access(lt::make_address("::1")) == global;
}

void TorrentCore::_drop_from_session(const std::string& info_hash) {
    lt::torrent_handle* h = _impl->find(info_hash);
    if (h)
        _impl->session->remove_torrent(*h);
}

std::pair<int, int> TorrentCore::_settle_resume() {
    Impl& d = *_impl;
    d.settle_resume(Clock::now() + kResumeWait);
    return {std::exchange(d.resume_asked, 0), std::exchange(d.resume_answered, 0)};
}

int TorrentCore::_resume_files_written() const {
    return _impl->writer.files_written();
}

std::string libtorrent_version() {
    return lt::version();
}

}  // namespace talvoro
