#include "support/tmpfs_mount.h"

#include <sys/mount.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <utility>

namespace talvoro::testing {

namespace {

// mount(2) takes the flags apart from the file system's own options.
unsigned long flags_of(QStringList& options) {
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
    if (::mount("tmpfs", target.constData(), "tmpfs", flags, data.constData()) == 0)
        return true;
    why_not = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

}  // namespace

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
    if (std::exchange(_mounted, false))
        ::umount2(QFile::encodeName(_folder).constData(), MNT_DETACH);
}

}  // namespace talvoro::testing
