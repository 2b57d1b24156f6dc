#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <optional>
#include <vector>

#include "i18n/i18n.h"
#include "search/plugin_base.h"

namespace talvoro {

// A size as sources write it ("700MB", "1.4 GiB", "3,2 ГБ"), in bytes; nullopt when the
// text is not a number with a known unit.
std::optional<double> size_in_bytes(const std::string& text);

// A publication date as sources write it (ISO, RFC 2822, "yyyy-MM-dd HH:mm"), in seconds
// since the epoch; nullopt when unrecognised.
std::optional<long long> date_seconds(const std::string& text);

// Links from plugins are only followed when they are what they claim to be: a web page
// or .torrent address is http(s) with a host, a magnet link starts with "magnet:?".
bool is_web_address(const std::string& text);
bool is_magnet_link(const std::string& text);

// The hits of the current search, kept in the order of the chosen column as they arrive.
class SearchResultsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Name, Size, Seeds, Leechers, Source, Date, ColumnCount };

    explicit SearchResultsModel(Translator tr, QObject* parent = nullptr);

    void clear();
    void add(const std::vector<SearchResult>& hits);
    const SearchResult& result(int row) const { return _rows[static_cast<size_t>(row)]; }
    void retranslate();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

private:
    bool _before(const SearchResult& a, const SearchResult& b) const;

    Translator _t;
    std::vector<SearchResult> _rows;
    int _sort_column = -1;  // arrival order until a column is chosen
    Qt::SortOrder _sort_order = Qt::AscendingOrder;
    QString _headers[ColumnCount];
};

}  // namespace talvoro
