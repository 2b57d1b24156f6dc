// Figures for the worker engine: start-up to readiness, the round trip of the status call
// that the window makes every second, and the cost of the status records on the channel.
// Usage: bench_core_proxy [path of the talvoro executable]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/process_path.h"
#include "engine/core_proxy.h"
#include "engine/worker_protocol.h"

using namespace talvoro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Port 0 in the listen address lets the system pick a free port, so a run doesn't collide with a
// client already listening on this machine.
Json loopback_tree(const fs::path& dir) {
    Json tree = default_config();
    tree["save_path"] = dir.string();
    tree["listen_interfaces"] = "127.0.0.1:0";
    for (const char* key : {"dht", "lsd", "upnp", "natpmp"})
        tree[key] = false;
    return tree;
}

// Returns the mean over all calls, so one slow call is spread out rather than shown; `calls` must
// be above zero because it is the divisor.
double status_round_trip_ms(CoreProxy& proxy, int calls) {
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
        proxy.get_status_snapshot();
    return ms_since(start) / calls;
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument the program is looked for one folder above the bench's own:
    // /b/bench/bench_core_proxy gives /b/talvoro.
    const std::string program =
        argc > 1 ? argv[1]
                 : (fs::path(running_executable_path()).parent_path().parent_path() / "talvoro")
                       .string();
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/talvoro-bench-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    ::setenv("HOME", (root / "home").c_str(), 1);
    fs::create_directories(root / "home");
    fs::current_path(root);
    Config config(loopback_tree(root / "downloads"));

    std::vector<double> ready;
    // Readiness is taken as the moment the constructor returns. The shutdown comes after the time
    // is stored, so it doesn't count, and each round begins with a new proxy.
    for (int i = 0; i < 5; ++i) {
        auto start = Clock::now();
        CoreProxy proxy(config, program);
        ready.push_back(ms_since(start));
        proxy.shutdown();
    }
    std::sort(ready.begin(), ready.end());
    // With five sorted values, index 2 is the median and 0 and 4 are the extremes; these indices
    // must change together with the loop count above.
    std::printf("start to readiness: median %.1f ms (min %.1f, max %.1f)\n", ready[2], ready[0],
                ready[4]);

    CoreProxy proxy(config, program);
    std::printf("status round trip, 0 torrents: %.3f ms per call\n",
                status_round_trip_ms(proxy, 2000));

    const int torrents = 200;
    for (int i = 0; i < torrents; ++i) {
        const fs::path dir = root / "downloads" / ("t" + std::to_string(i));
        fs::create_directories(dir);
        // The fill letter repeats after 26 torrents, so 0 and 26 are both filled with 'a'; the
        // number at the end keeps their contents, and so their hashes, different. The temporary
        // stream closes at the end of this statement, so the file is complete before the torrent
        // is made from it.
        std::ofstream(dir / "f.bin") << std::string(16384, static_cast<char>('a' + i % 26)) << i;
        const std::string file = (root / ("t" + std::to_string(i) + ".torrent")).string();
        proxy.create_torrent((dir / "f.bin").string(), file);
        proxy.add_torrent_file(file, dir.string(), true);
    }
    std::printf("status round trip, %d torrents: %.3f ms per call\n", torrents,
                status_round_trip_ms(proxy, 200));

    auto start = Clock::now();
    proxy.save_resume_data_all();
    std::printf("save_resume_data_all, %d torrents: %.1f ms\n", torrents, ms_since(start));
    start = Clock::now();
    proxy.shutdown();
    std::printf("shutdown: %.1f ms\n", ms_since(start));

    // From here no worker is involved: the records are encoded and decoded in this process, which
    // shows the channel's format cost on its own.
    std::vector<TorrentStatus> statuses(1000);
    for (size_t i = 0; i < statuses.size(); ++i) {
        statuses[i].info_hash = std::string(40, 'a');
        statuses[i].name = "Some.Torrent.Name." + std::to_string(i);
        statuses[i].state = "downloading";
    }
    start = Clock::now();
    const int rounds = 50;
    size_t bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        // The message list is rebuilt every round, so the figure includes turning each status into
        // a message as well as the text encoding.
        worker_protocol::Message list = worker_protocol::Message::array();
        for (const auto& s : statuses)
            list.push_back(worker_protocol::status_to_message(s));
        const std::string line = worker_protocol::encode(worker_protocol::answer_ok(1, list));
        bytes = line.size();
        auto back =
            worker_protocol::statuses_from_result((*worker_protocol::decode(line))["result"]);
        // A lost record ends the run with exit code 1, so no time is printed for incomplete work.
        if (back.size() != statuses.size())
            return 1;
    }
    std::printf("1000 status records encoded and decoded: %.2f ms per snapshot (%zu bytes)\n",
                ms_since(start) / rounds, bytes);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
