/*
 * Generates data files with predictable content, has TorrentCore make a .torrent for each, and
 * reads the results back to learn what a peer needs to know. A minimal bencode walker finds the
 * byte ranges of "info" and "pieces" without building a tree, because the info hash is taken over
 * the raw bytes. The walker expects well-formed input, which here comes straight from
 * create_torrent.
 */
#include "compare/torrent_set.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/config.h"
#include "engine/torrent_core.h"

namespace talvoro::bench {

namespace fs = std::filesystem;

namespace {

// The end of the bencoded value that starts at `pos`.
size_t skip_value(const std::string& b, size_t pos) {
    // Returns the position just past the value: "i42e" at 0 ends at 4, and "4:spam" at 0 has its
    // colon at 1 and ends at 1 + 1 + 4 = 6.
    const char kind = b.at(pos);
    if (kind == 'i')
        return b.find('e', pos) + 1;
    if (kind == 'l' || kind == 'd') {
        ++pos;
        // Dictionary keys are strings, so keys and values can be skipped alike, just as list items
        // are.
        while (b.at(pos) != 'e')
            pos = skip_value(b, pos);
        return pos + 1;
    }
    const size_t colon = b.find(':', pos);
    return colon + 1 + std::stoul(b.substr(pos, colon - pos));
}

// The value of `key` in the dictionary that starts at `pos`, as [begin, end).
std::pair<size_t, size_t> find_in_dict(const std::string& b, size_t pos, const std::string& key) {
    ++pos;
    while (b.at(pos) != 'e') {
        const size_t colon = b.find(':', pos);
        const size_t length = std::stoul(b.substr(pos, colon - pos));
        const std::string name = b.substr(colon + 1, length);
        const size_t value = colon + 1 + length;
        // Values are skipped whole, so a key of the same name inside a nested dictionary is not
        // matched.
        const size_t end = skip_value(b, value);
        if (name == key)
            return {value, end};
        pos = end;
    }
    throw std::runtime_error("no " + key + " in the torrent");
}

ProbeTarget target_of(const std::string& torrent_bytes) {
    const auto [info, info_end] = find_in_dict(torrent_bytes, 0, "info");
    const auto [pieces, pieces_end] = find_in_dict(torrent_bytes, info, "pieces");
    const size_t colon = torrent_bytes.find(':', pieces);
    const QByteArray hash = QCryptographicHash::hash(
        QByteArray(torrent_bytes.data() + info, static_cast<qsizetype>(info_end - info)),
        QCryptographicHash::Sha1);
    // "pieces" holds one 20-byte SHA-1 per piece: behind the colon of "40:" lie 40 bytes, so 2
    // pieces.
    return {hash.toStdString(), static_cast<int>((pieces_end - colon - 1) / 20)};
}

}  // namespace

TorrentSet make_torrent_set(const fs::path& root, int count) {
    TorrentSet set{root, root / "data", {}, {}, {}};
    fs::create_directories(set.data);
    fs::create_directories(root / "torrents");
    Json tree = default_config();
    tree["listen_interfaces"] = "127.0.0.1:0";
    for (const char* key : {"dht", "lsd", "upnp", "natpmp"})
        tree[key] = false;
    Config config(std::move(tree));
    TorrentCore maker(config);
    for (int i = 0; i < count; ++i) {
        const fs::path file = set.data / ("t" + std::to_string(i) + ".bin");
        // Sizes run from 16384 to 17360 bytes and repeat after 977 torrents.
        std::string bytes(16 * 1024 + i % 977, '\0');
        // The content depends on i alone, so another run makes the same data; byte 0 is 0 for
        // torrent 0 and 221 for torrent 1.
        for (size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = static_cast<char>((k * 131 + static_cast<size_t>(i) * 7919) >> 3);
        // The stream closes at the end of the statement, so the data is written out before
        // create_torrent gets the path.
        std::ofstream(file, std::ios::binary) << bytes;
        const fs::path torrent = root / "torrents" / ("t" + std::to_string(i) + ".torrent");
        maker.create_torrent(file.string(), torrent.string());
        std::ifstream in(torrent, std::ios::binary);
        const std::string torrent_bytes((std::istreambuf_iterator<char>(in)), {});
        // The three lists grow together: the same index means the same torrent in all of them.
        set.torrents.push_back(torrent.string());
        set.targets.push_back(target_of(torrent_bytes));
        set.hashes.push_back(
            QByteArray::fromStdString(set.targets.back().info_hash).toHex().toStdString());
    }
    maker.shutdown();
    return set;
}

}  // namespace talvoro::bench
