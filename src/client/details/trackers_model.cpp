/*
 * Presents one torrent's trackers as a Qt table and works out what the list would be after an
 * edit. The shown rows change only through set_rows. The with_ methods copy the rows, apply one
 * change and return the copy, so the table shows an edit only after a caller passes new rows in. A
 * refused edit returns the list as it was, with no separate error.
 */
#include "client/details/trackers_model.h"

#include <algorithm>

#include "client/format.h"
#include "core/text.h"

namespace talvoro {

TrackersModel::TrackersModel(const Translator& t, QObject* parent)
    : QAbstractTableModel(parent), _t(t) {}

void TrackersModel::set_rows(std::vector<TrackerRow> rows) {
    // A different row count needs a full reset, because dataChanged may only announce new values
    // in rows that already exist. With an equal count the rows are refreshed in place, so a view
    // keeps its selection.
    if (rows.size() != _rows.size()) {
        beginResetModel();
        _rows = std::move(rows);
        endResetModel();
        return;
    }
    _rows = std::move(rows);
    // Without rows, rowCount() - 1 would be -1 and give no valid bottom index, so nothing is
    // announced.
    if (!_rows.empty())
        emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
}

bool TrackersModel::has_url(const std::string& url) const {
    return std::any_of(_rows.begin(), _rows.end(),
                       [&](const TrackerRow& row) { return row.name == url; });
}

std::vector<TrackerRow> TrackersModel::with_added(const std::string& url) const {
    std::vector<TrackerRow> out = _rows;
    const std::string clean = trim(url);
    if (clean.empty() || has_url(clean))
        return out;
    // One above the highest tier in use: tiers 0, 0 and 2 give 3, and an empty list gives 0.
    int tier = 0;
    for (const TrackerRow& row : _rows)
        tier = std::max(tier, row.tier + 1);
    TrackerRow added;
    added.name = clean;
    added.tier = tier;
    out.push_back(added);
    return out;
}

std::vector<TrackerRow> TrackersModel::with_edited(int row, const std::string& url) const {
    std::vector<TrackerRow> out = _rows;
    const std::string clean = trim(url);
    // A row out of range, blank text or a URL held by another row leaves the list unchanged. The
    // row's own URL skips the duplicate test, since has_url would find the row itself.
    if (row < 0 || static_cast<size_t>(row) >= out.size() || clean.empty() ||
        (clean != out[static_cast<size_t>(row)].name && has_url(clean)))
        return out;
    out[static_cast<size_t>(row)].name = clean;
    return out;
}

std::vector<TrackerRow> TrackersModel::with_removed(int row) const {
    std::vector<TrackerRow> out = _rows;
    if (row >= 0 && static_cast<size_t>(row) < out.size())
        out.erase(out.begin() + row);
    return out;
}

int TrackersModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent is a cell, and cells have no children.
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int TrackersModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TrackersModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole ||
        static_cast<size_t>(index.row()) >= _rows.size())
        return {};
    const TrackerRow& row = _rows[static_cast<size_t>(index.row())];
    auto text = [](const std::string& s) { return QString::fromStdString(s); };
    switch (index.column()) {
        case Url:
            return text(row.name);
        case Tier:
            return row.tier;
        case Status:
            // Any status other than "ok" or "fail", an empty one included, reads as not contacted.
            if (row.status == "ok")
                return text(_t("details_tracker_working"));
            if (row.status == "fail")
                return text(_t("details_tracker_failing"));
            return text(_t("details_tracker_not_contacted"));
        case Message:
            return text(row.message);
        case Peers:
            return text(row.peers);
        case Seeds:
            return text(row.seeds);
        case NextAnnounce:
            return row.next_announce < 0
                       ? QString("--")
                       : text(format_eta(row.next_announce, get_language(_t.config())));
        default:
            return {};
    }
}

QVariant TrackersModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= ColumnCount)
        return {};
    // The keys stand in the order of the Column enum, so a new column needs its key at the same
    // position.
    static const char* const keys[] = {
        "details_header_url",          "details_header_tier",     "header_state",
        "details_header_message",      "details_header_leechers", "details_header_seeds",
        "details_header_next_announce"};
    return QString::fromStdString(_t(keys[section]));
}

}  // namespace talvoro
