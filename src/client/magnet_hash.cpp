/*
 * Extracts the torrent hash from a magnet link. The link's xt values are read in turn: a v1 hash,
 * in hex or base32, is returned at once, while a v2 digest is remembered and returned if no v1
 * hash turns up.
 */
#include "client/magnet_hash.h"

#include <QUrl>
#include <QUrlQuery>

namespace talvoro {

namespace {

bool is_hex(const QString& text) {
    for (QChar c : text)
        if (!c.isDigit() && !(c.toLower() >= 'a' && c.toLower() <= 'f'))
            return false;
    return true;
}

// 32 characters of the RFC 4648 alphabet carry the 20 bytes of a v1 hash.
std::string hex_of_base32(const QString& text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (QChar c : text.toUpper()) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c.unicode() - 'A';
        else if (c >= '2' && c <= '7')
            value = c.unicode() - '2' + 26;
        else
            return {};
        // Each character adds 5 bits and each full 8 leave as two hex digits. "MZ" is 12 and 25,
        // so the buffer holds 409 with 10 bits; shifted by 2 it gives 0x66, and 2 bits wait. At
        // most 12 bits are pending, so older ones may fall off the top.
        buffer = (buffer << 5) | static_cast<unsigned>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            const unsigned byte = (buffer >> bits) & 0xFF;
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

}  // namespace

std::string magnet_info_hash(const std::string& magnet_uri) {
    const QUrl url(QString::fromStdString(magnet_uri).trimmed());
    if (url.scheme().compare("magnet", Qt::CaseInsensitive) != 0)
        return {};
    std::string v2;
    for (const QString& topic : QUrlQuery(url).allQueryItemValues("xt", QUrl::FullyDecoded)) {
        if (topic.startsWith("urn:btih:", Qt::CaseInsensitive)) {
            const QString hash = topic.mid(9);
            if (hash.size() == 40 && is_hex(hash))
                return hash.toLower().toStdString();
            if (hash.size() == 32)
                if (std::string hex = hex_of_base32(hash); hex.size() == 40)
                    return hex;
        } else if (topic.startsWith("urn:btmh:1220", Qt::CaseInsensitive)) {
            // A multihash of a SHA-256 digest: code 0x12, length 0x20.
            const QString digest = topic.mid(13);
            if (digest.size() == 64 && is_hex(digest))
                v2 = digest.left(40).toLower().toStdString();
        }
    }
    return v2;
}

}  // namespace talvoro
