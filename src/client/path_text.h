#pragma once

#include <string>
#include <string_view>

namespace talvoro {

// Folder and file names as the window handles them: UTF-8 text. Every test here swallows
// file-system errors and answers false, so a broken share or a denied folder counts as
// "not there".
bool path_is_dir(std::string_view path);
bool path_is_file(std::string_view path);  // a regular file (symbolic links followed)
bool path_exists(std::string_view path);
bool path_is_absolute(std::string_view path);

// `right` joined below `left`; an absolute `right` replaces `left`.
std::string path_join(std::string_view left, std::string_view right);
// The folder part; empty for a bare name.
std::string path_dirname(std::string_view path);
// The part after the last separator.
std::string path_basename(std::string_view path);
// Dots and doubled separators folded away, no trailing separator (except for a root).
std::string path_normalize(std::string_view path);
// Made absolute against the working directory and normalised.
std::string path_absolute(std::string_view path);
// Size of a regular file, -1 when it cannot be read.
long long path_file_size(std::string_view path);
// Creates the folder with all parents; false on failure.
bool path_make_dirs(std::string_view path);

}  // namespace talvoro
