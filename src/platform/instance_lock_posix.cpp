/*
 * Takes a non-blocking flock on a file to admit one running instance, and finds or makes a folder
 * closed to other accounts. A successful attempt passes the open descriptor to an InstanceLock,
 * whose destructor closes it and so gives up the lock. The folder functions judge ownership and
 * mode bits without following a symbolic link in the last path component.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/paths.h"

namespace talvoro {

namespace fs = std::filesystem;

InstanceLock::Outcome InstanceLock::try_lock(const fs::path& file,
                                             std::unique_ptr<InstanceLock>& lock,
                                             std::string* error) {
    // Close-on-exec: the engine worker child must not keep the lock after we are gone.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error)
            *error = std::strerror(errno);
        return Outcome::unavailable;
    }
    int rc;
    // A signal can interrupt flock even in non-blocking mode; that says nothing about the lock, so
    // the call is repeated.
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved first, because close may overwrite errno.
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK)
            return Outcome::held;
        if (error)
            *error = std::strerror(code);
        return Outcome::unavailable;
    }
    // The constructor is private, so std::make_unique could not call it.
    lock.reset(new InstanceLock(fd));
    return Outcome::locked;
}

InstanceLock::~InstanceLock() {
    ::close(static_cast<int>(_handle));
}

namespace {

bool is_private_folder(const fs::path& folder) {
    struct stat info {};
    // No group or other bit may be set: 0750 & 077 leaves 050 and is refused, 0700 leaves 0.
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

}  // namespace

fs::path private_runtime_dir(const fs::path& fallback) {
    const std::string runtime = env_value("XDG_RUNTIME_DIR");
    if (!runtime.empty() && is_private_folder(path_from_utf8(runtime)))
        return path_from_utf8(runtime);
    return fallback;
}

bool ensure_private_dir(const fs::path& folder) {
    // An existing entry is no failure yet; the checks below decide whether it is usable.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return false;
    // The mode is tightened only after the folder is known to be ours: 0755 leaves 055 and is
    // changed to 0700.
    return (info.st_mode & 077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}

}  // namespace talvoro
