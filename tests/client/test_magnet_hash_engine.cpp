// The hash the window reads from a magnet link or a .torrent file before adding it must be
// the one the real engine gives the torrent, or a torrent already in the list goes unseen.

#include <QTemporaryDir>
#include <QtTest>
#include <nlohmann/json.hpp>
#include <random>

#include "client/magnet_hash.h"
#include "core/config.h"
#include "engine/torrent_core.h"
#include "support/interop.h"

using namespace talvoro;

namespace {

// The generator is taken by reference, so successive calls go on in one sequence and give
// different hashes.
std::string random_hex(size_t digits, std::mt19937& rng) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < digits; ++i)
        out += hex[rng() % 16];
    return out;
}

// Expects an even number of hex digits and writes no padding. A 40-digit hash is 160 bits, which
// makes exactly 32 characters with nothing left over. For "ff00" the first byte gives 7 and keeps
// three bits; the second completes 11100, which is 4, then 00000, which is A.
std::string base32_of_hex(const std::string& hex) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (size_t i = 0; i < hex.size(); i += 2) {
        // Bits already written are never cleared from the buffer. They shift out at the top of the
        // unsigned value, and the mask with 31 hides them until then.
        buffer = (buffer << 8) | static_cast<unsigned>(std::stoi(hex.substr(i, 2), nullptr, 16));
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += alphabet[(buffer >> bits) & 31];
        }
    }
    return out;
}

// Listens on loopback only and switches peer discovery and port mapping off, so the real engine
// neither reaches other machines nor is found by them.
Config loopback_config(const QString& save_path) {
    Json tree = default_config();
    tree["listen_interfaces"] = "127.0.0.1:" + std::to_string(testing::free_port());
    for (const char* key : {"dht", "lsd", "upnp", "natpmp"})
        tree[key] = false;
    tree["save_path"] = save_path.toStdString();
    return Config(tree);
}

}  // namespace

class MagnetHashEngineTest : public QObject {
    Q_OBJECT
private slots:
    void the_window_and_the_engine_name_a_torrent_alike() {
        QTemporaryDir tmp;
        Config config = loopback_config(tmp.filePath("downloads"));
        // Declared after the temporary folder, so the engine is destroyed before its files are
        // removed.
        TorrentCore core(config);
        // The fixed seed makes a failing link the same in every run.
        std::mt19937 rng(15);

        const std::string v1 = random_hex(40, rng), upper = random_hex(40, rng),
                          b32 = random_hex(40, rng), v2 = random_hex(64, rng),
                          hybrid_v1 = random_hex(40, rng), hybrid_v2 = random_hex(64, rng);
        std::string upper_text = upper;
        for (char& c : upper_text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Covers v1 in lower-case hex, upper-case hex and base32, then v2 alone and a hybrid. In
        // the btmh links, 1220 is the multihash prefix for a SHA-256 digest of 32 bytes.
        const std::vector<std::string> links = {
            "magnet:?xt=urn:btih:" + v1 + "&dn=one",
            "magnet:?dn=two&xt=urn:btih:" + upper_text,
            "magnet:?xt=urn:btih:" + base32_of_hex(b32),
            "magnet:?xt=urn:btmh:1220" + v2,
            "magnet:?xt=urn:btmh:1220" + hybrid_v2 + "&xt=urn:btih:" + hybrid_v1,
        };
        for (const std::string& link : links) {
            const std::string read = magnet_info_hash(link);
            // Checked first, so that two empty hashes cannot pass as agreement. Even the v2 link
            // with its 64 digits must be read as 40.
            QVERIFY2(read.size() == 40, link.c_str());
            QCOMPARE(read, core.add_magnet(link, {}));
        }
        // Agreement between both sides does not show that the value is right, so two are held
        // against the known input. The hybrid goes by its v1 hash although the link names v2
        // first.
        QCOMPARE(magnet_info_hash(links[0]), v1);
        QCOMPARE(magnet_info_hash(links[4]), hybrid_v1);

        // A torrent file: the summary names the hash the add then gives.
        QVERIFY(testing::write_payload(tmp.filePath("downloads/Pack/a.bin"), 40000, 1));
        const std::string torrent = tmp.filePath("pack.torrent").toStdString();
        core.create_torrent(tmp.filePath("downloads/Pack").toStdString(), torrent);
        const std::optional<TorrentSummary> summary = core.inspect_torrent_file(torrent);
        QVERIFY(summary);
        QCOMPARE(summary->info_hash.size(), size_t(40));
        QCOMPARE(summary->info_hash,
                 core.add_torrent_file(torrent, tmp.filePath("downloads").toStdString(), true));
        core.shutdown();
    }

    // Covers a hash that is too short, links without any hash, and digits outside the alphabets: z
    // is no hex digit, and base32 has no 1.
    void links_without_a_readable_hash_name_none() {
        for (const char* link :
             {"magnet:?xt=urn:btih:abc", "magnet:?dn=nothing", "https://example.org/x.torrent",
              "magnet:?xt=urn:btih:zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",
              "magnet:?xt=urn:btih:11111111111111111111111111111111", ""})
            QCOMPARE(magnet_info_hash(link), std::string());
    }
};

QTEST_GUILESS_MAIN(MagnetHashEngineTest)
#include "test_magnet_hash_engine.moc"
