/*
 * Judges .fastresume files from outside, by name, modification time and content. A caller takes a
 * snapshot with resume_times and later hands it to rewritten_since, which takes a second one and
 * compares the two. No state is kept between calls.
 */
#include "compare/resume_files.h"

#include <fstream>

namespace talvoro::bench {

namespace fs = std::filesystem;

ResumeTimes resume_times(const fs::path& dir) {
    ResumeTimes times;
    // With ec, a directory that cannot be opened gives an empty map instead of an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().extension() == ".fastresume")
            times[entry.path().filename().string()] = entry.last_write_time();
    return times;
}

int rewritten_since(const fs::path& dir, const ResumeTimes& before) {
    int rewritten = 0;
    for (const auto& [name, time] : resume_times(dir)) {
        auto it = before.find(name);
        rewritten += it == before.end() || it->second != time;
    }
    return rewritten;
}

int whole_resume_files(const fs::path& dir) {
    int whole = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".fastresume")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // A file cut short usually lacks the closing 'e' of the outer dictionary.
        if (bytes.size() > 2 && bytes.front() == 'd' && bytes.back() == 'e' &&
            bytes.find("9:info-hash20:") != std::string::npos)
            ++whole;
    }
    return whole;
}

}  // namespace talvoro::bench
