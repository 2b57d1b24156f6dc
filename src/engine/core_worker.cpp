/*
 * The worker child's side of the engine channel: it reads one message per line from standard input
 * and writes one JSON line per answer to a private copy of standard output. The first input line
 * carries the configuration; a readiness line goes back once the engine is built, and after that
 * requests are read in order. Each request is dispatched on the loop's own thread, except torrent
 * creation, which gets a detached thread and answers whenever it finishes. Answers can therefore
 * overtake one another, and the request id is what pairs them up. The process ends on a shutdown
 * request, on closed input or when an answer can't be written.
 */
#include "engine/core_worker.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "engine/torrent_core.h"
#include "engine/worker_protocol.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

namespace talvoro {

namespace {

namespace wp = worker_protocol;

// The data directory, wherever the program was started from.
std::filesystem::path worker_folder() {
    return data_dir();
}

// The original standard output carries only protocol lines; stray prints from libraries
// go to standard error instead.
int take_over_standard_output() {
#ifdef _WIN32
    // Binary mode keeps the C runtime from translating line ends or treating Ctrl-Z as end of
    // input.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // The copy must be taken before descriptor 1 is redirected; afterwards the original output is
    // reachable only through it. A negative result makes worker_main give up.
    int channel = _dup(1);
    _dup2(2, 1);
#else
    int channel = ::dup(1);
    ::dup2(2, 1);
#endif
    return channel;
}

// Answers go out from the request loop and from create threads alike.
bool write_line(int fd, const wp::Message& message) {
    // One lock for the whole line, partial writes included, so a progress report can't land in the
    // middle of another answer.
    static std::mutex writing;
    std::string line = wp::encode(message) + "\n";
    std::lock_guard guard(writing);
    size_t done = 0;
    // A write may accept only part of the line: if 4 of 10 bytes go out, the next round continues
    // at offset 4.
    while (done < line.size()) {
#ifdef _WIN32
        int written = _write(fd, line.data() + done, static_cast<unsigned>(line.size() - done));
#else
        ssize_t written = ::write(fd, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
#endif
        if (written <= 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

bool read_line(std::string& line) {
    if (!std::getline(std::cin, line))
        return false;
    // Input is not translated on Windows, so a line ending in CR LF still carries its CR here.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

void end_with_parent() {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone before the request took effect.
    if (::getppid() == 1)
        std::_Exit(0);
#endif
    // On Windows the proxy puts the child into a job object that ends with the parent.
}

[[noreturn]] void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    // The engine has no teardown of its own (its session ends with the process), and
    // running destructors here would only delay the end the proxy is waiting for.
    std::_Exit(status);
}

// Turns every outcome into an answer under the request's id, so an exception ends neither the
// request loop nor a create thread. An unknown command's text goes out unchanged, while other
// failures are worded by failure_text.
wp::Message answer_request(CoreInterface& core, Config& config, const wp::Message& request,
                           long long id, const std::string& cmd,
                           const HashProgress& progress = {}) {
    try {
        return wp::answer_ok(id, wp::dispatch(core, config, request, progress));
    } catch (const wp::UnknownCommand& failure) {
        return wp::answer_error(id, failure.what());
    } catch (const std::exception& failure) {
        return wp::answer_error(id, wp::failure_text(cmd, failure));
    } catch (...) {
        return wp::answer_error(id, "unknown failure");
    }
}

// Torrent creation hashes all the data, so it runs on a thread of its own while the
// request loop goes on answering; it reports progress under its request id and can be
// cancelled by that id.
class CreateJobs {
public:
    CreateJobs(int channel, CoreInterface& core, Config& config)
        : _channel(channel), _core(core), _config(config) {}

    void start(wp::Message request, long long id) {
        // Shared by the map and the thread, so the flag outlives its map entry for as long as the
        // hashing still reads it.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        {
            // Registered before the thread starts, so a cancel arriving as the very next request
            // already finds the id.
            std::lock_guard guard(_lock);
            _cancelled[id] = cancelled;
        }
        std::thread([this, request = std::move(request), id, cancelled] {
            Clock::time_point last_sent{};
            HashProgress progress = [&](int done, int total) {
                const auto now = Clock::now();
                // Reports are thinned to one per 100 ms: after one sent at 0 ms, a call at 40 ms
                // is dropped and one at 100 ms goes out. The final count is sent regardless of the
                // interval.
                if (done == total || now - last_sent >= kProgressInterval) {
                    last_sent = now;
                    write_line(_channel, wp::progress(id, done, total));
                }
                return !cancelled->load();
            };
            wp::Message answer =
                answer_request(_core, _config, request, id, "create_torrent", progress);
            {
                // Removed before the answer is written, so once the proxy has seen the answer, a
                // cancel for this id reports false.
                std::lock_guard guard(_lock);
                _cancelled.erase(id);
            }
            write_line(_channel, answer);
        }).detach();
    }

    // Whether a creation with that request id was still running.
    bool cancel(long long id) {
        std::lock_guard guard(_lock);
        auto it = _cancelled.find(id);
        if (it == _cancelled.end())
            return false;
        it->second->store(true);
        return true;
    }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kProgressInterval{100};

    const int _channel;
    CoreInterface& _core;
    Config& _config;
    std::mutex _lock;
    std::map<long long, std::shared_ptr<std::atomic<bool>>> _cancelled;
};

}  // namespace

void _log_worker(std::string_view message) {
    append_log_line(worker_folder() / "core_worker.log", message);
}

// True when the variable equals `kind` or is "both"; an empty value requests nothing.
bool engine_failure_requested(std::string_view kind) {
    std::string value = env_value("TALVORO_TEST_FAIL_ENGINE");
    return !value.empty() && (value == kind || value == "both");
}

// Returns only when the output channel can't be duplicated; every later exit goes through
// end_process, so the locals that detached create threads refer to are never destroyed under them.
int worker_main(const WorkerHooks& hooks) {
    end_with_parent();
    const int channel = take_over_standard_output();
    if (channel < 0)
        return 1;

    std::error_code ignored;
    std::filesystem::create_directories(worker_folder(), ignored);
    try {
        if (hooks.install_fault_handler)
            hooks.install_fault_handler(worker_folder() / "core_worker_crash.log");
    } catch (...) {
        log_caught("worker_main");
    }
    _log_worker("Worker starting");

    std::string line;
    // The configuration must come first. Input that closes before it ends the process with status
    // 1, while a line that isn't a JSON object falls back to the defaults.
    if (!read_line(line))
        end_process(1);
    std::optional<Json> tree = parse_json(line);
    if (!tree || !tree->is_object())
        tree = default_config();
    Config config(std::move(*tree));

    std::unique_ptr<CoreInterface> core;
    try {
        if (engine_failure_requested("worker"))
            throw EngineError(kEngineFailureText);
        core =
            hooks.make_engine ? hooks.make_engine(config) : std::make_unique<TorrentCore>(config);
        if (!core)
            throw EngineError("no engine");
    } catch (const std::exception& failure) {
        log_caught("worker_main");
        _log_worker(std::string("TorrentCore init failed: ") + failure.what());
        // The failure text travels in place of the readiness line, so the waiting parent gets a
        // reason and not just a closed pipe.
        write_line(channel, wp::readiness_failed(failure.what()));
        end_process(1);
    } catch (...) {
        log_caught("worker_main");
        _log_worker("TorrentCore init failed: unknown failure");
        write_line(channel, wp::readiness_failed("unknown failure"));
        end_process(1);
    }
    _log_worker("TorrentCore initialized");
    if (!write_line(channel, wp::readiness_ok()))
        end_process(1);

    CreateJobs creations(channel, *core, config);
    while (read_line(line)) {
        if (blank(line))
            continue;
        // An undecodable line gets no answer, since it has no id to answer under.
        std::optional<wp::Message> request = wp::decode(line);
        if (!request) {
            _log_worker("Skipped a message that is not a JSON object");
            continue;
        }
        // A missing or non-integer id is answered as 0.
        long long id = 0;
        if (auto it = request->find("id"); it != request->end() && it->is_number_integer())
            id = it->get<long long>();
        std::string cmd;
        if (auto it = request->find("cmd"); it != request->end() && it->is_string())
            cmd = it->get<std::string>();

        // The answer follows the engine's shutdown, and is a success even if that threw, because
        // the process ends either way.
        if (cmd == "shutdown") {
            try {
                core->shutdown();
            } catch (...) {
                log_caught("worker_main");
            }
            write_line(channel, wp::answer_ok(id, nullptr));
            end_process(0);
        }
        if (cmd == "create_torrent") {
            creations.start(std::move(*request), id);
            continue;
        }
        wp::Message answer;
        if (cmd == "cancel_create") {
            auto target = request->find("create_id");
            // The result is true only if the named creation was still running; a missing or
            // non-integer create_id gives false.
            answer = wp::answer_ok(id, target != request->end() && target->is_number_integer() &&
                                           creations.cancel(target->get<long long>()));
        } else {
            answer = answer_request(*core, config, *request, id, cmd);
        }
        if (!write_line(channel, answer))
            break;
    }
    // Standard input closed: the parent is gone or has let go of us.
    end_process(0);
}

}  // namespace talvoro
