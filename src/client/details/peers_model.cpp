/*
 * Serves a snapshot of peer rows to Qt as a flat table. set_rows swaps the whole snapshot inside a
 * model reset, and data then builds each cell's text on request or hands out the raw number for
 * sorting. cap_note follows from the row count, so it has to be read again after each set_rows.
 */
#include "client/details/peers_model.h"

#include "client/format.h"

namespace talvoro {

PeersModel::PeersModel(const Translator& t, std::string lang, QObject* parent)
    : QAbstractTableModel(parent), _t(t), _lang(std::move(lang)) {}

void PeersModel::set_rows(std::vector<PeerRow> rows) {
    // Peers come and go between refreshes; a reset keeps the proxy's sort simple.
    beginResetModel();
    _rows = std::move(rows);
    endResetModel();
}

// A list of exactly kCap rows already gets the note, since the model cannot tell whether the
// engine had more to give.
std::string PeersModel::cap_note() const {
    return capped() ? _t("details_peers_capped", {{"count", std::to_string(kCap)}}) : std::string();
}

// Qt asks for the children of cells too; answering 0 for a valid parent keeps this a table and not
// a tree.
int PeersModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int PeersModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant PeersModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || static_cast<size_t>(index.row()) >= _rows.size())
        return {};
    const PeerRow& row = _rows[static_cast<size_t>(index.row())];
    // Sorted as text, "100.0%" would come before "20.0%", so numeric columns return the raw field.
    // Address, Client and Flags have no number and go on to their display text by changing `role`.
    if (role == SortRole) {
        switch (index.column()) {
            case Progress:
                return row.progress;
            case Down:
                return row.down;
            case Up:
                return row.up;
            case Downloaded:
                return row.downloaded;
            case Uploaded:
                return row.uploaded;
            default:
                role = Qt::DisplayRole;
                break;
        }
    }
    if (role != Qt::DisplayRole)
        return {};
    auto text = [](const std::string& s) { return QString::fromStdString(s); };
    switch (index.column()) {
        case Address:
            return text(row.ip);
        case Client:
            return text(row.client);
        case Flags:
            return text(row.flag_letters);
        case Progress:
            return QString::number(row.progress * 100.0, 'f', 1) + "%";
        case Down:
            return text(format_rate(static_cast<double>(row.down), _lang));
        case Up:
            return text(format_rate(static_cast<double>(row.up), _lang));
        case Downloaded:
            return text(format_bytes(static_cast<double>(row.downloaded), _lang));
        case Uploaded:
            return text(format_bytes(static_cast<double>(row.uploaded), _lang));
        default:
            return {};
    }
}

QVariant PeersModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= ColumnCount)
        return {};
    // One key per column in the order of Column, since `section` indexes it directly.
    static const char* const keys[] = {"header_ip",       "header_client", "header_flags",
                                       "header_progress", "header_down",   "header_up",
                                       "stat_downloaded", "stat_uploaded"};
    return QString::fromStdString(_t(keys[section]));
}

}  // namespace talvoro
