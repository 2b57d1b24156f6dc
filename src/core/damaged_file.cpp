/*
 * Renames unreadable files to a timestamped copy and reports each copy to one listener.
 * mark_damaged only reserves the copy's name in a process-wide registry; move_damaged_aside,
 * called before the file is written again, does the rename and drops the mark, while
 * keep_damaged_copy renames at once without a mark. Notices go to the listener, or wait in
 * `untold` until set_damaged_copy_listener hands them over. The registry's mutex guards marks,
 * waiting notices and the listener; the listener runs after the mutex is released, so it may call
 * back into these functions.
 */
#include "core/damaged_file.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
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

struct Notice {
    fs::path file;
    fs::path copy;
    bool moved;
};

struct Registry {
    std::mutex mutex;
    std::map<fs::path, fs::path> marked;  // file -> the copy it was told it will be kept as
    std::vector<Notice> untold;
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
    // symlink_status does not follow links, so even a dangling link counts as a taken name. The
    // first clash gets the suffix "-2", the next "-3".
    for (int n = 2; fs::exists(fs::symlink_status(copy, ec)); ++n) {
        copy = file;
        copy += ".damaged-" + std::string(stamp) + "-" + std::to_string(n);
    }
    return copy;
}

// Called with the registry locked; the listener is called after the lock is let go.
DamagedCopyListener queue_notice(Registry& r, Notice notice, std::vector<Notice>& to_tell) {
    // With no listener the notice waits in the registry, and the empty function returned makes
    // tell do nothing.
    if (!r.listener) {
        r.untold.push_back(std::move(notice));
        return {};
    }
    to_tell.push_back(std::move(notice));
    return r.listener;
}

void tell(const DamagedCopyListener& listener, const std::vector<Notice>& notices) {
    if (!listener)
        return;
    for (const Notice& notice : notices)
        listener(notice.file, notice.copy, notice.moved);
}

// Empty when `damaged` (what `file` names) now is `copy`, else the failure text.
std::string rename_aside(const fs::path& file, const fs::path& damaged, const fs::path& copy) {
    std::error_code ec;
    fs::rename(damaged, copy, ec);
    if (ec)
        return "cannot keep a copy of the damaged " + utf8_of(file) + ": " + ec.message();
    _log("Damaged " + utf8_of(file) + " kept as " + utf8_of(copy));
    return {};
}

}  // namespace

void mark_damaged(const fs::path& file) {
    Registry& r = registry();
    DamagedCopyListener listener;
    std::vector<Notice> to_tell;
    {
        std::lock_guard guard(r.mutex);
        // A second failed read before the next write keeps the name already announced and tells
        // nothing new.
        if (r.marked.count(file))
            return;
        // A link stays; the file it names is what gets replaced, so that is what is kept.
        const fs::path copy = copy_name(resolve_links(file));
        r.marked.emplace(file, copy);
        listener = queue_notice(r, {file, copy, false}, to_tell);
    }
    tell(listener, to_tell);
}

void clear_damaged_mark(const fs::path& file) {
    std::lock_guard guard(registry().mutex);
    registry().marked.erase(file);
}

std::string move_damaged_aside(const fs::path& file) {
    Registry& r = registry();
    DamagedCopyListener listener;
    std::vector<Notice> to_tell;
    {
        std::lock_guard guard(r.mutex);
        const auto mark = r.marked.find(file);
        if (mark == r.marked.end())
            return {};
        const fs::path damaged = resolve_links(file);
        std::error_code ec;
        // When the file has vanished since it was marked there is nothing to rename, and only the
        // mark is dropped.
        if (fs::exists(fs::symlink_status(damaged, ec))) {
            fs::path copy = mark->second;
            // The name reserved at marking may have been taken in the meantime; renaming onto it
            // could replace that other file.
            if (fs::exists(fs::symlink_status(copy, ec)))
                copy = copy_name(damaged);
            // A failed rename returns with the mark still set, so the next attempt to write tries
            // the move again.
            if (std::string error = rename_aside(file, damaged, copy); !error.empty())
                return error;
            // Not told yet: it is told as made. Told under another name: told again.
            auto untold = std::find_if(r.untold.begin(), r.untold.end(),
                                       [&](const Notice& notice) { return notice.file == file; });
            if (untold != r.untold.end())
                *untold = {file, copy, true};
            else if (copy != mark->second)
                listener = queue_notice(r, {file, copy, true}, to_tell);
        }
        r.marked.erase(mark);
    }
    tell(listener, to_tell);
    return {};
}

std::string keep_damaged_copy(const fs::path& file) {
    Registry& r = registry();
    const fs::path damaged = resolve_links(file);
    const fs::path copy = copy_name(damaged);
    if (std::string error = rename_aside(file, damaged, copy); !error.empty())
        return error;
    DamagedCopyListener listener;
    std::vector<Notice> to_tell;
    {
        std::lock_guard guard(r.mutex);
        listener = queue_notice(r, {file, copy, true}, to_tell);
    }
    tell(listener, to_tell);
    return {};
}

void set_damaged_copy_listener(DamagedCopyListener listener) {
    std::vector<Notice> untold;
    {
        std::lock_guard guard(registry().mutex);
        registry().listener = listener;
        // The swap empties the queue under the lock, so each waiting notice is handed over once.
        // Setting an empty listener leaves the queue waiting for a later one.
        if (listener)
            untold.swap(registry().untold);
    }
    tell(listener, untold);
}

}  // namespace talvoro
