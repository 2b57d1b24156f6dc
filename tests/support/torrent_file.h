#pragma once

#include <QString>
#include <QStringList>

namespace talvoro::testing {

// Writes a v1 .torrent to `out` for files that lie below `parent`, hashing what is on disk
// now. `paths` are relative to `parent` and share the torrent's folder as their first part;
// a single path without a folder makes a one-file torrent. False on any failure.
bool write_test_torrent(const QString& out, const QString& parent, const QStringList& paths,
                        qint64 piece_length = 16384);

}  // namespace talvoro::testing
