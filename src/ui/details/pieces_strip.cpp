/*
 * Paints a piece map as a horizontal bar, one cell per pixel column. set_map stores the map and
 * schedules a repaint; paintEvent works the cells out again for the current width, so a resize
 * needs no stored state.
 */
#include "ui/details/pieces_strip.h"

#include <QPainter>

#include "client/details/pieces_summary.h"

namespace talvoro {

PiecesStrip::PiecesStrip(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(24);
}

void PiecesStrip::set_map(PieceMap map) {
    _map = std::move(map);
    update();
}

void PiecesStrip::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor missing(52, 58, 74);
    const QColor have(0x6D, 0x4C, 0xFF);
    const QColor downloading(0x3F, 0xE0, 0xB6);
    painter.fillRect(rect(), missing);
    const std::vector<StripCell> cells = strip_cells(_map, width());
    for (int x = 0; x < static_cast<int>(cells.size()); ++x) {
        const StripCell& cell = cells[static_cast<size_t>(x)];
        QColor color = missing;
        if (cell.downloading) {
            color = downloading;
        } else if (cell.have > 0.0) {
            color = have;
            // Blends over the missing colour painted before: a share of 0.5 gives 0.35 + 0.325 =
            // 0.675 opacity, and a tiny share still shows at about 0.35.
            color.setAlphaF(0.35 + 0.65 * cell.have);
        }
        painter.fillRect(QRect(x, 0, 1, height()), color);
    }
    painter.setPen(QColor(35, 45, 70));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace talvoro
