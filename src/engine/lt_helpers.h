#pragma once

// Engine-private helpers over libtorrent types, shared by the engine's own files.

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/info_hash.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace talvoro {

// The key of a torrent: its v1 SHA-1 hash, or the truncated v2 hash for v2-only torrents.
std::string hash_text(const lt::info_hash_t& hashes);
// The digest a key is the text of, and back from a key's text (none when it is not one).
lt::sha1_hash key_digest(const lt::info_hash_t& hashes);
std::optional<lt::sha1_hash> digest_of_key(std::string_view key);

int clamp_int(long long value);
int kib_to_bytes(long long kb);

// The resume file of a torrent in `resume_dir`, when it is readable and belongs to that
// torrent (a file for another torrent would make the add fail). Any thread.
std::optional<lt::add_torrent_params> read_resume_file(const std::string& resume_dir,
                                                       const std::string& hash);

}  // namespace talvoro
