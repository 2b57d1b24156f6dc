// Restore, seeding, idle, memory and quit of the Talvoro window next to qbittorrent-nox, on
// the same generated sets of small torrents with their data and resume files. Run by hand:
//
//   bench_compare_restore [--rounds R] [--settle SECONDS] [--idle SECONDS] [--probes N]
//                         [--keep] [counts...]
//                         default: 1 round, 30 s, 60 s, 16 probe connections, 1000 10000;
//                         --keep leaves the sets and homes in place for a closer look
//
// Talvoro is the real program: a child process that runs the program's own entry with the
// offscreen platform, in a home of its own whose session.json lists the set, and quits on
// SIGTERM the way a user quits. An observer inside that process (a 10 ms heartbeat) tells
// the event loop's longest stall and when the window holds every restored row. The other
// client is driven through its Web API; without it on the PATH its half is skipped. Both
// listen on 127.0.0.1 only, without DHT, LSD, UPnP or NAT-PMP. When each seeds every
// torrent is seen from outside the same way for both: a peer handshake per torrent. Once the
// probes have left, both settle (their rates fade out; the CPU of that span is printed on
// its own), then the idle figures (CPU, memory, resume files rewritten since the probes
// left) are taken with the heartbeat stopped;
// Talvoro then idles once more with it running, for the longest stall of an idle window.
// Both are first started once on each set to check the data and write their resume files;
// that start's quit time is printed too. The rounds of the two clients are interleaved and
// the medians printed. Works in a fresh folder under /tmp.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "compare/peer_probe.h"
#include "compare/process_figures.h"
#include "compare/qbt_client.h"
#include "compare/resume_files.h"
#include "compare/torrent_set.h"
#include "compare/window_observer.h"
#include "core/config.h"
#include "engine/core_worker.h"

using namespace talvoro;
using namespace talvoro::bench;
namespace fs = std::filesystem;
using Figures = std::map<std::string, double>;

namespace {

// Seconds a start may take to seed everything, and a quit to end, before the run gives up.
constexpr double kPatience = 600;
constexpr double kQuitPatience = 300;
// Both clients are watched at the same pace; a faster one would load the other client.
constexpr auto kPoll = std::chrono::milliseconds(250);
constexpr char kFiguresVariable[] = "TALVORO_BENCH_FIGURES";
constexpr char kCountVariable[] = "TALVORO_BENCH_COUNT";

struct Options {
    int rounds = 1;
    bool keep = false;
    double settle = 30;
    double idle = 60;
    int probes = 16;
};

void print_load(const char* when) {
    std::string uptime = run_output("uptime");
    while (!uptime.empty() && uptime.back() == '\n')
        uptime.pop_back();
    std::printf("%s:%s\n", when, uptime.c_str());
    std::fflush(stdout);
}

void print_figures(const char* who, const Figures& f) {
    std::printf("  %-9s", who);
    for (const auto& [name, value] : f)
        std::printf(" %s=%.5g", name.c_str(), value);
    std::printf("\n");
    std::fflush(stdout);
}

void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// ---- one start of either client, watched from outside ------------------------------

struct Start {
    pid_t pid = -1;
    int peer_port = 0;
    double t0 = 0;  // steady second just before the process was started
    // The steady second at which every torrent was restored, or negative while not yet.
    std::function<double()> restored;
    std::function<void()> request_quit;
    fs::path resume_dir;
    // Stops or starts the window's stall watch; none for a client that has none.
    std::function<void(bool)> watch_stalls;
};

struct Watched {
    Figures figures;
    double idle_from = 0, idle_to = 0;
};

// Waits until every torrent is restored and seeding; the time of each since the start.
void wait_started(const Start& start, const TorrentSet& set, const Options& options, bool first,
                  Figures& f) {
    std::atomic<bool> stop{false}, probed{false};
    double seeding_at = -1, cpu_at_seeding = 0, sweep_s = -1;
    std::thread probing([&] {
        seeding_at = wait_all_seeding(start.peer_port, set.targets, options.probes,
                                      start.t0 + kPatience, stop);
        cpu_at_seeding = cpu_seconds_of(start.pid);
        // A sweep over a client that seeds everything: how late the last answer may be seen.
        if (seeding_at >= 0) {
            const double sweep_from = steady_seconds();
            if (wait_all_seeding(start.peer_port, set.targets, options.probes,
                                 sweep_from + kPatience, stop) >= 0)
                sweep_s = steady_seconds() - sweep_from;
        }
        probed = true;
    });
    double restored_at = -1;
    while (!(probed && restored_at >= 0) && steady_seconds() < start.t0 + kPatience &&
           !has_exited(start.pid)) {
        if (restored_at < 0)
            restored_at = start.restored();
        std::this_thread::sleep_for(kPoll);
    }
    stop = true;
    probing.join();
    if (restored_at < 0 || seeding_at < 0)
        std::printf("  not all restored and seeding within %.0f s%s\n", kPatience,
                    first ? " (first start)" : "");
    if (restored_at >= 0)
        f["restored_s"] = restored_at - start.t0;
    if (seeding_at >= 0) {
        f["seeding_s"] = seeding_at - start.t0;
        f["cpu_to_seeding_s"] = cpu_at_seeding;
    }
    if (sweep_s >= 0)
        f["probe_sweep_s"] = sweep_s;
}

// All seeding and no peers: the CPU of the settling span, then CPU, memory and resume files
// rewritten, then for a window its stalls over a second idle period of their own, with its
// heartbeat running.
void idle(const Start& start, const Options& options, Watched& w) {
    Figures& f = w.figures;
    if (start.watch_stalls)
        start.watch_stalls(false);
    const auto before = resume_times(start.resume_dir);
    const double cpu_at_settle = cpu_seconds_of(start.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(options.settle));
    const double cpu_before = cpu_seconds_of(start.pid);
    f["settle_cpu_s"] = cpu_before - cpu_at_settle;
    std::this_thread::sleep_for(std::chrono::duration<double>(options.idle));
    f["idle_cpu_s"] = cpu_seconds_of(start.pid) - cpu_before;
    f["rss_mib"] = rss_mib_of(start.pid);
    f["idle_resume_rewritten"] = rewritten_since(start.resume_dir, before);
    if (start.watch_stalls) {
        start.watch_stalls(true);
        w.idle_from = steady_seconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(options.idle));
        w.idle_to = steady_seconds();
    }
}

// Asks the client to quit and waits for its exit; then counts its whole resume files.
void quit(const Start& start, Figures& f) {
    const double quit_from = steady_seconds();
    start.request_quit();
    while (!has_exited(start.pid)) {
        if (steady_seconds() - quit_from > kQuitPatience) {
            std::printf("  no exit %.0f s after the quit request; killed\n", kQuitPatience);
            ::kill(start.pid, SIGKILL);
            ::waitpid(start.pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    f["quit_s"] = steady_seconds() - quit_from;
    f["whole_resume_files"] = whole_resume_files(start.resume_dir);
}

// One start, watched from outside: restored and seeding, then (after a restart) idle, then
// the quit.
Watched watch(const Start& start, const TorrentSet& set, const Options& options, bool first) {
    Watched w;
    wait_started(start, set, options, first, w.figures);
    if (has_exited(start.pid)) {
        std::printf("  the client ended by itself during its start\n");
        return w;
    }
    if (!first)
        idle(start, options, w);
    quit(start, w.figures);
    return w;
}

// ---- Talvoro: the program's window in a child process ------------------------------

// The program's home for one set: its data folder holds the session listing every torrent
// of the set, with private copies of the .torrent files, as the window itself keeps them.
struct TalvoroHome {
    fs::path home;
    fs::path data() const { return home / ".talvoro"; }
    fs::path figures() const { return home / "figures.txt"; }

    void prepare(const TorrentSet& set) const {
        for (const char* sub : {".config", ".local/share", ".cache", "tmp"})
            fs::create_directories(home / sub);
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        Json session = Json::object();
        for (size_t i = 0; i < set.torrents.size(); ++i) {
            const fs::path copy = data() / "torrents" / (set.hashes[i] + ".torrent");
            fs::create_directories(copy.parent_path());
            fs::copy_file(set.torrents[i], copy, fs::copy_options::overwrite_existing);
            session[set.hashes[i]] = {
                {"type", "torrent"}, {"path", copy.string()}, {"save_path", set.data.string()},
                {"paused", false},   {"stopped", false},      {"uploaded_total", 0}};
        }
        write_text(data() / "session.json", session.dump(1));
    }

    // Settings that keep a start quiet: loopback only, no network services, no questions.
    void write_config(const TorrentSet& set, int port) const {
        Json tree = default_config();
        // A list is taken as written; a single address would be widened to every interface.
        tree["listen_interfaces"] =
            "127.0.0.1:" + std::to_string(port) + ",[::1]:" + std::to_string(port);
        for (const char* key : {"dht", "lsd", "upnp", "natpmp"})
            tree[key] = false;
        tree["save_path"] = set.data.string();
        tree["updates"]["enabled"] = false;
        tree["telemetry"]["enabled"] = false;
        tree["file_assoc"]["choice"] = "yes";
        tree["ui"]["language"] = "en";
        write_text(data() / "config.json", tree.dump(1));
    }

    pid_t spawn(const std::string& self, int count) const {
        fs::remove(figures());
        const pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        const auto set = [](const char* name, const fs::path& value) {
            ::setenv(name, value.c_str(), 1);
        };
        set("HOME", home);
        set("XDG_CONFIG_HOME", home / ".config");
        set("XDG_DATA_HOME", home / ".local/share");
        set("XDG_CACHE_HOME", home / ".cache");
        set("XDG_RUNTIME_DIR", home / "run");
        set("TMPDIR", home / "tmp");
        set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string());
        set("QT_QPA_PLATFORM", "offscreen");
        set(kFiguresVariable, figures());
        set(kCountVariable, std::to_string(count));
        ::unsetenv("TALVORO_LOG");
        const int log = ::open((home / "window.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(log, 1);
        ::dup2(log, 2);
        if (::chdir(home.c_str()) != 0)
            ::_exit(126);
        ::execl(self.c_str(), self.c_str(), nullptr);
        ::_exit(127);
    }

    // The figures the observer wrote, with the longest stall within the idle period.
    void read_figures(double t0, const Watched& w, Figures& f) const {
        std::ifstream in(figures());
        std::string kind;
        double when = 0, stall_ms = 0, idle_stall_ms = 0;
        while (in >> kind >> when >> stall_ms) {
            if (kind == "restored")
                f["restore_stall_ms"] = stall_ms;
            else if (kind == "restore_finished")
                f["restore_finished_s"] = when - t0;
            else if (kind == "stall" && when > std::floor(w.idle_from) && when + 1 <= w.idle_to)
                idle_stall_ms = std::max(idle_stall_ms, stall_ms);
        }
        if (w.idle_to > 0)
            f["idle_stall_ms"] = idle_stall_ms;
    }

    double restored_at() const {
        std::ifstream in(figures());
        std::string kind;
        double when = 0, stall_ms = 0;
        while (in >> kind >> when >> stall_ms)
            if (kind == "restored")
                return when;
        return -1;
    }
};

Figures run_talvoro(const std::string& self, const TorrentSet& set, const TalvoroHome& home,
                    const Options& options, bool first) {
    const int port = free_port();
    home.write_config(set, port);
    Start start;
    start.peer_port = port;
    start.t0 = steady_seconds();
    start.pid = home.spawn(self, static_cast<int>(set.torrents.size()));
    start.restored = [&] { return home.restored_at(); };
    // SIGTERM is how a user's quit reaches the program from outside: the same orderly path
    // as the tray's Quit.
    start.request_quit = [&] { ::kill(start.pid, SIGTERM); };
    start.resume_dir = home.data() / "resume";
    start.watch_stalls = [&](bool on) { ::kill(start.pid, on ? SIGUSR2 : SIGUSR1); };
    Watched w = watch(start, set, options, first);
    home.read_figures(start.t0, w, w.figures);
    return w.figures;
}

Figures run_qbt(const TorrentSet& set, const fs::path& profile, const Options& options,
                bool first) {
    Qbt qbt(profile, set.data);
    Start start;
    start.t0 = steady_seconds();
    start.pid = qbt.launch();
    start.peer_port = qbt.peer_port();
    start.restored = [&] { return qbt.lists(set.torrents.size()) ? steady_seconds() : -1.0; };
    start.request_quit = [&] { qbt.request_shutdown(); };
    start.resume_dir = qbt.resume_dir();
    if (first) {
        if (!qbt.wait_for_api()) {
            std::printf("  qbittorrent-nox did not answer on its Web API\n");
            ::kill(start.pid, SIGTERM);
            ::waitpid(start.pid, nullptr, 0);
            return {};
        }
        qbt.add(set.torrents);
    }
    return watch(start, set, options, first).figures;
}

// A quit soon after the first start may leave torrents without a resume file, and so out of
// every later start: an unmeasured start adds the set again and quits once each has one.
void complete_qbt_resume_files(const TorrentSet& set, const fs::path& profile) {
    Qbt qbt(profile, set.data);
    const pid_t pid = qbt.launch();
    const int count = static_cast<int>(set.torrents.size());
    if (qbt.wait_for_api()) {
        qbt.add(set.torrents);
        const double until = steady_seconds() + kPatience;
        while (whole_resume_files(qbt.resume_dir()) < count && steady_seconds() < until)
            std::this_thread::sleep_for(kPoll);
        qbt.request_shutdown();
    } else {
        ::kill(pid, SIGTERM);
    }
    ::waitpid(pid, nullptr, 0);
    std::printf("  other     whole_resume_files=%d after an unmeasured start that added the rest\n",
                whole_resume_files(qbt.resume_dir()));
}

// ---- comparison ---------------------------------------------------------------------

Figures medians(const std::vector<Figures>& rounds) {
    Figures out;
    if (rounds.empty())
        return out;
    for (const auto& [name, value] : rounds.front()) {
        (void)value;
        std::vector<double> values;
        for (const Figures& r : rounds)
            if (auto it = r.find(name); it != r.end())
                values.push_back(it->second);
        std::sort(values.begin(), values.end());
        out[name] = values[values.size() / 2];
    }
    return out;
}

void compare(const Figures& ours, const Figures& theirs) {
    std::printf("  %-22s %12s %12s %8s\n", "figure", "Talvoro", "other", "ratio");
    for (const char* name :
         {"restore_finished_s", "restored_s", "seeding_s", "cpu_to_seeding_s", "settle_cpu_s",
          "idle_cpu_s", "rss_mib", "quit_s", "whole_resume_files", "idle_resume_rewritten",
          "first_seeding_s", "first_quit_s", "restore_stall_ms", "idle_stall_ms",
          "probe_sweep_s"}) {
        const auto a = ours.find(name);
        const auto b = theirs.find(name);
        if (a == ours.end())
            continue;
        if (b == theirs.end())
            std::printf("  %-22s %12.3f %12s %8s\n", name, a->second, "-", "-");
        else if (b->second <= 0)
            std::printf("  %-22s %12.3f %12.3f %8s\n", name, a->second, b->second, "-");
        else
            std::printf("  %-22s %12.3f %12.3f %8.2f\n", name, a->second, b->second,
                        a->second / b->second);
    }
    std::printf(
        "  (the last torrent is seen seeding up to probe_sweep_s late: a sweep over all goes at\n"
        "  the pace at which the client takes connections)\n");
    std::fflush(stdout);
}

// The first start's check and quit, kept next to the medians of the rounds.
void add_first_start(Figures& medians, const Figures& first) {
    for (const auto& [from, to] :
         {std::pair{"seeding_s", "first_seeding_s"}, std::pair{"quit_s", "first_quit_s"}})
        if (auto it = first.find(from); it != first.end())
            medians[to] = it->second;
}

int run_comparison(const Options& options, const std::vector<int>& counts) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const bool have_qbt = !run_output("command -v qbittorrent-nox").empty();
    if (!have_qbt)
        std::printf(
            "qbittorrent-nox is not installed (apt-get install qbittorrent-nox): "
            "only Talvoro's figures are measured\n");
    char pattern[] = "/tmp/talvoro-compare-XXXXXX";
    const char* root = ::mkdtemp(pattern);
    if (!root)
        return 1;
    // The engine that makes the torrents keeps its files here, not in the user's home.
    ::setenv("HOME", root, 1);
    std::printf("cores=%ld rounds=%d settle=%.0f s idle=%.0f s probes=%d\n",
                ::sysconf(_SC_NPROCESSORS_ONLN), options.rounds, options.settle, options.idle,
                options.probes);
    print_load("load at the start");

    for (int count : counts) {
        const fs::path base = fs::path(root) / ("set" + std::to_string(count));
        const double made = steady_seconds();
        const TorrentSet set = make_torrent_set(base, count);
        const TalvoroHome home{base / "talvoro-home"};
        home.prepare(set);
        std::printf("\n%d torrents (set made in %.1f s)\n", count, steady_seconds() - made);
        std::printf(" first start (checks everything, writes the resume files):\n");
        const Figures first_ours = run_talvoro(self, set, home, options, true);
        print_figures("Talvoro", first_ours);
        Figures first_theirs;
        if (have_qbt) {
            first_theirs = run_qbt(set, base / "qbt", options, true);
            print_figures("other", first_theirs);
            if (first_theirs["whole_resume_files"] < count)
                complete_qbt_resume_files(set, base / "qbt");
        }
        std::vector<Figures> ours, theirs;
        for (int r = 0; r < options.rounds; ++r) {
            std::printf(" round %d\n", r + 1);
            print_load("  load");
            ours.push_back(run_talvoro(self, set, home, options, false));
            print_figures("Talvoro", ours.back());
            if (have_qbt) {
                theirs.push_back(run_qbt(set, base / "qbt", options, false));
                print_figures("other", theirs.back());
            }
        }
        std::printf(" medians of %d round(s), %d torrents:\n", options.rounds, count);
        Figures our_medians = medians(ours), their_medians = medians(theirs);
        add_first_start(our_medians, first_ours);
        add_first_start(their_medians, first_theirs);
        compare(our_medians, their_medians);
        print_load(" load");
    }
    print_load("\nload at the end");
    if (options.keep) {
        std::printf("kept in %s\n", root);
        return 0;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The program's window, started by the comparison below.
    if (const char* figures = std::getenv(kFiguresVariable)) {
        arm_window_observer(figures, std::atoi(std::getenv(kCountVariable)));
        ::unsetenv(kFiguresVariable);
        ::unsetenv(kCountVariable);
        char* program_only[] = {argv[0], nullptr};
        return run_program(1, program_only);
    }
    // The engine's worker process, should the window start one: the same executable.
    if (argc >= 2 && argv[1] == kCoreWorkerArgument)
        return run_program(argc, argv);
    Options options;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            options.rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--settle" && i + 1 < argc)
            options.settle = std::atof(argv[++i]);
        else if (arg == "--idle" && i + 1 < argc)
            options.idle = std::atof(argv[++i]);
        else if (arg == "--probes" && i + 1 < argc)
            options.probes = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--keep")
            options.keep = true;
        else
            counts.push_back(std::atoi(arg.c_str()));
    }
    if (counts.empty())
        counts = {1000, 10000};
    return run_comparison(options, counts);
}
