#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/json_format.h"

namespace talvoro {

class Config;

inline constexpr const char* DEFAULT_ENDPOINT = "https://talvoro.example/telemetry.php";
inline constexpr int USAGE_PING_TIMEOUT_MS = 6000;

// The detached ping thread, seen from outside: it can be watched but never joined, so it
// never holds the process at exit.
class UsagePingThread {
public:
    UsagePingThread();
    bool finished() const;
    // Waits until the ping has ended or the time is up; true when it has ended.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    friend UsagePingThread send_usage_ping_async(Config& config);
    struct State;
    std::shared_ptr<State> _state;
};

// Starts the ping on a background thread and returns at once. The configuration must outlive
// the process's use of it (start-up owns it for the whole run).
UsagePingThread send_usage_ping_async(Config& config);

// The ping itself; never fails.
void send_usage_ping(Config& config);

Json build_payload(Config& config);
std::string _get_device_id(Config& config);
Json _telemetry_cfg(Config& config);
std::string _today();

}  // namespace talvoro
