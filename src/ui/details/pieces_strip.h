#pragma once

#include <QWidget>

#include "engine/records.h"

namespace talvoro {

// One bar across the widget's width: pieces we have, pieces being downloaded and missing
// pieces, each column painted from the pieces it covers.
class PiecesStrip : public QWidget {
    Q_OBJECT
public:
    explicit PiecesStrip(QWidget* parent = nullptr);
    void set_map(PieceMap map);
    const PieceMap& map() const { return _map; }
    QSize sizeHint() const override { return {400, 28}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PieceMap _map;
};

}  // namespace talvoro
