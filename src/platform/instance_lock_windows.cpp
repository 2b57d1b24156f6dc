/*
 * Admits one running instance by locking a file exclusively with LockFileEx, without waiting. On
 * success the open handle moves into an InstanceLock and stays open until its destructor closes
 * it. The folder functions have nothing to do on this system and return fixed answers.
 */
#include "platform/instance_lock.h"

#include <windows.h>

namespace talvoro {

namespace fs = std::filesystem;

InstanceLock::Outcome InstanceLock::try_lock(const fs::path& file,
                                             std::unique_ptr<InstanceLock>& lock,
                                             std::string* error) {
    // Sharing is allowed so that a second instance can still open the file and reach the lock
    // attempt, which then reports `held` instead of `unavailable`.
    HANDLE handle =
        CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (error)
            *error = "error " + std::to_string(GetLastError());
        return Outcome::unavailable;
    }
    // Offset zero with both length halves at MAXDWORD covers the whole file; a range may reach
    // past the end, so an empty file can be locked.
    OVERLAPPED whole{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                    MAXDWORD, &whole)) {
        // Read before CloseHandle, which may change the last error.
        const DWORD code = GetLastError();
        CloseHandle(handle);
        if (code == ERROR_LOCK_VIOLATION)
            return Outcome::held;
        if (error)
            *error = "error " + std::to_string(code);
        return Outcome::unavailable;
    }
    lock.reset(new InstanceLock(reinterpret_cast<std::intptr_t>(handle)));
    return Outcome::locked;
}

InstanceLock::~InstanceLock() {
    CloseHandle(reinterpret_cast<HANDLE>(_handle));
}

// Named pipes are not files; the pipe's access list keeps other accounts out.
fs::path private_runtime_dir(const fs::path&) {
    return {};
}

bool ensure_private_dir(const fs::path&) {
    return true;
}

}  // namespace talvoro
