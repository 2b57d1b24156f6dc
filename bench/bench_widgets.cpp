// The window's per-pass widgets on their own: the library rewrite and the speed panel feed
// (its graph scrolling a burst of traffic along) with 100, 1,000 and 10,000 torrents, and a
// burst of notifications past the history cap.
#include <QApplication>
#include <QTableView>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/config.h"
#include "i18n/i18n.h"
#include "support/test_core.h"
#include "ui/pages/library_page.h"
#include "ui/pages/notifications.h"
#include "ui/shell/speed_panel.h"

using namespace talvoro;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Odd indexes get 1.0 and even ones 0.5, so the list mixes two kinds of row in equal parts. The
// last argument is 2 to the power of 30, or 1073741824.
std::vector<TorrentStatus> make_torrents(int count) {
    std::vector<TorrentStatus> out;
    for (int i = 0; i < count; ++i) {
        TorrentStatus s =
            testing::make_status("torrent " + std::to_string(i), i % 2 ? 1.0 : 0.5, 1LL << 30);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string home = "/tmp/talvoro-bench-widgets-" + std::to_string(::getpid());
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Created only after QT_QPA_PLATFORM is settled, since Qt picks its platform plugin here. A
    // value set by the caller is kept; otherwise the run needs no display.
    QApplication app(argc, argv);
    Config config(default_config());
    // A fixed language keeps the texts, and with them the work of laying them out, the same on
    // every machine.
    config.set({"ui", "language"}, "en");
    const int passes = 20;

    for (int count : {100, 1000, 10000}) {
        const std::vector<TorrentStatus> statuses = make_torrents(count);
        LibraryPage page(config, Translator(config), "dark");
        page.resize(1000, 600);
        page.show();
        app.processEvents();
        // The first fill happens outside the clock, so the passes below measure rewriting a page
        // that already has its rows and not building it.
        page._update_library(statuses, true);
        app.processEvents();
        double library_ms = 0;
        for (int i = 0; i < passes; ++i) {
            const auto start = Clock::now();
            page._update_library(statuses, true);
            app.processEvents();  // includes the repaint of the visible rows
            library_ms += ms_since(start);
        }

        // Declared before the panel, which holds a pointer to it, so that it is destroyed after
        // the panel.
        testing::TestCore core;
        core.session_debug.dht_nodes = 120;
        SpeedPanel panel(config, Translator(config), &core, nullptr, 0);
        panel.resize(1000, 160);
        panel.show();
        double feed_ms = 0;
        for (int i = 0; i < passes; ++i) {
            double down = 0, up = 0;
            // The clock starts before the loop because adding up the rates of all torrents is part
            // of each pass, and it grows with the count while the feed itself takes two sums.
            const auto start = Clock::now();
            for (const TorrentStatus& s : statuses) {
                down += static_cast<double>(s.download_rate);
                up += static_cast<double>(s.upload_rate);
            }
            // One burst of traffic that then scrolls along the graph, as after peers left.
            panel.feed(down, i == 0 ? up + 100000.0 : up, i + 1);
            // Handling the events inside the timed stretch includes the repaint that the feed has
            // asked for.
            app.processEvents();
            feed_ms += ms_since(start);
        }
        std::printf(
            "%6d torrents: library rewrite %.3f ms/pass (%d rows), speed panel %.3f ms/pass\n",
            count, library_ms / passes, page.model()->rowCount(), feed_ms / passes);
    }

    Notifications notes(Translator(config), nullptr);
    // The check answers yes without asking the desktop, so the result does not depend on a tray
    // being present.
    notes.set_tray_usable_check([] { return true; });
    notes._build_notifications_tab("dark");
    // The clock starts after the tab is built, so only the recording counts. The total over 1000
    // notifications is divided by 1000: 250 ms in all would print as 0.250 ms each.
    const auto start = Clock::now();
    for (int i = 0; i < 1000; ++i)
        notes._record_notification("Download Complete", QString("torrent %1").arg(i));
    std::printf("1000 notifications (history capped at %zu): %.3f ms each\n",
                notes.history().size(), ms_since(start) / 1000);

    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return 0;
}
