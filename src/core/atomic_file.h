#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace talvoro {

enum class FileAccess { normal, owner_only };

// `flushed` waits until the bytes are on the disk before the rename; `cache` skips that wait
// for files the program can rebuild (a power cut may then lose the new content, never tear it).
enum class Durability { flushed, cache };

// Writes a temporary file beside `target`, flushes it to disk and renames it over
// `target`, so readers see either the old or the new content, never a torn file.
// A symbolic link is written through: the link stays and its final target gets the new
// content, with the temporary file in the target's folder.
// Returns an empty string on success, else the failure text. The old file is left
// untouched on failure.
std::string write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                  FileAccess access = FileAccess::normal,
                                  Durability durability = Durability::flushed);

// The file a path finally names after following symbolic links (a dangling link's target,
// a path without links unchanged).
std::filesystem::path resolve_links(const std::filesystem::path& path);

// Deletes the temporary files that writes above left in `folder` when the process died
// between creating and renaming them. Only for folders no other process writes to.
void remove_leftover_temporaries(const std::filesystem::path& folder);

// Reads a whole file; false when it cannot be opened or read.
bool read_file(const std::filesystem::path& path, std::string& out);

}  // namespace talvoro
