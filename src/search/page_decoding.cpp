/*
 * Turns a fetched body into UTF-8 text. The charset comes from the Content-Type header, then from
 * the media type, then from the bytes themselves, and the body is converted from it or, failing
 * that, read as UTF-8.
 */
#include "search/page_decoding.h"

#include <uchardet/uchardet.h>
#include <QString>
#include <QStringList>
#include <utility>

#include "platform/charset_conversion.h"

namespace talvoro {

namespace {

// The round trip through QString puts the replacement character where bytes are not valid UTF-8.
std::string lossy_utf8(std::string_view body) {
    return QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())).toStdString();
}

std::string detect_charset(std::string_view body) {
    uchardet_t detector = uchardet_new();
    std::string charset;
    if (uchardet_handle_data(detector, body.data(), body.size()) == 0) {
        uchardet_data_end(detector);
        // The name belongs to the detector, so it is copied before the delete below. It stays
        // empty if nothing was recognised.
        if (const char* found = uchardet_get_charset(detector))
            charset = QString(found).toLower().toStdString();
    }
    uchardet_delete(detector);
    return charset;
}

}  // namespace

std::string charset_of(std::string_view content_type) {
    const QString value =
        QString::fromUtf8(content_type.data(), static_cast<qsizetype>(content_type.size()));
    for (const QString& part : value.split(';')) {
        const QString item = part.trimmed();
        if (item.startsWith("charset=", Qt::CaseInsensitive)) {
            // Skips the 8 characters of "charset=". For charset="UTF-8" the quoted name has 7
            // characters and the middle 5 remain, giving "utf-8".
            QString name = item.mid(8).trimmed();
            if (name.size() >= 2 && (name.startsWith('"') || name.startsWith('\'')))
                name = name.mid(1, name.size() - 2);
            return name.toLower().toStdString();
        }
    }
    return {};
}

std::string decode_page(std::string_view body, std::string_view content_type) {
    std::string charset = charset_of(content_type);
    const QString type =
        QString::fromUtf8(content_type.data(), static_cast<qsizetype>(content_type.size()))
            .trimmed()
            .toLower();
    if (charset.empty() && type.startsWith("text/"))
        charset = "iso-8859-1";
    if (charset.empty() && type.startsWith("application/json"))
        charset = "utf-8";
    if (charset.empty())
        charset = detect_charset(body);
    // ASCII is a subset of UTF-8, so it needs no conversion.
    if (charset.empty() || charset == "ascii")
        charset = "utf-8";
    if (charset == "utf-8" || charset == "utf8")
        return lossy_utf8(body);
    if (auto converted = to_utf8(body, charset))
        return std::move(*converted);
    return lossy_utf8(body);
}

}  // namespace talvoro
