// Session restore and periodic save on the real engine, with small real torrents whose
// data lies on disk and whose resume data was saved by an earlier session.
//
//   bench_restore [counts...]      default: 1000 10000
//
// Works in a fresh folder under /tmp (its own HOME); prints figures, never fails a build.

#include <unistd.h>
#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/path_text.h"
#include "client/save_paths.h"
#include "client/session_keeper.h"
#include "client/user_choices.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/session_store.h"
#include "core/storage.h"
#include "engine/torrent_core.h"

using namespace talvoro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Port 0 lets the system pick a free port, so the sessions that run() opens one after another
// never depend on a fixed one. The address is loopback and the four discovery and port-mapping
// switches are off, which keeps network traffic out of the measured times.
Json loopback_tree(const std::string& save_path) {
    Json tree = default_config();
    tree["listen_interfaces"] = "127.0.0.1:0";
    tree["dht"] = false;
    tree["lsd"] = false;
    tree["upnp"] = false;
    tree["natpmp"] = false;
    tree["save_path"] = save_path;
    return tree;
}

// Forwards every call to the real engine and adds up the time spent inside it, so that the
// keeper's own share of a restore can be told apart from the engine's.
class TimedCore : public CoreInterface {
public:
    // Only a reference is kept, so the wrapped engine must outlive this object. run() declares the
    // core first and the wrapper second, and locals are destroyed in reverse order.
    explicit TimedCore(CoreInterface& inner) : _in(inner) {}
    // Sum over the calls that go through timed(). Methods that forward directly add nothing here,
    // so their time ends up in the keeper's share when run() subtracts this total from the elapsed
    // time.
    double engine_seconds = 0.0;
    // The same seconds split by the name given to timed(). The map is ordered, so breakdown()
    // lists the calls alphabetically and not by cost.
    std::map<std::string, double> by_call;

    // Runs f and returns its result while a local object books the time. One template serves void
    // and value-returning calls alike, because the result never has to be stored before the clock
    // is read.
    template <class F>
    auto timed(const char* name, F&& f) {
        auto start = Clock::now();
        struct Add {
            TimedCore& self;
            const char* name;
            Clock::time_point start;
            // The destructor runs after the return expression has been evaluated, so the whole
            // call is included. It also runs when f throws, and a failed call is then counted as
            // well.
            ~Add() {
                double spent = seconds_since(start);
                self.engine_seconds += spent;
                // The first use of a name creates its entry at 0.0, so no registration is needed.
                self.by_call[name] += spent;
            }
        } add{*this, name, start};
        return f();
    }

    void set_global_limits(int d, int u) override {
        timed("limits", [&] { _in.set_global_limits(d, u); });
    }
    // Forwarded without timing, as are the other one-line methods that do not mention timed().
    // Wrap such a call in timed() if it should appear in the breakdown.
    void restore_global_limits() override { _in.restore_global_limits(); }
    void apply_updated_settings() override { _in.apply_updated_settings(); }
    std::string add_torrent_file(const std::string& p, const std::string& s, bool seed) override {
        return timed("add_torrent_file", [&] { return _in.add_torrent_file(p, s, seed); });
    }
    std::string add_magnet(const std::string& m, const std::string& s) override {
        return timed("add_magnet", [&] { return _in.add_magnet(m, s); });
    }
    std::optional<TorrentSummary> inspect_torrent_file(const std::string& p) override {
        return timed("inspect_torrent_file", [&] { return _in.inspect_torrent_file(p); });
    }
    std::string create_torrent(const std::string& a, const std::string& b,
                               const std::vector<std::string>& t) override {
        return _in.create_torrent(a, b, t);
    }
    void remove_torrent(const std::string& h, bool d) override { _in.remove_torrent(h, d); }
    void pause_torrent(const std::string& h) override {
        timed("pause_torrent", [&] { _in.pause_torrent(h); });
    }
    void resume_torrent(const std::string& h) override {
        timed("resume_torrent", [&] { _in.resume_torrent(h); });
    }
    void stop_torrent(const std::string& h) override {
        timed("stop_torrent", [&] { _in.stop_torrent(h); });
    }
    void set_torrent_limits(const std::string& h, int d, int u) override {
        timed("set_torrent_limits", [&] { _in.set_torrent_limits(h, d, u); });
    }
    void set_sequential(const std::string& h, bool e) override { _in.set_sequential(h, e); }
    void set_file_priorities(const std::string& h, const std::vector<int>& p) override {
        _in.set_file_priorities(h, p);
    }
    std::vector<FileEntry> get_files(const std::string& h) override { return _in.get_files(h); }
    std::vector<TorrentStatus> get_status_snapshot() override {
        return timed("get_status_snapshot", [&] { return _in.get_status_snapshot(); });
    }
    std::vector<TorrentDebugInfo> get_debug_snapshot() override { return _in.get_debug_snapshot(); }
    SessionDebugInfo get_session_debug() override { return _in.get_session_debug(); }
    void force_announce_all() override { _in.force_announce_all(); }
    std::vector<TrackerRow> get_trackers(const std::string& h) override {
        return _in.get_trackers(h);
    }
    std::string make_magnet(const std::string& h) override {
        return timed("make_magnet", [&] { return _in.make_magnet(h); });
    }
    void save_resume_data_all() override {
        timed("save_resume_data_all", [&] { _in.save_resume_data_all(); });
    }
    void shutdown() override { _in.shutdown(); }
    std::vector<PeerRow> get_peers(const std::string& h, int l) override {
        return _in.get_peers(h, l);
    }
    std::vector<PieceRow> get_pieces(const std::string& h, int l) override {
        return _in.get_pieces(h, l);
    }
    void restore_torrents(std::vector<RestoreRequest> r) override {
        // The lambda captures r by reference and moves it on. That works because timed() runs the
        // lambda before this method returns, while the parameter still exists.
        timed("restore_torrents", [&] { _in.restore_torrents(std::move(r)); });
    }
    std::vector<RestoreResult> take_restore_results() override {
        return timed("take_restore_results", [&] { return _in.take_restore_results(); });
    }
    void force_recheck(const std::string& h) override { _in.force_recheck(h); }
    void move_storage(const std::string& h, const std::string& f) override {
        _in.move_storage(h, f);
    }
    std::optional<TorrentDetails> get_torrent_details(const std::string& h) override {
        return _in.get_torrent_details(h);
    }
    std::vector<FileState> get_file_states(const std::string& h) override {
        return _in.get_file_states(h);
    }
    PieceMap get_piece_map(const std::string& h) override { return _in.get_piece_map(h); }
    void set_trackers(const std::string& h, const std::vector<TrackerRow>& t) override {
        _in.set_trackers(h, t);
    }
    void force_reannounce(const std::string& h) override { _in.force_reannounce(h); }
    void replace_torrent_limits(const std::string& h, int d, int u) override {
        _in.replace_torrent_limits(h, d, u);
    }

    // Each entry starts with a space and ends with a semicolon, for example " make_magnet 0.12
    // s;", so the text fits straight into the middle of the printed sentences. With no timed calls
    // it is empty.
    std::string breakdown() const {
        std::string out;
        for (const auto& [name, spent] : by_call) {
            char line[128];
            // snprintf never writes past the buffer; a very long name would be cut short.
            std::snprintf(line, sizeof line, " %s %.2f s;", name.c_str(), spent);
            out += line;
        }
        return out;
    }

private:
    CoreInterface& _in;
};

// Takes the real core and not the TimedCore, so polling for seeds never adds to the engine time
// being reported.
int count_seeds(TorrentCore& core) {
    int seeds = 0;
    for (const TorrentStatus& s : core.get_status_snapshot())
        seeds += s.is_seed ? 1 : 0;
    return seeds;
}

// Three sessions follow each other over the same folder: the first creates torrents and resume
// data, the second restores them in one call, the third restores them in slices. Each session is
// shut down before the next core is built, and the later two rely on the files left by the one
// before.
void run(int count, const fs::path& root) {
    // Starts from an empty folder even when the same count is given twice on the command line,
    // since both runs would then use the same path.
    fs::remove_all(root);
    fs::path data = root / "data";
    fs::path sources = root / "sources";
    fs::create_directories(data);
    fs::create_directories(sources);
    Config config(loopback_tree(utf8_of(data)));
    SavePaths paths(config);
    Storage storage(root / "app.db");
    SessionStore store(root / "session.json", root / "torrents");

    // Preparation: torrents, their data, and resume data from a first session.
    auto prep = Clock::now();
    std::vector<std::string> hashes;
    Json entries = Json::object();
    {
        TorrentCore core(config);
        for (int i = 0; i < count; ++i) {
            std::string name = "item" + std::to_string(i) + ".bin";
            {
                // The inner block closes the stream and so writes out the data before
                // create_torrent reads the file.
                std::ofstream out(data / name, std::ios::binary);
                // Sizes and fill letters vary with i, and the name keeps the contents distinct
                // where those repeat. For i = 100 the fill is 2003 times 'w' (100 % 97 = 3, 100 %
                // 26 = 22) after a 22-byte prefix, 2025 bytes in all.
                out << "payload of " << name << std::string(2000 + i % 97, char('a' + i % 26));
            }
            std::string torrent = utf8_of(sources / (name + ".torrent"));
            core.create_torrent(utf8_of(data / name), torrent);
            std::string hash = core.add_torrent_file(torrent, utf8_of(data), true);
            // The copy can only be made now because its name depends on the hash returned by the
            // add. The entry below points to this copy and not to the file in sources.
            fs::copy_file(torrent, store.torrent_path_for(hash),
                          fs::copy_options::overwrite_existing);
            hashes.push_back(hash);
            entries[hash] = {
                {"save_path", utf8_of(data)}, {"paused", false},
                {"stopped", false},           {"uploaded_total", 0},
                {"type", "torrent"},          {"path", utf8_of(store.torrent_path_for(hash))}};
        }
        // Resume data is requested only once every torrent reports as a seed. There is no time
        // limit here, so a torrent that never gets there keeps the program waiting.
        while (count_seeds(core) < count)
            ::usleep(200000);
        // Repeats the save until each hash has its .fastresume file, for at most 20 rounds.
        // Running out of rounds does not stop the run; the count printed below shows what was
        // there.
        for (int round = 0; round < 20; ++round) {
            core.save_resume_data_all();
            int have = 0;
            for (const std::string& h : hashes)
                have += fs::exists(path_from_utf8(TorrentCore::resume_dir()) / (h + ".fastresume"));
            if (have == count)
                break;
        }
        core.shutdown();
    }
    // The session file must exist before the first keeper is built below, because the restore
    // takes its list of torrents from this store.
    store.save(entries);
    std::printf("[%d] preparation: %.1f s\n", count, seconds_since(prep));

    // Counted again after shutdown, so the figure describes what the next start really finds on
    // disk.
    int resume_files = 0;
    for (const std::string& h : hashes)
        resume_files += fs::exists(path_from_utf8(TorrentCore::resume_dir()) / (h + ".fastresume"));
    std::printf("[%d] resume files saved by the first session: %d\n", count, resume_files);

    UserChoices choices;
    {
        // The next start, restored in one go.
        TorrentCore core(config);
        TimedCore timed(core);
        // The keeper gets the timing wrapper in place of the core, so what it asks of the engine
        // passes through the counters.
        SessionKeeper keeper(timed, store, storage, paths, choices);
        auto start = Clock::now();
        SessionKeeper::RestoreReport report = keeper._restore_session();
        double added = seconds_since(start);
        // std::max keeps the division valid when nothing was added. With 1000 torrents added in
        // 2.00 s the line shows 2.000 ms each.
        std::printf(
            "[%d] _restore_session in one go: %d added in %.2f s (%.3f ms each), %d "
            "rechecked; the window is blocked all that time\n",
            count, report.added, added, 1000.0 * added / std::max(1, report.added),
            report.rechecked);
        // The keeper's share is a difference, not a measurement: 3.00 s in total with 2.40 s
        // inside the engine leaves 0.60 s.
        std::printf(
            "[%d]   inside engine calls %.2f s:%s the keeper's own work (folder "
            "rules, data search, entries, one write) %.2f s\n",
            count, timed.engine_seconds, timed.breakdown().c_str(), added - timed.engine_seconds);
        auto seeding = Clock::now();
        // Gives up after 600 seconds, and the line below is printed either way, so a figure near
        // 600 means the limit was reached.
        while (count_seeds(core) < count && seconds_since(seeding) < 600)
            ::usleep(100000);
        std::printf("[%d] all seeding %.2f s after the restore returned\n", count,
                    seconds_since(seeding));
        core.shutdown();
    }

    // The start after that, restored in slices on the event loop.
    TorrentCore core(config);
    TimedCore timed(core);
    SessionKeeper keeper(timed, store, storage, paths, choices);
    // Longest gap seen between two ticks of the probe timer, in seconds. This is how long input
    // would have had to wait.
    double longest = 0.0;
    int slices = 0;
    bool done = false;
    auto start = Clock::now();
    auto last = Clock::now();
    QTimer probe;  // stands for the window's input handling between slices
    // Each tick measures the time since the previous one and then restarts the measurement. A
    // slice that holds the event loop for 62 ms delays the next tick by that much and shows up in
    // longest.
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longest = std::max(longest, seconds_since(last));
        last = Clock::now();
    });
    // A zero interval makes the timer fire whenever the event loop gets its turn, so the gaps
    // reflect blocking and not a waiting period.
    probe.start(0);
    keeper.run_restore_in_slices(&probe, 0.05,
                                 [&](const SessionKeeper::RestoreReport&) { done = true; });
    // Pumps events by hand until the callback sets done, which lets the measurement carry on in
    // this function without a nested exec().
    while (!done) {
        QCoreApplication::processEvents();
        ++slices;
    }
    probe.stop();
    std::printf(
        "[%d] sliced restore (50 ms slices): all %d added in %.2f s; the event loop "
        "was never blocked longer than %.0f ms\n",
        count, keeper.restore_report().added, seconds_since(start), 1000.0 * longest);

    if (count <= 1000) {
        // The snapshot and the resume-data round are first timed alone on the bare core. They
        // bypass the wrapper and serve as a comparison for the combined save that follows.
        auto snap = Clock::now();
        core.get_status_snapshot();
        double snapshot = seconds_since(snap);
        auto resume = Clock::now();
        core.save_resume_data_all();
        double resume_only = seconds_since(resume);
        // file_writes() is a running count, so the value before the save is subtracted from the
        // one after it.
        int writes = keeper.file_writes();
        // Clears what the sliced restore booked; otherwise its engine time would be subtracted
        // from this much shorter save.
        timed.engine_seconds = 0;
        timed.by_call.clear();
        auto save = Clock::now();
        keeper._session_last_save = 0;
        keeper._persist_current_session();
        double blocked = seconds_since(save);
        std::printf(
            "[%d] one periodic save blocks the window for %.2f s: engine calls %.2f s "
            "(%s), the keeper's own work %.3f s; session.json written %d time(s). "
            "(Alone: snapshot %.2f s, resume-data round %.2f s.)\n",
            count, blocked, timed.engine_seconds, timed.breakdown().c_str(),
            blocked - timed.engine_seconds, keeper.file_writes() - writes, snapshot, resume_only);
        for (int round = 1; round <= 2; ++round) {
            auto again = Clock::now();
            core.save_resume_data_all();
            std::printf("[%d] resume-data round %d later, nothing changed: %.2f s\n", count, round,
                        seconds_since(again));
        }
    }
    core.shutdown();
}

}  // namespace

int main(int argc, char** argv) {
    // mkdtemp replaces the six X characters in place, so this must be a writable array. base
    // points into it and stays valid until main ends.
    char pattern[] = "/tmp/talvoro-bench-XXXXXX";
    const char* base = ::mkdtemp(pattern);
    if (!base)
        return 1;
    ::setenv("HOME", (std::string(base) + "/home").c_str(), 1);
    ::unsetenv("TALVORO_LOG");
    // The timer and processEvents() in run() need an application object.
    QCoreApplication app(argc, argv);  // no widgets: runs without a display
    // Line buffering makes each figure appear as soon as it is printed, even when the output goes
    // to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(std::atoi(argv[i]));
    if (counts.empty())
        counts = {1000, 10000};
    for (int count : counts)
        run(count, fs::path(base) / ("n" + std::to_string(count)));
    // With an error code, remove_all reports failure without throwing, so a failed cleanup does
    // not change the exit status.
    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
