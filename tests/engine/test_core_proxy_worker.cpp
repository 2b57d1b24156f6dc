// A worker child for the proxy tests: the real worker loop around the real TorrentCore,
// with a slow resume-data save (TEST_SAVE_DELAY_MS) so a test can catch the worker busy,
// slow torrent creation (TEST_CREATE_SECONDS),
// without the change query and the bulk restore (TEST_NO_CHANGES),
// or a broken readiness message (TEST_WORKER_MODE) for the start-up failures. Started as
// "--parent <worker program>" it is instead a parent that starts a worker and waits.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/config.h"
#include "engine/core_proxy.h"
#include "engine/core_worker.h"
#include "engine/torrent_core.h"
#include "engine/worker_protocol.h"

using namespace talvoro;

namespace {

// Stands in for the engine inside the worker: worker_main gets it from the make_engine hook and
// its calls are passed to a TorrentCore of its own. Only torrent creation with progress, the
// resume save, the shutdown, the change query and the two bulk restore calls add behaviour. They
// read their variables at each call, from the environment the process was started with. A new
// engine method needs a forwarding override here, or calls to it will not reach the inner engine.
class SlowSaveCore : public CoreInterface {
public:
    explicit SlowSaveCore(Config& config) : _inner(config) {}

    void set_global_limits(int dl, int ul) override { _inner.set_global_limits(dl, ul); }
    void restore_global_limits() override { _inner.restore_global_limits(); }
    void apply_updated_settings() override { _inner.apply_updated_settings(); }
    std::string add_torrent_file(const std::string& p, const std::string& s, bool seed) override {
        return _inner.add_torrent_file(p, s, seed);
    }
    std::string add_torrent_file_paused(const std::string& p, const std::string& s) override {
        return _inner.add_torrent_file_paused(p, s);
    }
    std::string add_magnet(const std::string& m, const std::string& s) override {
        return _inner.add_magnet(m, s);
    }
    std::optional<TorrentSummary> inspect_torrent_file(const std::string& p) override {
        return _inner.inspect_torrent_file(p);
    }
    std::string create_torrent(const std::string& s, const std::string& o,
                               const std::vector<std::string>& t) override {
        return _inner.create_torrent(s, o, t);
    }
    // TEST_CREATE_SECONDS: hashing is spread over about that many seconds.
    std::string create_torrent_with_progress(const std::string& s, const std::string& o,
                                             const std::vector<std::string>& t,
                                             const HashProgress& progress) override {
        const char* seconds = std::getenv("TEST_CREATE_SECONDS");
        // The caller's callback is wrapped rather than replaced, so slowed creation still reports
        // each step.
        return _inner.create_torrent_with_progress(s, o, t, [&](int done, int total) {
            // A report with nothing done yet costs no time, and the test on total keeps the
            // division below from dividing by zero. The pause is the same at each step: 3 seconds
            // over 300 steps gives 3000 / 300 = 10 ms.
            if (seconds && done > 0 && total > 0)
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::atoi(seconds) * 1000 / total));
            // Without a callback the answer is true, so hashing goes on. Otherwise the caller's
            // own answer is handed back, after the pause.
            return !progress || progress(done, total);
        });
    }
    void remove_torrent(const std::string& h, bool d) override { _inner.remove_torrent(h, d); }
    void pause_torrent(const std::string& h) override { _inner.pause_torrent(h); }
    void resume_torrent(const std::string& h) override { _inner.resume_torrent(h); }
    void stop_torrent(const std::string& h) override { _inner.stop_torrent(h); }
    void set_torrent_limits(const std::string& h, int d, int u) override {
        _inner.set_torrent_limits(h, d, u);
    }
    void set_sequential(const std::string& h, bool e) override { _inner.set_sequential(h, e); }
    void set_file_priorities(const std::string& h, const std::vector<int>& p) override {
        _inner.set_file_priorities(h, p);
    }
    std::vector<FileEntry> get_files(const std::string& h) override { return _inner.get_files(h); }
    std::vector<TorrentStatus> get_status_snapshot() override {
        return _inner.get_status_snapshot();
    }
    std::vector<TorrentDebugInfo> get_debug_snapshot() override {
        return _inner.get_debug_snapshot();
    }
    SessionDebugInfo get_session_debug() override { return _inner.get_session_debug(); }
    void force_announce_all() override { _inner.force_announce_all(); }
    std::vector<TrackerRow> get_trackers(const std::string& h) override {
        return _inner.get_trackers(h);
    }
    std::string make_magnet(const std::string& h) override { return _inner.make_magnet(h); }
    void save_resume_data_all() override {
        _inner.save_resume_data_all();
        // The delay follows the real call, so the save has already been asked for while the caller
        // is still kept waiting.
        delay();
    }
    void shutdown() override {
        _inner.shutdown();
        // Uses the same delay as the save, so one variable stretches both. The inner engine is
        // already shut down while this waits.
        delay();
    }
    std::vector<PeerRow> get_peers(const std::string& h, int l) override {
        return _inner.get_peers(h, l);
    }
    std::vector<PieceRow> get_pieces(const std::string& h, int l) override {
        return _inner.get_pieces(h, l);
    }
    // TEST_NO_CHANGES: answers as a worker from before the command existed.
    StatusChanges get_status_changes(long long since) override {
        // Only the presence of the variable counts, so a value of "0" switches this on as well.
        if (std::getenv("TEST_NO_CHANGES"))
            throw worker_protocol::UnknownCommand("get_status_changes");
        return _inner.get_status_changes(since);
    }
    // TEST_NO_CHANGES also leaves the bulk restore out.
    void restore_torrents(std::vector<RestoreRequest> requests) override {
        // Thrown before the inner engine sees any request, so no torrent is half restored and the
        // caller is free to add them another way. The "old worker" row of the bulk restore test
        // expects the same results as with the command.
        if (std::getenv("TEST_NO_CHANGES"))
            throw worker_protocol::UnknownCommand("restore_torrents");
        _inner.restore_torrents(std::move(requests));
    }
    std::vector<RestoreResult> take_restore_results() override {
        // Refused together with restore_torrents, so the worker does not seem to know one half of
        // the pair.
        if (std::getenv("TEST_NO_CHANGES"))
            throw worker_protocol::UnknownCommand("take_restore_results");
        return _inner.take_restore_results();
    }
    void force_recheck(const std::string& h) override { _inner.force_recheck(h); }
    void move_storage(const std::string& h, const std::string& f) override {
        _inner.move_storage(h, f);
    }
    std::optional<TorrentDetails> get_torrent_details(const std::string& h) override {
        return _inner.get_torrent_details(h);
    }
    std::vector<FileState> get_file_states(const std::string& h) override {
        return _inner.get_file_states(h);
    }
    PieceMap get_piece_map(const std::string& h) override { return _inner.get_piece_map(h); }
    void set_trackers(const std::string& h, const std::vector<TrackerRow>& t) override {
        _inner.set_trackers(h, t);
    }
    void force_reannounce(const std::string& h) override { _inner.force_reannounce(h); }
    void replace_torrent_limits(const std::string& h, int d, int u) override {
        _inner.replace_torrent_limits(h, d, u);
    }

private:
    static void delay() {
        // Without the variable the delay is 2500 ms. A value of "0", or text that is not a number,
        // makes atoi return 0 and so gives no delay.
        const char* ms = std::getenv("TEST_SAVE_DELAY_MS");
        std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::atoi(ms) : 2500));
    }
    // Held by value, so the real engine lives exactly as long as this wrapper.
    TorrentCore _inner;
};

}  // namespace

// The arguments choose the role: a parent with its own proxy, or a worker. A worker with
// TEST_WORKER_MODE set only acts out a bad start and never builds an engine.
int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--parent") {
        Json tree = default_config();
        // Port 0 lets the system pick a free port, so this parent can run beside other sessions.
        tree["listen_interfaces"] = "127.0.0.1:0";
        for (const char* key : {"dht", "lsd", "upnp", "natpmp"})
            tree[key] = false;
        Config config(tree);
        CoreProxy proxy(config, argv[2]);
        // endl flushes, which matters when the output is a pipe: the process sleeps next, and a
        // buffered pid would not reach the reader until it ended.
        std::cout << proxy.child_pid() << std::endl;
        // The proxy is a local object and would be destroyed on return, so the sleep is what keeps
        // the worker in use. It also bounds how long a forgotten parent stays around.
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    // The count is tested first because argv[1] is null when there are no arguments.
    if (argc < 2 || std::string(argv[1]) != kCoreWorkerArgument)
        return 2;
    // getenv returns null for an unset variable, and a std::string must not be built from null,
    // hence the test first. Unset and empty both lead to the normal worker.
    const std::string mode = std::getenv("TEST_WORKER_MODE") ? std::getenv("TEST_WORKER_MODE") : "";
    if (!mode.empty()) {
        std::string config_line;
        // The first input line is taken before anything is answered, so the bad message comes as a
        // reply to it.
        std::getline(std::cin, config_line);
        // A well-formed success whose only oddity is the id: 7, where the failure below carries 0.
        if (mode == "wrong_id")
            std::cout << R"({"id": 7, "ok": true, "result": "ready"})" << std::endl;
        // The id fits but there is no error text, so the reader has to manage without one.
        if (mode == "fails_without_text")
            std::cout << R"({"id": 0, "ok": false})" << std::endl;
        if (mode == "not_json")
            std::cout << "ready" << std::endl;
        // Staying alive keeps the output open, so the other side has to judge the message itself
        // and not the end of the process. A mode that matches none of the above prints nothing and
        // acts as a silent worker.
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return 0;
    }
    WorkerHooks hooks;
    // The hook is the only thing changed here, so commands run through the same worker_main loop
    // with the wrapper as their engine.
    hooks.make_engine = [](Config& config) { return std::make_unique<SlowSaveCore>(config); };
    return worker_main(hooks);
}
