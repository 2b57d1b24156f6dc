/*
 * Turns text in a named charset into UTF-8 by one of two routes. Names Qt recognises go to its own
 * decoder; other names are mapped to a Windows code page, from the table or from the number in the
 * name, and converted through UTF-16. A name that neither route knows gives no result.
 */
#include "platform/charset_conversion.h"

#include <windows.h>

#include <QString>
#include <QStringDecoder>
#include <charconv>
#include <climits>
#include <utility>

namespace talvoro {

namespace {

// Names that do not carry their code page's number, as pages and charset detection give them.
constexpr std::pair<std::string_view, UINT> kNamedCodePages[] = {
    {"us-ascii", 20127},
    {"koi8-r", 20866},
    {"koi8-u", 21866},
    {"gb2312", 936},
    {"gbk", 936},
    {"x-gbk", 936},
    {"gb18030", 54936},
    {"hz-gb-2312", 52936},
    {"big5", 950},
    {"big5-hkscs", 950},
    {"shift_jis", 932},
    {"shift-jis", 932},
    {"sjis", 932},
    {"x-sjis", 932},
    {"windows-31j", 932},
    {"euc-jp", 20932},
    {"euc-kr", 51949},
    {"ks_c_5601-1987", 949},
    {"iso-2022-jp", 50220},
    {"iso-2022-kr", 50225},
    {"tis-620", 874},
    {"macintosh", 10000},
    {"mac-roman", 10000},
    {"mac-cyrillic", 10007},
    {"x-mac-cyrillic", 10007},
    {"maccyrillic", 10007},
    {"mac-centraleurope", 10029},
    {"x-mac-ce", 10029},
    {"iso-8859-13", 28603},
    {"iso-8859-15", 28605},
    {"utf-7", 65000},
};

// Digits must fill the rest of the name. A missing number, one too large for UINT or trailing text
// gives none, so "windows-31j" has to be in the table.
std::optional<UINT> number_after(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix))
        return std::nullopt;
    UINT number = 0;
    const char* end = name.data() + name.size();
    const auto [rest, error] = std::from_chars(name.data() + prefix.size(), end, number);
    if (error != std::errc() || rest != end)
        return std::nullopt;
    return number;
}

// The table is searched first, then the numbered forms: "iso-8859-5" gives 28595 and
// "windows-1251" gives 1251. Names are compared as they stand, so they must be lower case.
std::optional<UINT> code_page_of(std::string_view name) {
    for (const auto& [known, code_page] : kNamedCodePages)
        if (name == known)
            return code_page;
    // iso-8859-1 to -9 are the code pages 28591 to 28599.
    if (const auto part = number_after(name, "iso-8859-"); part && *part >= 1 && *part <= 9)
        return 28590 + *part;
    // 0 to 3 stand for the system's own code pages, which a page's charset never means.
    for (const std::string_view prefix : {"windows-", "cp", "ibm"})
        if (const auto number = number_after(name, prefix); number && *number > CP_THREAD_ACP)
            return number;
    return std::nullopt;
}

// These code pages refuse MB_ERR_INVALID_CHARS; their bytes are taken as they come.
bool takes_strict_flag(UINT code_page) {
    return !(code_page >= 50220 && code_page <= 50229) && code_page != 65000;
}

}  // namespace

std::optional<std::string> to_utf8(std::string_view bytes, const std::string& charset) {
    // Qt's own decoders: the Unicode forms, which MultiByteToWideChar does not read, and Latin-1.
    if (const auto unicode = QStringConverter::encodingForName(charset.c_str())) {
        QStringDecoder decoder(*unicode);
        const QString text = decoder(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
        if (decoder.hasError())
            return std::nullopt;
        return text.toStdString();
    }
    const auto code_page = code_page_of(charset);
    // The system call takes its length as an int, so longer input is refused before the cast
    // below.
    if (!code_page || bytes.size() > static_cast<size_t>(INT_MAX))
        return std::nullopt;
    // The system call returns 0 for empty input as well as for failure, so empty text is answered
    // here, after an unknown charset has been refused.
    if (bytes.empty())
        return std::string();
    const DWORD flags = takes_strict_flag(*code_page) ? MB_ERR_INVALID_CHARS : 0;
    const int in_size = static_cast<int>(bytes.size());
    const int wide_size = MultiByteToWideChar(*code_page, flags, bytes.data(), in_size, nullptr, 0);
    if (wide_size == 0)
        return std::nullopt;
    std::wstring wide(static_cast<size_t>(wide_size), L'\0');
    if (MultiByteToWideChar(*code_page, flags, bytes.data(), in_size, wide.data(), wide_size) == 0)
        return std::nullopt;
    // The length is passed along, so null characters inside the text do not end it early.
    return QString::fromWCharArray(wide.data(), wide_size).toStdString();
}

}  // namespace talvoro
