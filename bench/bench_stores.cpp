// Figures for the local stores: whole-file session saves and per-operation database cost
// (each operation opens its own connection and transaction).
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/scheduler.h"
#include "core/session_store.h"
#include "core/storage.h"

using namespace talvoro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the mean time of one call in microseconds: 50 calls taking 5 ms together give 100. The
// body receives the index, so it can use a different key each time. calls must be above zero
// because it is the divisor.
template <class F>
double micros_per_call(int calls, F&& body) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
        body(i);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

// Pads the number to 40 hexadecimal digits, the length of a SHA-1 hash in text form, and the
// buffer has one more byte for the terminator. For 255 the result is 38 zeros followed by "ff".
std::string hash_of(int i) {
    char text[41];
    std::snprintf(text, sizeof text, "%040x", i);
    return text;
}

}  // namespace

int main() {
    // The process number in the name keeps two runs at the same time out of each other's files.
    const fs::path dir =
        fs::temp_directory_path() / ("talvoro_bench_stores_" + std::to_string(getpid()));
    fs::create_directories(dir);

    SessionStore store(dir / "session.json", dir / "torrents");
    for (int count : {10, 100, 1000}) {
        Json entries = Json::object();
        for (int i = 0; i < count; ++i)
            entries[hash_of(i)] = {
                {"save_path", "/home/user/Загрузки"},
                {"paused", false},
                {"stopped", false},
                {"uploaded_total", 123456789},
                {"type", "torrent"},
                {"path", (dir / "torrents" / (hash_of(i) + ".torrent")).string()}};
        // The largest session gets fewer repetitions, which keeps the run short; the result is per
        // call, so the rows stay comparable.
        const int calls = count >= 1000 ? 20 : 50;
        double save = micros_per_call(calls, [&](int) { store.save(entries); });
        // Loading comes after saving, so it reads the file with the current number of entries.
        double load = micros_per_call(calls, [&](int) { (void)store.load(); });
        std::printf("session %5d entries: save %9.1f us, load %9.1f us, file %zu bytes\n", count,
                    save, load, static_cast<size_t>(fs::file_size(store.path())));
    }

    Storage storage(dir / "app.db");
    Json results = Json::array();
    for (int i = 0; i < 50; ++i)
        results.push_back({{"title", "Результат " + std::to_string(i)},
                           {"size", "1.2 GB"},
                           {"seeders", i},
                           {"leechers", 1},
                           {"magnet", "magnet:?xt=urn:btih:" + hash_of(i)}});
    const int ops = 200;
    // The 200 calls cycle through 20 queries, so each is stored ten times. The lookup below uses
    // the same 20 keys and therefore asks for searches that were stored just before.
    std::printf("storage cache_search (50 hits): %8.1f us/op\n", micros_per_call(ops, [&](int i) {
                    storage.cache_search("p", std::to_string(i % 20), results);
                }));
    std::printf("storage get_cached_search:      %8.1f us/op\n", micros_per_call(ops, [&](int i) {
                    (void)storage.get_cached_search("p", std::to_string(i % 20), 600);
                }));
    // Records 200 different hashes. This has to come before the next two measurements, which touch
    // and look up the same hashes.
    std::printf("storage record_torrent:         %8.1f us/op\n", micros_per_call(ops, [&](int i) {
                    storage.record_torrent(hash_of(i), "name", "/data");
                }));
    std::printf("storage touch_torrent:          %8.1f us/op\n",
                micros_per_call(ops, [&](int i) { storage.touch_torrent(hash_of(i)); }));
    std::printf("storage get_torrent_path:       %8.1f us/op\n",
                micros_per_call(ops, [&](int i) { (void)storage.get_torrent_path(hash_of(i)); }));

    Config config(Json{
        {"scheduler",
         {{"enabled", true},
          {"quiet_hours",
           Json::array({{{"from", "22:00"}, {"to", "06:00"}, {"dl_kb", 100}, {"ul_kb", 30}},
                        {{"from", "00:00"}, {"to", "07:00"}, {"dl_kb", 100}, {"ul_kb", 30}}})}}}});
    // The clock is a fixed 12:00, so the result does not depend on when the benchmark runs. Noon
    // lies outside both windows, 22:00 to 06:00 across midnight and 00:00 to 07:00, so neither one
    // can match early.
    Scheduler scheduler(config, [] { return TimeOfDay{12, 0}; });
    std::printf("scheduler get_limits_now (2 windows, none open): %6.2f us/op\n",
                micros_per_call(100000, [&](int) { (void)scheduler.get_limits_now(); }));

    fs::remove_all(dir);
    return 0;
}
