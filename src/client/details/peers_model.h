#pragma once

#include <QAbstractTableModel>
#include <string>
#include <vector>

#include "engine/records.h"
#include "i18n/i18n.h"

namespace talvoro {

// The connected peers of one torrent, at most the engine's cap. Sorted through a proxy:
// SortRole gives numbers for the numeric columns.
class PeersModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Address, Client, Flags, Progress, Down, Up, Downloaded, Uploaded, ColumnCount };
    static constexpr int SortRole = Qt::UserRole + 1;
    static constexpr int kCap = 200;  // what get_peers hands out at most

    PeersModel(const Translator& t, std::string lang, QObject* parent = nullptr);

    void set_rows(std::vector<PeerRow> rows);
    void set_language(std::string lang) { _lang = std::move(lang); }
    const std::vector<PeerRow>& rows() const { return _rows; }
    // The list reached the cap, so more peers may be connected than shown.
    bool capped() const { return _rows.size() >= static_cast<size_t>(kCap); }
    // The line under the table when capped; empty otherwise.
    std::string cap_note() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    const Translator& _t;
    std::string _lang;
    std::vector<PeerRow> _rows;
};

}  // namespace talvoro
