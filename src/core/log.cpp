/*
 * Appends timestamped lines to log files and decides whether logging is on. A choice made through
 * set_logging wins over the environment variable, which is read again at each query until then.
 * append_log_line writes regardless of that switch; _log asks it first, and log_caught goes
 * through _log.
 */
#include "core/log.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#include "core/paths.h"
#include "core/text.h"

namespace talvoro {

namespace {
// -1 follows the environment.
std::atomic<int> g_logging_choice{-1};
}  // namespace

void set_logging(bool enabled) { g_logging_choice = enabled ? 1 : 0; }

bool logging_enabled() {
    if (const int choice = g_logging_choice.load(); choice >= 0)
        return choice == 1;
    const char* value = std::getenv("TALVORO_LOG");
    return value && std::string_view(value) == "1";
}

void append_log_line(const std::filesystem::path& file, std::string_view message) {
    static std::mutex write_lock;
    try {
        std::error_code ignored;
        std::filesystem::create_directories(file.parent_path(), ignored);
        const std::tm local = local_time(std::time(nullptr));
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        std::lock_guard guard(write_lock);
        // Declared after the guard, so the file is closed and its line flushed before another
        // thread gets the lock.
        std::ofstream out(file, std::ios::app | std::ios::binary);
        out << '[' << stamp << "] " << message << '\n';
    } catch (...) {
    }
}

void _log(std::string_view message) {
    if (!logging_enabled())
        return;
    append_log_line(log_path(), message);
}

void log_caught(std::string_view label) {
    std::string text = "unknown failure";
    try {
        // Rethrowing is how the current exception's type is recovered; with none being handled,
        // this would end the process.
        throw;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    _log(std::string(label) + " failed: " + text);
}

}  // namespace talvoro
