#pragma once

// The data directory belongs to one running instance: an exclusive lock on a file in it,
// held for the life of the process (flock on POSIX systems, LockFileEx on Windows). The
// lock is released by the system when the process ends, however it ends.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace talvoro {

class InstanceLock {
public:
    enum class Outcome {
        locked,      // this process holds the lock now
        held,        // another process holds it
        unavailable  // the file cannot be opened or locked at all (read-only folder, say)
    };

    // Tries once, without waiting. `lock` is set only when the outcome is `locked`; `error`
    // gets the system's reason for `unavailable`.
    static Outcome try_lock(const std::filesystem::path& file, std::unique_ptr<InstanceLock>& lock,
                            std::string* error = nullptr);

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

private:
    explicit InstanceLock(std::intptr_t handle) : _handle(handle) {}
    std::intptr_t _handle;
};

// The folder for this user's instance socket, closed to every other account: the session's
// XDG_RUNTIME_DIR when it is ours and private, else `fallback` (made with mode 0700).
// Empty on systems whose local servers are not files.
std::filesystem::path private_runtime_dir(const std::filesystem::path& fallback);

// Creates the folder from private_runtime_dir when it is the fallback and missing.
// False when it cannot be made private to this user.
bool ensure_private_dir(const std::filesystem::path& folder);

}  // namespace talvoro
