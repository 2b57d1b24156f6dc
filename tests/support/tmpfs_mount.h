#pragma once

#include <QString>

namespace talvoro::testing {

// Puts the test process into a mount namespace of its own (with a user namespace when it is
// not root), so that what it mounts is seen only by it and its children and goes away with
// it, however it ends. Call first thing in main, while the process has one thread: a later
// call would move that thread alone. Without it no TmpfsMount mounts.
void use_private_mounts();

// A real tmpfs mounted by the test on a folder of its own, unmounted (and the folder left
// empty) when it goes out of scope. Mounting needs a private mount namespace (above): without
// one mounted() is false and why_not() says what the system answered, for a skip.
class TmpfsMount {
public:
    // `options` as mount(8) takes them, e.g. "size=1m" or "ro,size=1m".
    TmpfsMount(const QString& folder, const QString& options);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return _mounted; }
    QString why_not() const { return _why_not; }
    QString path() const { return _folder; }
    // Mounts it again with other options, keeping what it holds ("remount,size=8m").
    bool remount(const QString& options);
    void unmount();

private:
    QString _folder;
    bool _mounted = false;
    QString _why_not;
};

}  // namespace talvoro::testing

// Skips the test when the tmpfs could not be mounted, with the system's reason.
#define TALVORO_REQUIRE_MOUNT(mount)                                                        \
    do {                                                                                    \
        if (!(mount).mounted())                                                             \
            QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs: ") + (mount).why_not())); \
    } while (false)
