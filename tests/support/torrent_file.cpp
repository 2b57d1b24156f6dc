/*
 * Assembles a torrent file as bencoded text. Each listed file is read into one buffer and
 * described in the file list, then the buffer is cut into pieces and hashed.
 */
#include "support/torrent_file.h"

#include <QCryptographicHash>
#include <QFile>

namespace talvoro::testing {

namespace {

// The prefix counts bytes, not characters, so callers convert to UTF-8 first: "name" becomes
// 4:name.
QByteArray text(const QByteArray& value) {
    return QByteArray::number(value.size()) + ':' + value;
}

QByteArray integer(qint64 value) {
    return 'i' + QByteArray::number(value) + 'e';
}

}  // namespace

bool write_test_torrent(const QString& out, const QString& parent, const QStringList& paths,
                        qint64 piece_length) {
    if (paths.isEmpty())
        return false;
    QByteArray data;
    QByteArray files;
    for (const QString& rel : paths) {
        QFile file(parent + "/" + rel);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QByteArray bytes = file.readAll();
        data += bytes;
        QByteArray parts;
        // The first folder is dropped because it becomes the torrent's name: "a/b/c.txt" gives the
        // parts b and c.txt.
        for (const QString& part : rel.section('/', 1).split('/'))
            parts += text(part.toUtf8());
        files += "d6:length" + integer(bytes.size()) + "4:pathl" + parts + "ee";
    }
    QByteArray pieces;
    // Pieces run across file borders and the last may be short: 20000 bytes at 16384 give pieces
    // of 16384 and 3616.
    for (qint64 at = 0; at < data.size(); at += piece_length)
        pieces += QCryptographicHash::hash(data.mid(at, piece_length), QCryptographicHash::Sha1);

    const bool single = paths.size() == 1 && !paths.front().contains('/');
    const QByteArray name = paths.front().section('/', 0, 0).toUtf8();
    QByteArray info = "d";
    if (single)
        info += "6:length" + integer(data.size());
    else
        info += "5:filesl" + files + "e";
    // Bencoded dictionaries need sorted keys, so this order must stay.
    info += "4:name" + text(name) + "12:piece length" + integer(piece_length) + "6:pieces" +
            text(pieces) + "e";
    QFile torrent(out);
    if (!torrent.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return torrent.write("d4:info" + info + "e") > 0;
}

}  // namespace talvoro::testing
