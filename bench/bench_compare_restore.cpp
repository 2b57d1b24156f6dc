// Restore, idle, memory and quit of Talvoro's engine next to qbittorrent-nox, on the same
// generated sets of small torrents with their data and resume files. Run by hand:
//
//   bench_compare_restore [--rounds R] [--idle SECONDS] [counts...]   default: 1 round,
//                                                                     60 s, 1000 10000
//
// Talvoro's engine runs in a child process of this program and is driven as the window
// drives it (adds at restore, a change query every second, a periodic save every 15 s,
// one shutdown at quit); its figures are engine-level, not those of a window. The other
// client is started as its own process and driven through its Web API; without it on the
// PATH its half is skipped. Both are first started once on each set to check the data and
// write their resume files; that start's quit time is printed too. The rounds of the two
// clients are interleaved and the medians printed. Works in a fresh folder under /tmp;
// loopback only.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "engine/torrent_core.h"

using namespace talvoro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Figures = std::map<std::string, double>;

namespace {

constexpr double kSaveEvery = 15.0;
// Both clients are watched at the same pace; a faster one would load the other client, whose
// every answer lists all its torrents.
constexpr auto kPoll = std::chrono::milliseconds(250);

double now_seconds() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double cpu_seconds_self() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double cpu_seconds_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double rss_mib_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0.0;
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[65536];
        size_t got = 0;
        while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
            out.append(chunk, got);
        ::pclose(pipe);
    }
    return out;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

Figures parse_figures(const std::string& line) {
    Figures figures;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const auto eq = word.find('=');
        if (eq != std::string::npos)
            figures[word.substr(0, eq)] = std::atof(word.c_str() + eq + 1);
    }
    return figures;
}

void print_figures(const char* who, const Figures& f) {
    std::printf("  %-9s", who);
    for (const auto& [name, value] : f)
        std::printf(" %s=%.3g", name.c_str(), value);
    std::printf("\n");
    std::fflush(stdout);
}

// ---- the generated set -------------------------------------------------------------

struct Set {
    fs::path root;
    fs::path data;
    std::vector<std::string> torrents;
};

Set make_set(const fs::path& root, int count) {
    Set set{root, root / "data", {}};
    fs::create_directories(set.data);
    fs::create_directories(root / "torrents");
    Json tree = default_config();
    tree["listen_interfaces"] = "127.0.0.1:0";
    for (const char* key : {"dht", "lsd", "upnp", "natpmp"})
        tree[key] = false;
    Config config(std::move(tree));
    TorrentCore maker(config);
    for (int i = 0; i < count; ++i) {
        const fs::path file = set.data / ("t" + std::to_string(i) + ".bin");
        std::string bytes(16 * 1024 + i % 977, '\0');
        for (size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = static_cast<char>((k * 131 + static_cast<size_t>(i) * 7919) >> 3);
        std::ofstream(file, std::ios::binary) << bytes;
        const fs::path torrent = root / "torrents" / ("t" + std::to_string(i) + ".torrent");
        maker.create_torrent(file.string(), torrent.string());
        set.torrents.push_back(torrent.string());
    }
    return set;
}

// ---- Talvoro: the engine in a child process ----------------------------------------

std::map<std::string, fs::file_time_type> resume_times(const fs::path& dir) {
    std::map<std::string, fs::file_time_type> times;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().extension() == ".fastresume")
            times[entry.path().filename().string()] = entry.last_write_time();
    return times;
}

int whole_resume_files(const fs::path& dir) {
    int whole = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".fastresume")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        if (bytes.size() > 2 && bytes.front() == 'd' && bytes.back() == 'e' &&
            bytes.find("9:info-hash20:") != std::string::npos)
            ++whole;
    }
    return whole;
}

// One start of the engine on the set, as the window would run it; prints one line of
// figures, times in seconds since `t0` (the parent's clock when it started this process).
int talvoro_child(const fs::path& set_root, int count, double idle, bool first_start, double t0) {
    const fs::path resume = fs::path(std::getenv("HOME")) / ".talvoro" / "resume";
    Json tree = default_config();
    tree["listen_interfaces"] = "127.0.0.1:" + std::to_string(free_port());
    for (const char* key : {"dht", "lsd", "upnp", "natpmp"})
        tree[key] = false;
    tree["save_path"] = (set_root / "data").string();
    Config config(std::move(tree));
    auto core = std::make_unique<TorrentCore>(config);
    Figures f;
    double longest_call = 0;
    auto timed = [&](auto&& call) {
        const double start = now_seconds();
        call();
        longest_call = std::max(longest_call, now_seconds() - start);
    };
    for (int i = 0; i < count; ++i) {
        const std::string torrent =
            (set_root / "torrents" / ("t" + std::to_string(i) + ".torrent")).string();
        timed([&] { core->add_torrent_file(torrent, (set_root / "data").string(), first_start); });
    }
    f["restored_s"] = now_seconds() - t0;
    f["longest_add_ms"] = longest_call * 1000;
    longest_call = 0;

    std::map<std::string, bool> seeding;
    long long since = 0;
    int seeds = 0;
    double longest_status = 0;
    while (seeds < count && now_seconds() - t0 < 600) {
        const double start = now_seconds();
        const StatusChanges changes = core->get_status_changes(since);
        longest_status = std::max(longest_status, now_seconds() - start);
        since = changes.sequence;
        if (changes.full)
            seeding.clear();
        for (const TorrentStatus& st : changes.changed)
            seeding[st.info_hash] = st.is_seed && !st.checking;
        seeds = static_cast<int>(std::count_if(seeding.begin(), seeding.end(),
                                               [](const auto& kv) { return kv.second; }));
        if (seeds < count)
            std::this_thread::sleep_for(kPoll);
    }
    f["seeding_s"] = now_seconds() - t0;
    f["cpu_to_seeding_s"] = cpu_seconds_self();
    f["longest_status_ms"] = longest_status * 1000;

    if (!first_start) {
        core->save_resume_data_all();
        core->_settle_resume();
        const auto before = resume_times(resume);
        const double cpu_before = cpu_seconds_self();
        const double idle_start = now_seconds();
        double next_save = kSaveEvery;
        double longest_idle_status = 0, longest_save = 0;
        int changed_records = 0;
        while (now_seconds() - idle_start < idle) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            double start = now_seconds();
            const StatusChanges changes = core->get_status_changes(since);
            longest_idle_status = std::max(longest_idle_status, now_seconds() - start);
            since = changes.sequence;
            changed_records += static_cast<int>(changes.changed.size());
            if (now_seconds() - idle_start >= next_save) {
                next_save += kSaveEvery;
                start = now_seconds();
                core->save_resume_data_all();
                longest_save = std::max(longest_save, now_seconds() - start);
            }
        }
        f["idle_cpu_s"] = cpu_seconds_self() - cpu_before;
        f["idle_changed_records"] = changed_records;
        f["idle_longest_status_ms"] = longest_idle_status * 1000;
        f["idle_longest_save_ms"] = longest_save * 1000;
        const auto after = resume_times(resume);
        int rewritten = 0;
        for (const auto& [name, time] : after) {
            auto it = before.find(name);
            rewritten += it == before.end() || it->second != time;
        }
        f["idle_resume_rewritten"] = rewritten;
        f["rss_mib"] = rss_mib_of("self");
    }

    const double quit_start = now_seconds();
    core->shutdown();
    core.reset();
    f["quit_s"] = now_seconds() - quit_start;
    f["whole_resume_files"] = whole_resume_files(resume);
    std::string line;
    for (const auto& [name, value] : f)
        line += name + "=" + std::to_string(value) + " ";
    std::printf("%s\n", line.c_str());
    return 0;
}

Figures run_talvoro(const std::string& self, const Set& set, const fs::path& home, int count,
                    double idle, bool first_start) {
    fs::create_directories(home);
    const std::string command = "HOME='" + home.string() + "' '" + self + "' --talvoro-child '" +
                                set.root.string() + "' " + std::to_string(count) + " " +
                                std::to_string(idle) + " " + (first_start ? "1" : "0") + " " +
                                std::to_string(now_seconds()) + " 2>/dev/null";
    return parse_figures(run_output(command));
}

// ---- qbittorrent-nox through its Web API --------------------------------------------

class Qbt {
public:
    Qbt(const fs::path& profile, const fs::path& save) : _profile(profile), _save(save) {}

    bool start() {
        _web = free_port();
        const int peer = free_port();
        const fs::path conf = _profile / "qBittorrent" / "config";
        fs::create_directories(conf);
        std::ofstream(conf / "qBittorrent.conf")
            << "[LegalNotice]\nAccepted=true\n\n[BitTorrent]\n"
            << "Session\\Port=" << peer << "\nSession\\Interface=lo\nSession\\InterfaceName=lo\n"
            << "Session\\InterfaceAddress=127.0.0.1\nSession\\DHTEnabled=false\n"
            << "Session\\LSDEnabled=false\nSession\\PeXEnabled=false\n"
            << "Session\\MultiConnectionsPerIp=true\nSession\\QueueingSystemEnabled=false\n"
            << "Session\\DefaultSavePath=" << _save.string() << "\nSession\\TempPathEnabled=false\n"
            << "Session\\AddExtensionToIncompleteFiles=false\nSession\\GlobalMaxRatio=-1\n"
            << "Session\\MaxActiveCheckingTorrents=-1\n"
            << "TrackerEnabled=false\n\n[Network]\nPortForwardingEnabled=false\n\n[Preferences]\n"
            << "Advanced\\trackerPort=0\nConnection\\ResolvePeerCountries=false\n"
            << "Connection\\ResolvePeerHostNames=false\nWebUI\\Address=127.0.0.1\n"
            << "WebUI\\Port=" << _web << "\nWebUI\\LocalHostAuth=false\n"
            << "WebUI\\HostHeaderValidation=false\nWebUI\\CSRFProtection=false\n";
        _started = now_seconds();
        _pid = ::fork();
        if (_pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string arg = "--profile=" + _profile.string();
            ::execlp("qbittorrent-nox", "qbittorrent-nox", arg.c_str(), nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 600; ++i) {
            if (!api("app/version").empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string api(const std::string& path, const std::string& curl_args = {}) const {
        return run_output("curl -fs " + curl_args + " http://127.0.0.1:" + std::to_string(_web) +
                          "/api/v2/" + path + " 2>/dev/null");
    }

    void add(const std::vector<std::string>& torrents) {
        for (size_t i = 0; i < torrents.size(); i += 200) {
            std::string args = "-F savepath=" + _save.string() + " -F paused=false";
            for (size_t k = i; k < std::min(torrents.size(), i + 200); ++k)
                args += " -F torrents=@" + torrents[k];
            api("torrents/add", args);
        }
    }

    // (listed, seeding)
    std::pair<int, int> counts() const {
        const Json info = Json::parse(api("torrents/info"), nullptr, false);
        if (!info.is_array())
            return {0, 0};
        int seeding = 0;
        for (const Json& t : info) {
            const std::string state = t.value("state", "");
            seeding += state == "uploading" || state == "stalledUP";
        }
        return {static_cast<int>(info.size()), seeding};
    }

    double stop() {
        const double start = now_seconds();
        ::kill(_pid, SIGTERM);
        int status = 0;
        ::waitpid(_pid, &status, 0);
        return now_seconds() - start;
    }

    double since_start() const { return now_seconds() - _started; }
    pid_t pid() const { return _pid; }

private:
    fs::path _profile;
    fs::path _save;
    int _web = 0;
    pid_t _pid = -1;
    double _started = 0;
};

Figures run_qbt(const Set& set, const fs::path& profile, int count, double idle, bool first_start) {
    Figures f;
    Qbt qbt(profile, set.data);
    if (!qbt.start()) {
        std::printf("  qbittorrent-nox did not answer on its Web API\n");
        qbt.stop();
        return f;
    }
    if (first_start)
        qbt.add(set.torrents);
    bool restored = false;
    while (qbt.since_start() < 600) {
        const auto [listed, seeding] = qbt.counts();
        if (!restored && listed >= count) {
            restored = true;
            f["restored_s"] = qbt.since_start();
        }
        if (seeding >= count)
            break;
        std::this_thread::sleep_for(kPoll);
    }
    f["seeding_s"] = qbt.since_start();
    f["cpu_to_seeding_s"] = cpu_seconds_of(qbt.pid());
    if (!first_start) {
        const double cpu_before = cpu_seconds_of(qbt.pid());
        std::this_thread::sleep_for(std::chrono::duration<double>(idle));
        f["idle_cpu_s"] = cpu_seconds_of(qbt.pid()) - cpu_before;
        f["rss_mib"] = rss_mib_of(std::to_string(qbt.pid()));
    }
    f["quit_s"] = qbt.stop();
    return f;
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
         {"restored_s", "seeding_s", "cpu_to_seeding_s", "idle_cpu_s", "rss_mib", "quit_s"}) {
        const auto a = ours.find(name);
        const auto b = theirs.find(name);
        if (a == ours.end())
            continue;
        if (b == theirs.end() || b->second <= 0)
            std::printf("  %-22s %12.3f %12s %8s\n", name, a->second, "-", "-");
        else
            std::printf("  %-22s %12.3f %12.3f %8.2f\n", name, a->second, b->second,
                        a->second / b->second);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "--talvoro-child")
        return talvoro_child(argv[2], std::atoi(argv[3]), std::atof(argv[4]),
                             std::string(argv[5]) == "1", std::atof(argv[6]));
    int rounds = 1;
    double idle = 60;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--idle" && i + 1 < argc)
            idle = std::atof(argv[++i]);
        else
            counts.push_back(std::atoi(arg.c_str()));
    }
    if (counts.empty())
        counts = {1000, 10000};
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
    ::setenv("HOME", root, 1);
    std::printf("cores=%ld load=%s\n", ::sysconf(_SC_NPROCESSORS_ONLN), load_average().c_str());

    for (int count : counts) {
        const fs::path base = fs::path(root) / ("set" + std::to_string(count));
        const auto made = Clock::now();
        const Set set = make_set(base, count);
        std::printf("\n%d torrents (set made in %.1f s)\n", count,
                    std::chrono::duration<double>(Clock::now() - made).count());
        std::printf(" first start (checks everything, writes the resume files):\n");
        print_figures("Talvoro", run_talvoro(self, set, base / "talvoro-home", count, idle, true));
        if (have_qbt)
            print_figures("other", run_qbt(set, base / "qbt", count, idle, true));
        std::vector<Figures> ours, theirs;
        for (int r = 0; r < rounds; ++r) {
            std::printf(" round %d (load %s):\n", r + 1, load_average().c_str());
            ours.push_back(run_talvoro(self, set, base / "talvoro-home", count, idle, false));
            print_figures("Talvoro", ours.back());
            if (have_qbt) {
                theirs.push_back(run_qbt(set, base / "qbt", count, idle, false));
                print_figures("other", theirs.back());
            }
        }
        std::printf(" medians of %d round(s):\n", rounds);
        compare(medians(ours), medians(theirs));
    }
    std::printf("\nload at the end=%s\n", load_average().c_str());
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
