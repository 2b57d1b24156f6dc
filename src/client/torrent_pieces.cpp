/*
 * Parses a .torrent into a list of files laid end to end as one byte stream, cut into pieces with
 * a SHA-1 hash each, and compares chosen pieces with what is on disk. read() builds a tree with
 * Reader, checks it and copies out what the later steps need, so the tree is gone once it returns.
 * sample_matches() takes piece numbers from sample() and hands them to _piece_matches(), which
 * finds the files a piece spans by adding up sizes in list order.
 */
#include "client/torrent_pieces.h"

#include <QCryptographicHash>
#include <QFile>
#include <algorithm>
#include <set>
#include <utility>

#include "client/path_text.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "core/paths.h"

namespace talvoro {

namespace {

// Just enough of bencoding for the info dictionary, with a nesting bound so that a
// hostile file cannot exhaust the stack.
struct Value {
    enum class Kind { integer, string, list, dict } kind = Kind::integer;
    long long integer = 0;
    std::string text;
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> fields;

    // Where a key occurs twice, the first one counts.
    const Value* find(const char* key) const {
        for (const auto& [name, value] : fields)
            if (name == key)
                return &value;
        return nullptr;
    }
};

constexpr int kMaxNesting = 64;

// Moves one cursor forward through data it only refers to, so the string must outlive the reader.
// After a false the cursor and the output are left half done, and the whole read must be given up.
class Reader {
public:
    explicit Reader(const std::string& data) : _data(data) {}

    // The first character picks the form: i42e is an integer, l or d opens a list or dictionary
    // that runs to its e, and anything else is tried as a string.
    bool value(Value& out, int depth = 0) {
        if (depth > kMaxNesting || _pos >= _data.size())
            return false;
        const char c = _data[_pos];
        if (c == 'i') {
            ++_pos;
            out.kind = Value::Kind::integer;
            return number('e', out.integer);
        }
        if (c == 'l' || c == 'd') {
            ++_pos;
            out.kind = c == 'l' ? Value::Kind::list : Value::Kind::dict;
            while (_pos < _data.size() && _data[_pos] != 'e') {
                if (out.kind == Value::Kind::list) {
                    out.items.emplace_back();
                    if (!value(out.items.back(), depth + 1))
                        return false;
                    continue;
                }
                Value key;
                if (!string(key))
                    return false;
                // The value is parsed in its final place, which saves copying a subtree at each
                // level.
                out.fields.emplace_back(std::move(key.text), Value());
                if (!value(out.fields.back().second, depth + 1))
                    return false;
            }
            // The loop also ends when the data runs out, and then the closing e is missing.
            if (_pos >= _data.size())
                return false;
            ++_pos;
            return true;
        }
        return string(out);
    }

private:
    // Reads the text from the cursor up to `end` and steps past it. The largest long long has 19
    // digits; a 19-digit number beyond it makes stoll throw, and `used` catches text such as 12x,
    // where stoll stops at the x.
    bool number(char end, long long& out) {
        const size_t stop = _data.find(end, _pos);
        if (stop == std::string::npos || stop == _pos || stop - _pos > 19)
            return false;
        try {
            size_t used = 0;
            out = std::stoll(_data.substr(_pos, stop - _pos), &used);
            if (used != stop - _pos)
                return false;
        } catch (...) {
            log_caught("Reading a number of a .torrent");
            return false;
        }
        _pos = stop + 1;
        return true;
    }

    // For 4:spam the number is 4 and the cursor lands on the s. The length is compared with the
    // bytes left because substr would quietly return less, and the sign is tested first because
    // the cast would turn -1 into a huge number.
    bool string(Value& out) {
        long long length = 0;
        if (!number(':', length) || length < 0 ||
            static_cast<unsigned long long>(length) > _data.size() - _pos)
            return false;
        out.kind = Value::Kind::string;
        out.text = _data.substr(_pos, static_cast<size_t>(length));
        _pos += static_cast<size_t>(length);
        return true;
    }

    const std::string& _data;
    size_t _pos = 0;
};

// A key whose value has another type counts as absent.
const Value* field(const Value& dict, const char* key, Value::Kind kind) {
    const Value* v = dict.find(key);
    return v && v->kind == kind ? v : nullptr;
}

// The UTF-8 form when the file carries one, as the engine prefers it.
const Value* text_field(const Value& dict, const char* key) {
    const std::string utf8 = std::string(key) + ".utf-8";
    if (const Value* v = field(dict, utf8.c_str(), Value::Kind::string))
        return v;
    return field(dict, key, Value::Kind::string);
}

// Names from the file become parts of a path below the download folder, so separators and dot
// names, which could lead elsewhere, are refused.
bool plain_component(const std::string& part) {
    return !part.empty() && part != "." && part != ".." &&
           part.find_first_of("/\\") == std::string::npos;
}

}  // namespace

std::optional<TorrentPieces> TorrentPieces::read(const std::string& torrent_file) {
    std::string data;
    if (torrent_file.empty() || !read_file(path_from_utf8(torrent_file), data))
        return std::nullopt;
    Value root;
    if (!Reader(data).value(root) || root.kind != Value::Kind::dict)
        return std::nullopt;
    const Value* info = field(root, "info", Value::Kind::dict);
    if (!info)
        return std::nullopt;
    const Value* piece_length = field(*info, "piece length", Value::Kind::integer);
    const Value* pieces = field(*info, "pieces", Value::Kind::string);
    const Value* name = text_field(*info, "name");
    if (!piece_length || piece_length->integer <= 0 || !pieces || pieces->text.empty() ||
        pieces->text.size() % 20 != 0 || !name || !plain_component(name->text))
        return std::nullopt;

    TorrentPieces out;
    out._piece_length = piece_length->integer;
    out._hashes = pieces->text;
    // A single file has its length directly in info and lies under its bare name; a negative
    // length is caught by the loop over _files below.
    if (const Value* length = field(*info, "length", Value::Kind::integer)) {
        out._files.push_back({name->text, length->integer, false});
    } else if (const Value* files = field(*info, "files", Value::Kind::list)) {
        for (const Value& entry : files->items) {
            if (entry.kind != Value::Kind::dict)
                return std::nullopt;
            const Value* size = field(entry, "length", Value::Kind::integer);
            const Value* parts = field(entry, "path.utf-8", Value::Kind::list);
            if (!parts)
                parts = field(entry, "path", Value::Kind::list);
            if (!size || size->integer < 0 || !parts || parts->items.empty())
                return std::nullopt;
            std::string path = name->text;
            for (const Value& part : parts->items) {
                if (part.kind != Value::Kind::string || !plain_component(part.text))
                    return std::nullopt;
                path += "/" + part.text;
            }
            const Value* attr = field(entry, "attr", Value::Kind::string);
            const bool pad = attr && attr->text.find('p') != std::string::npos;
            out._files.push_back({path, size->integer, pad});
        }
    } else {
        return std::nullopt;
    }
    for (const File& f : out._files) {
        if (f.size < 0 || out._total_size > (1LL << 60))
            return std::nullopt;
        out._total_size += f.size;
    }
    // Rounds up, as the last piece may be short: 100 bytes in pieces of 40 give (100 + 39) / 40 =
    // 3. Empty content gives 0 and fails, since at least one hash is present by now.
    const long long needed = (out._total_size + out._piece_length - 1) / out._piece_length;
    if (needed != out.piece_count())
        return std::nullopt;
    return out;
}

// Collects candidates with the most telling ones first, because the cut at the end keeps only the
// front of the list. The set drops repeats, which are common when small files share a piece.
std::vector<int> TorrentPieces::sample() const {
    const int count = piece_count();
    std::vector<int> order;
    std::set<int> seen;
    auto add = [&](long long piece) {
        if (piece >= 0 && piece < count && seen.insert(static_cast<int>(piece)).second)
            order.push_back(static_cast<int>(piece));
    };
    add(0);
    add(count - 1);
    long long offset = 0;
    for (const File& f : _files) {
        if (!f.pad && f.size > 0) {
            add(offset / _piece_length);
            // The last byte is at offset + size - 1. With pieces of 100, a file of 50 at offset
            // 150 ends at byte 199 in piece 1; without the -1 it would claim piece 2.
            add((offset + f.size - 1) / _piece_length);
        }
        // Pad files take up room in the stream, so they count here though they are not sampled.
        offset += f.size;
    }
    constexpr int kSpread = 16;
    // With 161 pieces this adds 10, 20 and so on up to 150.
    for (int k = 1; k < kSpread; ++k)
        add(static_cast<long long>(count - 1) * k / kSpread);

    std::vector<int> cut;
    long long bytes = 0;
    for (int piece : order) {
        const long long size =
            std::min(_piece_length, _total_size - static_cast<long long>(piece) * _piece_length);
        // The first piece is taken whatever its size, so a check has something to read. After that
        // the first piece over a limit ends the list: of full 4 MiB pieces, 16 fit.
        if (!cut.empty() &&
            (static_cast<int>(cut.size()) >= kMaxSampledPieces || bytes + size > kMaxSampledBytes))
            break;
        cut.push_back(piece);
        bytes += size;
    }
    return cut;
}

// Hashes the part of each file that overlaps the piece. With pieces of 100 and files of 150 and
// 100, piece 1 takes bytes 100 to 150 of the stream from the first file and 150 to 200 from the
// second.
bool TorrentPieces::_piece_matches(const std::string& folder, int piece) const {
    const long long begin = static_cast<long long>(piece) * _piece_length;
    const long long end = std::min(begin + _piece_length, _total_size);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    long long offset = 0;
    for (const File& f : _files) {
        const long long from = std::max(begin, offset);
        const long long to = std::min(end, offset + f.size);
        offset += f.size;
        if (from >= to)
            continue;
        if (f.pad) {
            hash.addData(QByteArray(static_cast<qsizetype>(to - from), '\0'));
            continue;
        }
        const std::string path = path_join(folder, f.path);
        // The whole size must agree even when the piece needs only part of the file.
        if (!path_is_file(path) || path_file_size(path) != f.size)
            return false;
        QFile file(QString::fromStdString(path));
        // offset is already past this file, so the file starts at offset - f.size.
        if (!file.open(QIODevice::ReadOnly) || !file.seek(from - (offset - f.size)))
            return false;
        const QByteArray bytes = file.read(to - from);
        if (bytes.size() != to - from)
            return false;
        hash.addData(bytes);
    }
    return hash.result() ==
           QByteArray::fromRawData(_hashes.data() + static_cast<size_t>(piece) * 20, 20);
}

// Stops reading at the first piece that fails. read() returns no layout without pieces, so there
// is at least one to hash.
bool TorrentPieces::sample_matches(const std::string& folder) const {
    const std::vector<int> pieces = sample();
    return std::all_of(pieces.begin(), pieces.end(),
                       [&](int piece) { return _piece_matches(folder, piece); });
}

}  // namespace talvoro
