#pragma once

#include <QAbstractTableModel>
#include <vector>

#include "engine/records.h"
#include "i18n/i18n.h"

namespace talvoro {

// The trackers of one torrent as the engine reports them, and the lists that adding,
// editing or removing one of them would give (for set_trackers).
class TrackersModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { Url, Tier, Status, Message, Peers, Seeds, NextAnnounce, ColumnCount };

    explicit TrackersModel(const Translator& t, QObject* parent = nullptr);

    void set_rows(std::vector<TrackerRow> rows);
    const std::vector<TrackerRow>& rows() const { return _rows; }

    // A new tracker goes into a tier after the last one, so it does not take the place of
    // a working one. Empty and duplicate URLs change nothing.
    std::vector<TrackerRow> with_added(const std::string& url) const;
    std::vector<TrackerRow> with_edited(int row, const std::string& url) const;
    std::vector<TrackerRow> with_removed(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    bool has_url(const std::string& url) const;

    const Translator& _t;
    std::vector<TrackerRow> _rows;
};

}  // namespace talvoro
