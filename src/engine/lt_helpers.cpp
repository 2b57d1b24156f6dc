#include "engine/lt_helpers.h"

#include <libtorrent/read_resume_data.hpp>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/paths.h"

namespace talvoro {

std::string hash_text(const lt::info_hash_t& hashes) {
    const lt::sha1_hash h = hashes.has_v1() ? hashes.v1 : hashes.get_best();
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(40);
    for (std::uint8_t b : h) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

int clamp_int(long long value) {
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

int kib_to_bytes(long long kb) {
    return clamp_int(std::clamp<long long>(kb, INT_MIN, INT_MAX) * 1024);
}

std::optional<lt::add_torrent_params> read_resume_file(const std::string& resume_dir,
                                                       const std::string& hash) {
    try {
        const fs::path file = path_from_utf8(resume_dir) / (hash + ".fastresume");
        std::string bytes;
        if (!fs::exists(file) || !read_file(file, bytes))
            return std::nullopt;
        lt::error_code ec;
        lt::add_torrent_params resumed =
            lt::read_resume_data({bytes.data(), static_cast<long>(bytes.size())}, ec);
        if (ec || hash_text(resumed.info_hashes) != hash)
            return std::nullopt;
        return resumed;
    } catch (const std::exception&) {
        log_caught("Reading the resume data of " + hash);
        return std::nullopt;
    }
}

}  // namespace talvoro
