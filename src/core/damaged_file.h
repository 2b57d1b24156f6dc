#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace talvoro {

// Keeps a file that could not be read from being overwritten without a copy: a reader marks
// it, which names the copy it will be kept as and tells that at once, and the first write of
// it moves it aside as that copy, "<name>.damaged-<YYYYmmdd-HHMMSS>" of the moment it was
// marked, first. Safe from any thread.

void mark_damaged(const std::filesystem::path& file);
// A later successful read (or a missing file) means there is nothing to keep.
void clear_damaged_mark(const std::filesystem::path& file);

// Moves a marked file aside and forgets the mark. Empty string when there was nothing to
// move or it was moved; else the failure text (the file is then still there, and must not
// be overwritten).
std::string move_damaged_aside(const std::filesystem::path& file);

// For a file only its reader uses (a cache): marks it and moves it aside at once. The same
// results as move_damaged_aside.
std::string keep_damaged_copy(const std::filesystem::path& file);

// Told once for every damaged file, with the original and its copy: `moved` false when
// marked (the copy is still to be made at the first write), true when the copy was made
// under a name not told before (or at once, by keep_damaged_copy). What happened before a
// listener was set is told to it when it is set. The listener may be called on any thread.
using DamagedCopyListener = std::function<void(const std::filesystem::path& file,
                                               const std::filesystem::path& copy, bool moved)>;
void set_damaged_copy_listener(DamagedCopyListener listener);

}  // namespace talvoro
