/*
 * Places items left to right and starts a new row when the next one would pass the right edge. One
 * routine, _arrange, breaks the rows both for measuring (heightForWidth passes place = false) and
 * for placing (setGeometry passes true), so the height reported for a width matches the rows laid
 * out. The layout owns its items until takeAt hands one out.
 */
#include "ui/shell/flow_layout.h"

#include <QWidget>
#include <algorithm>
#include <vector>

namespace talvoro {

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent) {
    setSpacing(spacing);
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    // takeAt returns null once the list is empty, which ends the loop.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { _items.append(item); }

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

// As narrow as its widest item; the rest wraps.
QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : _items)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : _items) {
        if (item->isEmpty())
            continue;
        width += (width ? spacing() : 0) + item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    _arrange(rect, true);
}

int FlowLayout::_arrange(const QRect& rect, bool place) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    int y = area.y();
    std::vector<QLayoutItem*> row;
    int row_width = 0;
    int row_height = 0;
    // Items of one row share its middle line, so a check box sits level with the buttons.
    auto end_row = [&] {
        if (place) {
            int x = area.x();
            for (QLayoutItem* item : row) {
                const QSize hint = item->sizeHint();
                item->setGeometry(QRect(QPoint(x, y + (row_height - hint.height()) / 2), hint));
                x += hint.width() + spacing();
            }
        }
        y += row_height + spacing();
        row.clear();
        row_width = row_height = 0;
    };
    for (QLayoutItem* item : _items) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        // With spacing 6 and an area 100 wide, two items of 40 take 86; a third would need 132 and
        // wraps. An item wider than the area still gets a row of its own, since an empty row is
        // not closed.
        if (!row.empty() && row_width + spacing() + hint.width() > area.width())
            end_row();
        row_width += (row.empty() ? 0 : spacing()) + hint.width();
        row_height = std::max(row_height, hint.height());
        row.push_back(item);
    }
    if (!row.empty())
        end_row();
    // end_row leaves one spacing below the last row, taken off here; the max keeps an empty layout
    // at the origin from going negative.
    return std::max(0, y - spacing()) - rect.y() + contentsMargins().bottom();
}

}  // namespace talvoro
