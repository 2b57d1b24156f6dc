#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "compare/peer_probe.h"

namespace talvoro::bench {

// A generated set of small single-file torrents with their data in `data`.
struct TorrentSet {
    std::filesystem::path root;
    std::filesystem::path data;
    std::vector<std::string> torrents;  // the .torrent files
    std::vector<std::string> hashes;    // their info hashes, lower-case hex
    std::vector<ProbeTarget> targets;   // the same torrents as a peer sees them
};

// Makes `count` torrents of 16-17 KiB each under `root`.
TorrentSet make_torrent_set(const std::filesystem::path& root, int count);

}  // namespace talvoro::bench
