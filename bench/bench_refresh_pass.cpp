// One refresh pass of the main window over a scripted engine with 100, 1,000 and 10,000
// torrents: a pass with nothing changed, a pass with 100 torrents changed, a pass in which
// every torrent's rate changed, the pass that moves a row because the user paused it, and
// the pieces of a full pass on their own.
#include <QApplication>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "client/torrent_table_logic.h"
#include "core/config.h"
#include "support/test_core.h"
#include "support/window_answers.h"
#include "ui/details/details_panel.h"
#include "ui/main_window.h"
#include "ui/table/active_table_view.h"

using namespace talvoro;
using Clock = std::chrono::steady_clock;

namespace {

// Every tenth torrent finished; with `quiet` nothing moves, as in an idle session.
std::vector<TorrentStatus> make_torrents(int count, bool quiet = false) {
    std::vector<TorrentStatus> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        TorrentStatus s =
            testing::make_status("torrent " + std::to_string(i), (i % 10) / 10.0 + 0.05, 1LL << 30);
        s.info_hash = testing::hash_for("t" + std::to_string(i));
        if (!quiet) {
            s.download_rate = (i % 3) * 1000;
            s.upload_rate = (i % 5) * 500;
            s.num_peers = i % 7;
            s.num_seeds = i % 4;
        }
        s.eta_seconds = 100 + i;
        if (i % 10 == 9) {
            s.progress = 1.0;
            s.is_seed = true;
        }
        out.push_back(std::move(s));
    }
    return out;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct WindowBench {
    testing::TestCore* core = nullptr;
    std::unique_ptr<MainWindow> window;
    QTableView* table = nullptr;
    DetailsPanel* details = nullptr;
    double now = 0.0;
    long long sequence = 1000;

    WindowBench(Config& config, int count) {
        auto engine = std::make_unique<testing::TestCore>();
        core = engine.get();
        core->statuses = make_torrents(count, true);
        testing::Answers answers;
        MainWindowOptions options;
        options.timers = false;
        options.outlets = std::make_unique<testing::AnsweringOutlets>(answers);
        window = std::make_unique<MainWindow>(config, std::move(engine), std::string(),
                                              std::move(options));
        window->show();
        QApplication::processEvents();
        now = window->client().now();
        window->client().set_clock([this] { return now; });
        table = window->findChild<ActiveTableView*>("active_table");
        details = window->findChild<DetailsPanel*>();
        // Torrents join the table a share per pass: the figures start once all are rows.
        while (table->model()->rowCount() < count) {
            now += 1.0;
            window->refresh();
        }
    }
    // One pass in which the engine reports `changed` (indices into its statuses); the time
    // of the pass and of painting what it changed.
    std::pair<double, double> pass(const std::vector<size_t>& changed) {
        now += 1.0;
        StatusChanges answer;
        answer.sequence = ++sequence;
        for (size_t i : changed)
            answer.changed.push_back(core->statuses[i]);
        core->next_changes = std::move(answer);
        core->calls.clear();
        auto start = Clock::now();
        window->refresh();
        const double pass_ms = ms_since(start);
        start = Clock::now();
        QApplication::processEvents();  // the repaint the changed rows asked for
        return {pass_ms, ms_since(start)};
    }
};

void bench_window(Config& config, int count, bool panel_open) {
    WindowBench b(config, count);
    if (panel_open) {  // one torrent chosen by the user: the details panel shows it
        b.table->selectRow(0);
        emit b.table->clicked(b.table->model()->index(0, 0));
        b.details->clock = [&b] { return b.now; };
    }
    const int rounds = count >= 10000 ? 10 : 30;
    double idle = 0, idle_paint = 0, busy = 0, busy_paint = 0, panel = 0;
    for (int r = 0; r < rounds; ++r) {
        auto [pass_ms, paint_ms] = b.pass({});
        idle += pass_ms;
        idle_paint += paint_ms;
        auto start = Clock::now();
        b.details->refresh_now();  // its own one-second timer, off the pass
        panel += ms_since(start);
    }
    const size_t changing = std::min<size_t>(100, b.core->statuses.size());
    for (int r = 0; r < rounds; ++r) {
        std::vector<size_t> changed;
        for (size_t k = 0; k < changing; ++k) {
            // The same torrents every pass, as transfers keep changing the busy ones.
            const size_t i = (k * 97) % b.core->statuses.size();
            TorrentStatus& s = b.core->statuses[i];
            s.upload_rate = 1000 + (s.upload_rate + 1000) % 5000;
            s.total_uploaded += s.upload_rate;
            s.num_peers = (s.num_peers + 1) % 5;
            changed.push_back(i);
        }
        auto [pass_ms, paint_ms] = b.pass(changed);
        busy += pass_ms;
        busy_paint += paint_ms;
    }
    // After many peers left at once: every torrent's rate fades, a change each pass.
    double fading_ms = 0, fading_paint = 0;
    const int fading_rounds = std::max(3, rounds / 3);
    for (int r = 0; r < fading_rounds; ++r) {
        std::vector<size_t> changed;
        for (size_t i = 0; i < b.core->statuses.size(); ++i) {
            TorrentStatus& s = b.core->statuses[i];
            s.upload_rate = 40 - r;
            changed.push_back(i);
        }
        auto [pass_ms, paint_ms] = b.pass(changed);
        fading_ms += pass_ms;
        fading_paint += paint_ms;
    }
    std::vector<size_t> faded;
    for (size_t i = 0; i < b.core->statuses.size(); ++i) {
        b.core->statuses[i].upload_rate = 0;
        faded.push_back(i);
    }
    b.pass(faded);
    double moved_ms = 0;
    const std::string moved = b.core->statuses[0].info_hash;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0)
            b.window->client().choices().pause(moved);
        else
            b.window->client().choices().release(moved);
        moved_ms += b.pass({}).first;
    }
    std::printf(
        "%6d torrents, details panel %s: nothing changed %7.3f ms (+%6.2f ms paint)   100 "
        "changed %7.3f ms (+%6.2f ms paint)   every rate changed %7.2f ms (+%6.2f ms paint)   "
        "one row moved %7.2f ms   panel refresh %6.3f ms\n",
        count, panel_open ? "open  " : "hidden", idle / rounds, idle_paint / rounds, busy / rounds,
        busy_paint / rounds, fading_ms / fading_rounds, fading_paint / fading_rounds,
        moved_ms / rounds, panel / rounds);
    if (panel_open)
        std::printf("        the panel asked the engine %d times in %d seconds\n",
                    b.details->refresher().engine_calls(), rounds);
}

void bench_logic(int count) {
    TorrentTableMemory memory;
    TableHooks hooks;
    std::vector<RowData> rows;
    auto statuses = make_torrents(count);
    double now = 1000.0;
    update_table(memory, sort_statuses(statuses, memory, hooks), now, hooks, rows);
    const int rounds = 20;
    double sort_ms = 0, queue_ms = 0, table_ms = 0;
    for (int r = 0; r < rounds; ++r) {
        now += 1.0;
        auto start = Clock::now();
        auto sorted = sort_statuses(statuses, memory, hooks);
        sort_ms += ms_since(start);
        start = Clock::now();
        plan_download_queue(sorted, 3, memory, now);
        queue_ms += ms_since(start);
        sorted = sort_statuses(statuses, memory, hooks);
        start = Clock::now();
        update_table(memory, sorted, now, hooks, rows);
        table_ms += ms_since(start);
    }
    std::printf("%6d torrents: sort %6.2f ms   queue %6.2f ms   table memory update %6.2f ms\n",
                count, sort_ms / rounds, queue_ms / rounds, table_ms / rounds);
}

}  // namespace

int main(int argc, char** argv) {
    // A home of its own, so the window's stores never touch real data.
    char home_template[] = "/tmp/talvoro-bench-XXXXXX";
    const char* home = mkdtemp(home_template);
    if (!home)
        return 1;
    setenv("HOME", home, 1);
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);

    Json tree = default_config();
    tree["ui"]["language"] = "en";
    tree["save_path"] = std::string(home) + "/Downloads";
    Config config(tree);

    std::printf("Pieces of one pass (plain logic, no widgets):\n");
    for (int count : {100, 1000, 10000})
        bench_logic(count);
    std::printf(
        "Whole refresh pass of the window (tick, engine changes, sort, queue, table, library, "
        "speed panel), then the repaint it asked for:\n");
    for (int count : {100, 1000, 10000}) {
        bench_window(config, count, false);
        bench_window(config, count, true);
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
