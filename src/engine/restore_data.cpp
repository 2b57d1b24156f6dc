/*
 * Compares the sizes in a torrent's file list with the files on disk, asking the callback for one
 * entry at a time and stopping at the first mismatch.
 */
#include "engine/restore_data.h"

#include <filesystem>
#include <system_error>

#include "core/paths.h"

namespace talvoro {

namespace {

constexpr std::size_t kAllFilesUpTo = 200;
constexpr std::size_t kSampleRun = 64;

bool file_lies_in(const fs::path& folder, const FileEntry& file) {
    if (file.size <= 0)
        return true;
    std::error_code ec;
    const auto size = fs::file_size(folder / path_from_utf8(file.path), ec);
    return !ec && static_cast<long long>(size) == file.size;
}

}  // namespace

bool data_lies_in(const std::string& folder, std::size_t count,
                  const std::function<FileEntry(std::size_t)>& file_at) {
    // Without a folder or files there is nothing to confirm, so the answer is false.
    if (folder.empty() || count == 0)
        return false;
    const fs::path base = path_from_utf8(folder);
    auto run_lies_in = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to && i < count; ++i) {
            if (!file_lies_in(base, file_at(i)))
                return false;
        }
        return true;
    };
    if (count <= kAllFilesUpTo)
        return run_lies_in(0, count);
    // For 1000 files the middle run starts at 500 - 32 = 468 and ends before 532.
    const std::size_t middle = count / 2 - kSampleRun / 2;
    return run_lies_in(0, kSampleRun) && run_lies_in(middle, middle + kSampleRun) &&
           run_lies_in(count - kSampleRun, count);
}

}  // namespace talvoro
