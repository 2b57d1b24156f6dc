/*
 * Holds search hits in a table for Qt views, ordered by the chosen column as they arrive, and
 * reads the loose text in which sources give sizes, dates and links. The parsers turn such text
 * into numbers that compare, or into nullopt. _before compares two hits through them; add() uses
 * it to find the place of each new hit, and sort() to reorder the rows already there. Rows keep
 * the text as received, so parsing runs again at each comparison or display. Each change to the
 * rows is announced to the views around the moment it happens.
 */
#include "client/search_results_model.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUrl>
#include <algorithm>

#include "client/plain_text.h"

namespace talvoro {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Known hits sort by value; the ones without a readable value come after them.
template <typename T>
int compare_optional(const std::optional<T>& a, const std::optional<T>& b) {
    // Needs only operator< of T and gives -1, 0 or 1; two missing values count as equal.
    if (a && b)
        return *a < *b ? -1 : (*b < *a ? 1 : 0);
    return a ? -1 : (b ? 1 : 0);
}

// Orders as the user's locale does, not by bytes. Only the sign of the result means anything.
int compare_text(const std::string& a, const std::string& b) {
    return QString::localeAwareCompare(qs(a), qs(b));
}

}  // namespace

bool is_web_address(const std::string& text) {
    // Strict mode makes malformed text invalid instead of mending it. The host test refuses text
    // such as "https:file.torrent", which has the right scheme but names no server.
    const QUrl url(qs(text), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

bool is_magnet_link(const std::string& text) {
    // Looks at the prefix alone; what follows "magnet:?" is not parsed.
    return qs(text).startsWith("magnet:?", Qt::CaseInsensitive);
}

std::optional<double> size_in_bytes(const std::string& text) {
    // Captures the number, the unit letter and an optional "i". A number with two separators, such
    // as "1,234.5 MB", does not match and gives nullopt.
    static const QRegularExpression pattern(R"(^\s*([0-9]+(?:[.,][0-9]+)?)\s*([KMGTP]?)(I?)B?\s*$)",
                                            QRegularExpression::CaseInsensitiveOption);
    // Upper case comes first because the replacements below know only the capital Cyrillic
    // letters, and the unit is looked up among Latin capitals.
    QString value = qs(text).toUpper();
    // Cyrillic units: Б, КБ, МБ, ГБ, ТБ.
    value.replace(QChar(0x0411), 'B').replace(QChar(0x041A), 'K').replace(QChar(0x041C), 'M');
    value.replace(QChar(0x0413), 'G').replace(QChar(0x0422), 'T');
    const QRegularExpressionMatch match = pattern.match(value);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const double number = match.captured(1).replace(',', '.').toDouble(&ok);
    if (!ok)
        return std::nullopt;
    const int power = QString("KMGTP").indexOf(match.captured(2)) + 1;
    double bytes = number;
    // Units step by 1024 with or without the "i": "1.4 GB" and "1.4 GiB" both take three steps and
    // give about 1.503e9.
    for (int i = 0; i < power; ++i)
        bytes *= 1024.0;
    return bytes;
}

std::optional<long long> date_seconds(const std::string& text) {
    QString value = qs(text).trimmed();
    if (value.isEmpty())
        return std::nullopt;
    // Feeds name the zone of RFC 2822 dates in words, which Qt reads only as an offset.
    static const QRegularExpression zone_name(R"(\s(GMT|UTC?|Z)$)");
    // Takes a zone word only at the end and after a space: "Tue, 05 Mar 2024 10:00:00 GMT" ends in
    // "+0000" and gives 1709632800. The Z of "2024-03-05T10:00:00Z" stays, as the ISO format reads
    // it itself.
    value.replace(zone_name, " +0000");
    for (Qt::DateFormat format : {Qt::ISODate, Qt::RFC2822Date}) {
        const QDateTime parsed = QDateTime::fromString(value, format);
        if (parsed.isValid())
            return parsed.toSecsSinceEpoch();
    }
    // These forms carry no zone and are read as local time; a form without a time means midnight.
    // A format has to match the whole text.
    for (const char* format : {"yyyy-MM-dd HH:mm", "dd.MM.yyyy", "dd.MM.yyyy HH:mm"}) {
        const QDateTime parsed = QDateTime::fromString(value, format);
        if (parsed.isValid())
            return parsed.toSecsSinceEpoch();
    }
    return std::nullopt;
}

SearchResultsModel::SearchResultsModel(Translator tr, QObject* parent)
    : QAbstractTableModel(parent), _t(tr) {
    retranslate();
}

void SearchResultsModel::retranslate() {
    // The keys stand in the order of the Column enum, because _headers is indexed by column;
    // change both together.
    const char* keys[ColumnCount] = {"header_name",    "header_size",   "header_seeds",
                                     "header_leeches", "header_source", "header_date"};
    for (int i = 0; i < ColumnCount; ++i)
        _headers[i] = qs(_t(keys[i]));
    emit headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
}

void SearchResultsModel::clear() {
    // The reset invalidates the views' indexes. The sort column and order stay, so the next search
    // fills in the same order.
    beginResetModel();
    _rows.clear();
    endResetModel();
}

bool SearchResultsModel::_before(const SearchResult& a, const SearchResult& b) const {
    int order = 0;
    switch (_sort_column) {
        case Name:
            order = compare_text(a.title, b.title);
            break;
        case Size:
            order = compare_optional(size_in_bytes(a.size), size_in_bytes(b.size));
            break;
        case Seeds:
            order = a.seeders < b.seeders ? -1 : (a.seeders > b.seeders ? 1 : 0);
            break;
        case Leechers:
            order = a.leechers < b.leechers ? -1 : (a.leechers > b.leechers ? 1 : 0);
            break;
        case Source:
            order = compare_text(a.source, b.source);
            break;
        case Date:
            order = compare_optional(date_seconds(a.published_at), date_seconds(b.published_at));
            break;
        default:
            // With no column chosen all hits count as equal, which makes add() append.
            return false;
    }
    // Equal hits must come before each other in neither direction, as the sort algorithms require;
    // negating the ascending answer would break that.
    return _sort_order == Qt::AscendingOrder ? order < 0 : order > 0;
}

void SearchResultsModel::add(const std::vector<SearchResult>& hits) {
    for (const SearchResult& hit : hits) {
        // Each hit goes where the current order puts it, after its equals.
        auto at = std::upper_bound(
            _rows.begin(), _rows.end(), hit,
            [this](const SearchResult& a, const SearchResult& b) { return _before(a, b); });
        // The row is worked out before the insertion, which invalidates the iterator. With sizes
        // 1, 2, 2, 3 a new 2 gets row 3.
        const int row = static_cast<int>(at - _rows.begin());
        beginInsertRows({}, row, row);
        _rows.insert(at, hit);
        endInsertRows();
    }
}

void SearchResultsModel::sort(int column, Qt::SortOrder order) {
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Read after the signal, since views may make persistent indexes in answer to it.
    const QModelIndexList before = persistentIndexList();
    std::vector<size_t> moved(_rows.size());
    for (size_t i = 0; i < moved.size(); ++i)
        moved[i] = i;
    // Set before sorting because _before reads them; later add() calls rely on the same order.
    _sort_column = column;
    _sort_order = order;
    // Sorts row numbers, so the hits stay in place while they are compared; ties keep their
    // earlier order.
    std::stable_sort(moved.begin(), moved.end(),
                     [this](size_t a, size_t b) { return _before(_rows[a], _rows[b]); });
    std::vector<SearchResult> sorted;
    sorted.reserve(_rows.size());
    std::vector<int> new_row(_rows.size());
    for (size_t i = 0; i < moved.size(); ++i) {
        // The inverse of moved: sizes 30, 10, 20 ascending give moved {1, 2, 0} and new_row {2, 0,
        // 1}.
        new_row[moved[i]] = static_cast<int>(i);
        sorted.push_back(std::move(_rows[moved[i]]));
    }
    _rows.swap(sorted);
    QModelIndexList after;
    // Lets selections follow their hits. The two lists are paired by position, so the order of
    // before is kept.
    for (const QModelIndex& index : before)
        after << this->index(new_row[static_cast<size_t>(index.row())], index.column());
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

int SearchResultsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int SearchResultsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const SearchResult& hit = _rows[static_cast<size_t>(index.row())];
    if (role == Qt::TextAlignmentRole)
        return index.column() == Name ? QVariant(Qt::AlignLeft | Qt::AlignVCenter)
                                      : QVariant(Qt::AlignCenter);
    if (role == Qt::ToolTipRole && index.column() == Name)
        return plain_text_tooltip(qs(hit.title));
    // The cell shows just the day, so the tooltip gives the source's own text.
    if (role == Qt::ToolTipRole && index.column() == Date)
        return plain_text_tooltip(qs(hit.published_at));
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
        case Name:
            return qs(hit.title);
        case Size:
            return qs(hit.size);
        case Seeds:
            return QString::number(hit.seeders);
        case Leechers:
            return QString::number(hit.leechers);
        case Source:
            return qs(hit.source);
        // The day is that of local time: "2024-03-05T23:30:00Z" shows as 2024-03-06 at UTC+3.
        case Date:
            // Dates read as one form, year-month-day; anything else as the source wrote it.
            if (std::optional<long long> seconds = date_seconds(hit.published_at))
                return QDateTime::fromSecsSinceEpoch(*seconds).toString("yyyy-MM-dd");
            return qs(hit.published_at);
    }
    return {};
}

QVariant SearchResultsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= ColumnCount)
        return {};
    return _headers[section];
}

}  // namespace talvoro
