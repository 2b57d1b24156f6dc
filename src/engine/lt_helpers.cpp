/*
 * Turns info-hashes into the lower-case hex keys torrents are known by and back, fits numbers into
 * int, and loads resume files. hash_text and digest_of_key are inverses over the digest that
 * key_digest picks. read_resume_file finds a file by such a key, then works out the key again from
 * the parsed data to check the file against its name.
 */
#include "engine/lt_helpers.h"

#include <libtorrent/read_resume_data.hpp>

#include <algorithm>
#include <climits>
#include <filesystem>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/paths.h"

namespace talvoro {

// A hybrid torrent has both hashes; get_best would pick the v2 one, so v1 is asked for first to
// keep the key on SHA-1.
lt::sha1_hash key_digest(const lt::info_hash_t& hashes) {
    return hashes.has_v1() ? hashes.v1 : hashes.get_best();
}

std::string hash_text(const lt::info_hash_t& hashes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // 20 digest bytes at two digits each.
    out.reserve(40);
    for (std::uint8_t b : key_digest(hashes)) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::optional<lt::sha1_hash> digest_of_key(std::string_view key) {
    lt::sha1_hash digest;
    // Exactly 40 characters, checked first because the loop below indexes the key without further
    // tests.
    if (key.size() != 2 * digest.size())
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;  // keys are written in lower case
    };
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = nibble(key[2 * i]);
        const int low = nibble(key[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // For "a3" high is 10 and low is 3, giving 10 * 16 + 3 = 163, the byte 0xa3.
        digest[static_cast<int>(i)] = static_cast<char>(high << 4 | low);
    }
    return digest;
}

int clamp_int(long long value) {
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

int kib_to_bytes(long long kb) {
    // The inner clamp keeps the product within long long, the outer one within int: 3000000 KiB
    // would be 3072000000 bytes and comes back as INT_MAX.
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
        // hash_text gives lower case, so a `hash` in upper case would not match either.
        if (ec || hash_text(resumed.info_hashes) != hash)
            return std::nullopt;
        // The library's stop after a refused write is saved with the data, and it never
        // lifts it from a torrent we manage: a new run tries to write again, and says why
        // if the disk still refuses.
        resumed.flags &= ~lt::torrent_flags::upload_mode;
        return resumed;
    } catch (const std::exception&) {
        log_caught("Reading the resume data of " + hash);
        return std::nullopt;
    }
}

}  // namespace talvoro
