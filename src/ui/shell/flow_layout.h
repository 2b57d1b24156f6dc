#pragma once

#include <QLayout>
#include <QList>

namespace talvoro {

// Lays its items out in a row that wraps onto further rows when the width runs out, so a
// row of buttons never makes the window wider than the screen.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 6);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(_items.size()); }
    QLayoutItem* itemAt(int index) const override { return _items.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return _arrange(QRect(0, 0, width, 0), false); }
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    int _arrange(const QRect& rect, bool place) const;

    QList<QLayoutItem*> _items;
};

}  // namespace talvoro
