#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace talvoro {

class Config;
class CoreInterface;

// The command-line argument with which CoreProxy restarts the program as its worker child.
inline constexpr std::string_view kCoreWorkerArgument = "--core-worker";

struct WorkerHooks {
    // Installs the fatal-fault handler on the given file; the program's own handler lives
    // above the engine, so start-up hands it in.
    std::function<void(const std::filesystem::path&)> install_fault_handler;
    // Builds the engine on the received configuration; TorrentCore when not set.
    std::function<std::unique_ptr<CoreInterface>(Config&)> make_engine;
};

// The worker child: reads the configuration tree as the first line of standard input,
// builds the engine, answers with the readiness message and then serves one request per
// line until `shutdown` or until the parent goes away. A torrent creation runs on a thread
// of its own, sending progress lines, and `cancel_create` (field `create_id`) stops it. Never
// returns to the caller's start-up sequence; the result is the process exit status.
int worker_main(const WorkerHooks& hooks = {});

// Appends one line to core_worker.log in the data directory; never fails.
void _log_worker(std::string_view message);

// For tests only: TALVORO_TEST_FAIL_ENGINE set to "in_process", "worker" or "both" makes
// that kind of engine fail to build, so the start-up fall-backs can be exercised.
bool engine_failure_requested(std::string_view kind);
inline constexpr const char* kEngineFailureText =
    "engine construction failed on request (TALVORO_TEST_FAIL_ENGINE)";

}  // namespace talvoro
