#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace talvoro::bench {

using ResumeTimes = std::map<std::string, std::filesystem::file_time_type>;

// The modification time of each .fastresume file in `dir`.
ResumeTimes resume_times(const std::filesystem::path& dir);
// How many of them are new or were written again since `before`.
int rewritten_since(const std::filesystem::path& dir, const ResumeTimes& before);
// How many are whole: a bencoded dictionary that names its torrent's info hash.
int whole_resume_files(const std::filesystem::path& dir);

}  // namespace talvoro::bench
