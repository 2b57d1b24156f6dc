/*
 * Turns a downloaded body into UTF-8. The charset is settled in decode_page by a chain of steps,
 * each tried while the name is still empty: header, default for the content type, detection from
 * the bytes, then UTF-8. Other charsets go through iconv, and a failed conversion falls back to a
 * lenient UTF-8 reading, so a bad charset name does not fail the page.
 */
#include "search/page_decoding.h"

#include <iconv.h>
#include <uchardet/uchardet.h>
#include <QString>
#include <QStringList>
#include <cerrno>

namespace talvoro {

namespace {

// Converts with iconv; false when the charset is unknown or the bytes do not fit it.
bool convert_to_utf8(std::string_view body, const std::string& charset, std::string& out) {
    iconv_t converter = iconv_open("UTF-8", charset.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1))
        return false;
    // Four output bytes for each input byte plus 16, so a single iconv call can do the work: a
    // body of 10 bytes gets a buffer of 56.
    std::string result(body.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(body.data());
    size_t in_left = body.size();
    char* target = result.data();
    size_t out_left = result.size();
    size_t status = iconv(converter, &in, &in_left, &target, &out_left);
    iconv_close(converter);
    // Partial output is discarded and "out" stays untouched.
    if (status == static_cast<size_t>(-1))
        return false;
    // iconv lowers out_left by what it wrote, so the difference is the real length.
    result.resize(result.size() - out_left);
    out = std::move(result);
    return true;
}

std::string lossy_utf8(std::string_view body) {
    return QString::fromUtf8(body.data(), static_cast<qsizetype>(body.size())).toStdString();
}

std::string detect_charset(std::string_view body) {
    uchardet_t detector = uchardet_new();
    std::string charset;
    if (uchardet_handle_data(detector, body.data(), body.size()) == 0) {
        uchardet_data_end(detector);
        // The name is copied into a string before the detector that owns it is deleted. An empty
        // result means no guess.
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
            QString name = item.mid(8).trimmed();
            // For charset="UTF-8" the value is 7 characters long with its quotes, and mid(1, 5)
            // leaves UTF-8. The size check keeps that length from going negative on a lone quote.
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
    // Has to come before detection: a text type without a charset is settled here and never
    // reaches the detector.
    if (charset.empty() && type.startsWith("text/"))
        charset = "iso-8859-1";
    if (charset.empty() && type.startsWith("application/json"))
        charset = "utf-8";
    if (charset.empty())
        charset = detect_charset(body);
    // ASCII is a subset of UTF-8, so it can share the path below.
    if (charset.empty() || charset == "ascii")
        charset = "utf-8";
    if (charset == "utf-8" || charset == "utf8")
        return lossy_utf8(body);
    std::string converted;
    if (convert_to_utf8(body, charset, converted))
        return converted;
    return lossy_utf8(body);
}

}  // namespace talvoro
