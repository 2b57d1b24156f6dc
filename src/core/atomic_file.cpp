/*
 * Replaces whole files by writing a temporary sibling and renaming it over the target, and reads
 * whole files back. A write resolves links first, so the temporary lands in the real file's folder
 * and the rename stays within it. The temporaries share one name pattern, which the leftover
 * cleanup parses to decide what it may delete.
 */
#include "core/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talvoro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporaryMark = ".tmp";

fs::path temporary_name(const fs::path& target) {
    // Shared by all targets, so two writes in one process get different names. As the third write
    // of process 812, config.json goes through .config.json.tmp812_2.
    static std::atomic<unsigned> counter{0};
    std::ostringstream name;
    name << "." << target.filename().string() << kTemporaryMark <<
#ifdef _WIN32
        0
#else
        getpid()
#endif
         << "_" << counter++;
    return target.parent_path() / name.str();
}

// ".<name>.tmp<pid>_<counter>", as temporary_name makes them.
bool is_temporary_name(const std::string& name) {
    if (name.size() < 2 || name[0] != '.')
        return false;
    // The last mark counts, because the target's own name may contain .tmp as well. A mark before
    // index 2 leaves no name after the dot.
    const size_t mark = name.rfind(kTemporaryMark);
    if (mark == std::string::npos || mark < 2)
        return false;
    const std::string tail = name.substr(mark + kTemporaryMark.size());
    const size_t separator = tail.find('_');
    // Both numbers must be present: .a.tmp812_ and .a.tmp_2 are refused.
    if (separator == std::string::npos || separator == 0 || separator + 1 == tail.size())
        return false;
    // A second underscore fails here, since only the first is exempt from the digit test.
    for (size_t i = 0; i < tail.size(); ++i)
        if (i != separator && (tail[i] < '0' || tail[i] > '9'))
            return false;
    return true;
}

}  // namespace

fs::path resolve_links(const fs::path& path) {
    fs::path current = path;
    std::error_code ec;
    // As many hops as the system itself follows before it gives up on a loop.
    for (int hop = 0; hop < 40 && fs::is_symlink(fs::symlink_status(current, ec)); ++hop) {
        const fs::path next = fs::read_symlink(current, ec);
        if (ec)
            break;
        // A relative link counts from the folder that holds it, not from the working directory.
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return current;
}

void remove_leftover_temporaries(const fs::path& folder) {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        // A separate error code for each entry lets the sweep go on past a file it cannot examine
        // or delete.
        std::error_code entry_ec;
        if (entry.is_regular_file(entry_ec) && is_temporary_name(entry.path().filename().string()))
            fs::remove(entry.path(), entry_ec);
    }
}

#ifndef _WIN32

std::string write_file_atomically(const fs::path& link, std::string_view bytes, FileAccess access,
                                  Durability durability) {
    const fs::path target = resolve_links(link);
    const fs::path temp = temporary_name(target);
    const mode_t mode = access == FileAccess::owner_only ? 0600 : 0644;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return "cannot create " + temp.string() + ": " + std::strerror(errno);
    // The umask can narrow the mode given to open, and a file that already exists keeps its old
    // one, so the mode is set again here.
    if (access == FileAccess::owner_only)
        ::fchmod(fd, 0600);
    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            // A signal came before any byte was written, so the same range is tried again.
            if (errno == EINTR)
                continue;
            // The text is built before close and unlink, which may change errno.
            std::string error = "cannot write " + temp.string() + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return error;
        }
        // write may take fewer bytes than asked: if it takes 4 of 10, the next round starts at
        // byte 4 with 6 left.
        data += written;
        left -= static_cast<size_t>(written);
    }
    const bool synced = durability == Durability::cache || ::fsync(fd) == 0;
    // close can report a delayed write error, so its result counts too, and it runs even after a
    // failed fsync to release the descriptor.
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed) {
        std::string error = "cannot flush " + temp.string() + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return error;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        std::string error = "cannot replace " + target.string() + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return error;
    }
    return {};
}

#else

std::string write_file_atomically(const fs::path& link, std::string_view bytes, FileAccess,
                                  Durability) {
    const fs::path target = resolve_links(link);
    const fs::path temp = temporary_name(target);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            return "cannot create " + temp.string();
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Brings buffered write errors out while the stream can still be tested; its destructor
        // would drop them.
        out.flush();
        if (!out) {
            // Windows does not delete a file that this stream still holds open.
            out.close();
            std::error_code ignored;
            fs::remove(temp, ignored);
            return "cannot write " + temp.string();
        }
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return "cannot replace " + target.string() + ": " + ec.message();
    }
    return {};
}

#endif

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream buffer;
    // An empty file sets the fail bit on buffer, not on in, so it reads as an empty string and
    // counts as success.
    buffer << in.rdbuf();
    if (in.bad())
        return false;
    // Assigned only after a full read, so a failure leaves the caller's text as it was.
    out = buffer.str();
    return true;
}

}  // namespace talvoro
