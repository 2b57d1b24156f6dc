// One refresh pass of the main window over a scripted engine with 100, 1,000 and 10,000
// torrents: the steady pass (order unchanged, rows rewritten in place), the pass that
// rebuilds the table because the order changed, and the pieces of a pass on their own.
#include <QApplication>
#include <QTableView>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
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

std::vector<TorrentStatus> make_torrents(int count) {
    std::vector<TorrentStatus> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        TorrentStatus s =
            testing::make_status("torrent " + std::to_string(i), (i % 10) / 10.0 + 0.05, 1LL << 30);
        s.info_hash = testing::hash_for("t" + std::to_string(i));
        s.download_rate = (i % 3) * 1000;
        s.upload_rate = (i % 5) * 500;
        s.num_peers = i % 7;
        s.num_seeds = i % 4;
        s.eta_seconds = 100 + i;
        if (i % 10 == 9) {  // every tenth one finished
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

void bench_window(Config& config, int count, bool panel_open) {
    auto engine = std::make_unique<testing::TestCore>();
    testing::TestCore* core = engine.get();
    core->statuses = make_torrents(count);
    testing::Answers answers;
    MainWindowOptions options;
    options.timers = false;
    options.outlets = std::make_unique<testing::AnsweringOutlets>(answers);
    MainWindow window(config, std::move(engine), std::string(), std::move(options));
    window.show();
    QApplication::processEvents();
    double now = window.client().now();
    window.client().set_clock([&now] { return now; });
    QTableView* table = window.findChild<ActiveTableView*>("active_table");
    DetailsPanel* details = window.findChild<DetailsPanel*>();

    window.refresh();  // first pass builds the rows
    if (panel_open) {  // one torrent chosen by the user: the details panel shows it
        table->selectRow(0);
        emit table->clicked(table->model()->index(0, 0));
        details->clock = [&now] { return now; };
    }
    const int rounds = count >= 10000 ? 10 : 30;
    double steady = 0.0;
    double paint = 0.0;
    double panel = 0.0;
    for (int r = 0; r < rounds; ++r) {
        now += 1.0;
        for (auto& s : core->statuses)
            s.total_uploaded += s.upload_rate;
        core->calls.clear();
        auto start = Clock::now();
        window.refresh();
        steady += ms_since(start);
        start = Clock::now();
        table->viewport()->repaint();
        paint += ms_since(start);
        start = Clock::now();
        details->refresh_now();  // its own one-second timer, off the pass
        panel += ms_since(start);
    }
    double rebuild = 0.0;
    const std::string moved = core->statuses[0].info_hash;
    for (int r = 0; r < rounds; ++r) {
        now += 1.0;
        if (r % 2 == 0)
            window.client().choices().pause(moved);
        else
            window.client().choices().release(moved);
        core->calls.clear();
        auto start = Clock::now();
        window.refresh();
        rebuild += ms_since(start);
    }
    std::printf(
        "%6d torrents, details panel %s: pass %8.2f ms   rebuild pass %8.2f ms   paint of visible "
        "rows %6.2f ms   panel refresh %6.3f ms\n",
        count, panel_open ? "open  " : "hidden", steady / rounds, rebuild / rounds, paint / rounds,
        panel / rounds);
    if (panel_open)
        std::printf("        the panel asked the engine %d times in %d seconds\n",
                    details->refresher().engine_calls(), rounds);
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
        plan_download_queue(sorted, 3, memory);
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
        "Whole refresh pass of the window (tick, snapshot, sorts, queue, table, library, "
        "speed panel):\n");
    for (int count : {100, 1000, 10000}) {
        bench_window(config, count, false);
        bench_window(config, count, true);
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 0;
}
