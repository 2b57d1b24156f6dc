/*
 * Remembers files marked as damaged and, just before one is replaced, renames it to a time-stamped
 * copy beside it. The mark decides whether move_damaged_aside does anything, and it is dropped
 * once the copy exists. A listener is told of each copy; pairs made while none is set wait in a
 * queue for the next one.
 */
#include "core/damaged_file.h"

#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"

namespace talvoro {

namespace fs = std::filesystem;

namespace {

struct Registry {
    // Guards the three fields below.
    std::mutex mutex;
    std::set<fs::path> marked;
    std::vector<std::pair<fs::path, fs::path>> untold;
    DamagedCopyListener listener;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

fs::path copy_name(const fs::path& file) {
    const std::tm now = local_time(std::time(nullptr));
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &now);
    fs::path copy = file;
    copy += ".damaged-";
    copy += stamp;
    // Two damaged files within one second keep both copies.
    std::error_code ec;
    // symlink_status also sees a dangling link as a taken name. The second copy within a second
    // ends in -2, the third in -3.
    for (int n = 2; fs::exists(fs::symlink_status(copy, ec)); ++n) {
        copy = file;
        copy += ".damaged-" + std::string(stamp) + "-" + std::to_string(n);
    }
    return copy;
}

}  // namespace

void mark_damaged(const fs::path& file) {
    std::lock_guard guard(registry().mutex);
    registry().marked.insert(file);
}

void clear_damaged_mark(const fs::path& file) {
    std::lock_guard guard(registry().mutex);
    registry().marked.erase(file);
}

std::string move_damaged_aside(const fs::path& file) {
    Registry& r = registry();
    DamagedCopyListener listener;
    fs::path copy;
    {
        std::lock_guard guard(r.mutex);
        // An unmarked file is a success with nothing to do, so ordinary saves pass straight
        // through.
        if (!r.marked.count(file))
            return {};
        // A link stays; the file it names is what gets replaced, so that is kept.
        const fs::path damaged = resolve_links(file);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(damaged, ec))) {
            copy = copy_name(damaged);
            fs::rename(damaged, copy, ec);
            // The mark stays on this path, so the next save tries the move again.
            if (ec)
                return "cannot keep a copy of the damaged " + utf8_of(file) + ": " + ec.message();
            _log("Damaged " + utf8_of(file) + " kept as " + utf8_of(copy));
        }
        // Also reached when the file has vanished, as there is nothing left to keep.
        r.marked.erase(file);
        if (copy.empty())
            return {};
        listener = r.listener;
        if (!listener)
            r.untold.emplace_back(file, copy);
    }
    // Called after the lock is released, so the listener may use these functions without a
    // deadlock.
    if (listener)
        listener(file, copy);
    return {};
}

void set_damaged_copy_listener(DamagedCopyListener listener) {
    std::vector<std::pair<fs::path, fs::path>> untold;
    {
        std::lock_guard guard(registry().mutex);
        registry().listener = listener;
        // The swap empties the queue under the lock, so a waiting copy is handed over once. An
        // empty listener leaves the queue as it is.
        if (listener)
            untold.swap(registry().untold);
    }
    for (const auto& [file, copy] : untold)
        listener(file, copy);
}

}  // namespace talvoro
