#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talvoro {

// The v1 piece layout of a .torrent file, read without the engine, so the client can tell
// whether data it found on disk really is the torrent's before the engine may write there.
class TorrentPieces {
public:
    struct File {
        std::string path;  // below the download folder, the torrent's own folder first
        long long size = 0;
        bool pad = false;  // zeros that are never on disk
    };

    // None for an unreadable or broken file, or one without v1 piece hashes.
    static std::optional<TorrentPieces> read(const std::string& torrent_file);

    // What a check reads at most: the sample is cut to these once it has one piece.
    static constexpr int kMaxSampledPieces = 64;
    static constexpr long long kMaxSampledBytes = 64LL * 1024 * 1024;

    // Whether the data below `folder` holds the torrent's content: every sampled piece
    // (the first and last piece of the torrent and of each file, then pieces spread evenly
    // over the rest) must hash right. A missing or short file fails the check.
    bool sample_matches(const std::string& folder) const;

    const std::vector<File>& files() const { return _files; }
    long long piece_length() const { return _piece_length; }
    int piece_count() const { return static_cast<int>(_hashes.size() / 20); }
    // The pieces a check reads, in the order they are read.
    std::vector<int> sample() const;

private:
    bool _piece_matches(const std::string& folder, int piece) const;

    long long _piece_length = 0;
    long long _total_size = 0;
    std::string _hashes;  // 20 bytes per piece
    std::vector<File> _files;
};

}  // namespace talvoro
