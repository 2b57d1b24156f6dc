/*
 * Mounts real tmpfs file systems for tests inside a mount namespace that belongs to the test
 * process. One process-wide string carries the verdict: it starts non-empty, use_private_mounts()
 * clears it once the namespace exists and its mounts are private, and mount_tmpfs() refuses while
 * it holds text, handing that text out as the reason. The first mount and a later remount share
 * that one path.
 */
#include "support/tmpfs_mount.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <utility>

namespace talvoro::testing {

namespace {

// Empty once the process has mount namespace of its own; else why it has none.
QString g_no_private_mounts = QStringLiteral("the test did not ask for a mount namespace");

QString system_reason() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

bool write_proc(const char* file, const QByteArray& text) {
    QFile out(QString::fromLatin1(file));
    return out.open(QIODevice::WriteOnly) && out.write(text) == text.size();
}

// An unprivileged process becomes root of a user namespace of its own, which may mount.
bool enter_user_namespace() {
    // Both ids are read before unshare: in a new user namespace without maps they would read as
    // the overflow id.
    const QByteArray uid = QByteArray::number(::getuid());
    const QByteArray gid = QByteArray::number(::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    // The kernel refuses an unprivileged gid_map until setgroups is denied, so this order matters.
    // For uid 1000 the map is "0 1000 1": one id, root inside, 1000 outside.
    return write_proc("/proc/self/setgroups", "deny") &&
           write_proc("/proc/self/uid_map", "0 " + uid + " 1") &&
           write_proc("/proc/self/gid_map", "0 " + gid + " 1");
}

// mount(2) takes the flags apart from the file system's own options.
unsigned long flags_of(QStringList& options) {
    // "ro,size=1m" gives MS_RDONLY and leaves "size=1m" in the list; "rw" is dropped without
    // setting a flag.
    unsigned long flags = 0;
    for (auto it = options.begin(); it != options.end();) {
        if (*it == "ro")
            flags |= MS_RDONLY;
        else if (*it == "remount")
            flags |= MS_REMOUNT;
        else if (*it != "rw") {
            ++it;
            continue;
        }
        it = options.erase(it);
    }
    return flags;
}

bool mount_tmpfs(const QString& folder, const QString& options, QString& why_not) {
    QStringList parts = options.split(',', Qt::SkipEmptyParts);
    const unsigned long flags = flags_of(parts);
    const QByteArray data = parts.join(',').toUtf8();
    const QByteArray target = QFile::encodeName(folder);
    if (!g_no_private_mounts.isEmpty()) {
        why_not = g_no_private_mounts;
        return false;
    }
    if (::mount("tmpfs", target.constData(), "tmpfs", flags, data.constData()) == 0)
        return true;
    why_not = system_reason();
    return false;
}

}  // namespace

void use_private_mounts() {
    // Root gets by with the first unshare; the user namespace is tried when that is refused.
    if (::unshare(CLONE_NEWNS) != 0 && !enter_user_namespace()) {
        g_no_private_mounts = "no mount namespace: " + system_reason();
        return;
    }
    // Mounts made here must not reach the namespace it came from.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        g_no_private_mounts = "mounts not made private: " + system_reason();
        return;
    }
    g_no_private_mounts.clear();
}

TmpfsMount::TmpfsMount(const QString& folder, const QString& options) : _folder(folder) {
    QDir().mkpath(folder);
    _mounted = mount_tmpfs(folder, options, _why_not);
}

TmpfsMount::~TmpfsMount() {
    unmount();
}

bool TmpfsMount::remount(const QString& options) {
    return _mounted && mount_tmpfs(_folder, "remount," + options, _why_not);
}

void TmpfsMount::unmount() {
    // Clearing the flag first makes a second call do nothing, so the destructor may follow an
    // explicit unmount(). MNT_DETACH lets the mount go even while files on it are open.
    if (std::exchange(_mounted, false))
        ::umount2(QFile::encodeName(_folder).constData(), MNT_DETACH);
}

}  // namespace talvoro::testing
