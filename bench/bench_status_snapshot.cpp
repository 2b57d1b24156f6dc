// One status snapshot of a session with many small paused torrents (no peers, no network).
// Prints the figures; never fails a build.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config.h"
#include "engine/torrent_core.h"

using namespace talvoro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Creates the payloads and torrents, adds and pauses them, then times snapshots alone. Preparation
// times are printed separately and do not enter the average.
static void run(int count, const fs::path& root) {
    const fs::path src = root / ("src" + std::to_string(count));
    const fs::path torrents = root / ("torrents" + std::to_string(count));
    const fs::path empty = root / ("empty" + std::to_string(count));
    fs::create_directories(src);
    fs::create_directories(torrents);
    fs::create_directories(empty);

    Json tree = default_config();
    tree["listen_interfaces"] = "127.0.0.1:0,[::1]:0";
    for (const char* key : {"dht", "lsd", "upnp", "natpmp"})
        tree[key] = false;
    // The torrents are added with an empty folder as save path, apart from src where their
    // payloads lie, so the session has no data to seed.
    tree["save_path"] = empty.string();
    Config config(std::move(tree));
    TorrentCore core(config);

    auto start = Clock::now();
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        const fs::path data = src / ("t" + std::to_string(i) + ".bin");
        // The temporary stream is closed at the end of this statement, so the payload is on disk
        // before create_torrent reads it.
        std::ofstream(data) << "payload " << i;
        const fs::path out = torrents / ("t" + std::to_string(i) + ".torrent");
        core.create_torrent(data.string(), out.string());
        files.push_back(out.string());
    }
    const double create_ms = ms_since(start);

    start = Clock::now();
    // The hash returned by the add goes straight into the pause, so torrents are paused one by one
    // and not after the whole batch.
    for (const std::string& file : files)
        core.pause_torrent(core.add_torrent_file(file));
    const double add_ms = ms_since(start);

    core.get_status_snapshot();  // let every check finish being queued
    constexpr int rounds = 10;
    double total = 0;
    double worst = 0;
    std::size_t rows = 0;
    for (int r = 0; r < rounds; ++r) {
        start = Clock::now();
        // Only the row count is kept. It is printed beside the requested count, so a torrent that
        // failed to appear can be noticed.
        rows = core.get_status_snapshot().size();
        const double ms = ms_since(start);
        total += ms;
        // The maximum is kept beside the sum because an average hides a single slow call: nine
        // rounds of 10 ms and one of 60 ms average 15 ms.
        worst = std::max(worst, ms);
    }
    std::printf(
        "torrents=%d rows=%zu snapshot_avg_ms=%.1f snapshot_max_ms=%.1f "
        "(create %.0f ms, add+pause %.0f ms)\n",
        count, rows, total / rounds, worst, create_ms, add_ms);
}

int main(int argc, char** argv) {
    char pattern[] = "/tmp/talvoro-bench-XXXXXX";
    const char* root = ::mkdtemp(pattern);
    if (!root)
        return 1;
    ::setenv("HOME", root, 1);
    std::vector<int> counts{1000, 10000};
    if (argc > 1) {
        // Counts from the command line replace the defaults and are not added to them.
        counts.clear();
        for (int i = 1; i < argc; ++i)
            counts.push_back(std::atoi(argv[i]));
    }
    for (int count : counts)
        run(count, root);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
