#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace talvoro {

// Keeps a file that could not be read from being overwritten without a copy: a reader marks
// it, and the first write of it moves it aside as "<name>.damaged-<YYYYmmdd-HHMMSS>" first.
// Safe from any thread.

void mark_damaged(const std::filesystem::path& file);
// A later successful read (or a missing file) means there is nothing to keep.
void clear_damaged_mark(const std::filesystem::path& file);

// Moves a marked file aside and forgets the mark. Empty string when there was nothing to
// move or it was moved; else the failure text (the file is then still there, and must not
// be overwritten).
std::string move_damaged_aside(const std::filesystem::path& file);

// Told once for every copy made, with the original and the copy; copies made before a
// listener was set are told to it when it is set. The listener may be called on any thread.
using DamagedCopyListener =
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& copy)>;
void set_damaged_copy_listener(DamagedCopyListener listener);

}  // namespace talvoro
