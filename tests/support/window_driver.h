#pragma once

// Drives the real window as a person does: clicks reach the native window at a point and
// go through the event filters to the widget under it; keys go to the focused widget
// through the shortcuts. Rows are found where the torrents show in the present sort.
#include <QHeaderView>
#include <QWidget>
#include <QWindow>
#include <QtTest>
#include <string>

#include "ui/main_window.h"
#include "ui/table/active_table_view.h"
#include "ui/table/torrent_table.h"

namespace talvoro::testing {

inline ActiveTableView& torrent_table(MainWindow& window) {
    return *window.findChild<ActiveTableView*>("active_table");
}

// The row a torrent shows at, in the order on screen, or -1.
inline int shown_row(MainWindow& window, const std::string& info_hash) {
    return torrent_table(window).table_model().row_of(info_hash);
}

// A click as the desktop delivers it: to the native window first, then to the widget under
// the point (the centre of `target` unless given).
inline void window_click(QWidget* target, QPoint pos = {}, Qt::MouseButton button = Qt::LeftButton,
                         Qt::KeyboardModifiers modifiers = {}) {
    if (pos.isNull())
        pos = target->rect().center();
    QWidget* top = target->window();
    QTest::mouseClick(top->windowHandle(), button, modifiers, target->mapTo(top, pos));
}

// Scrolls a shown row into view, as the user would, and clicks its name cell.
inline void click_row(MainWindow& window, int row, Qt::KeyboardModifiers modifiers = {}) {
    ActiveTableView& table = torrent_table(window);
    const QModelIndex cell = table.model()->index(row, TorrentTableModel::Name);
    table.scrollTo(cell);
    window_click(table.viewport(), table.visualRect(cell).center(), Qt::LeftButton, modifiers);
}

inline void click_torrent(MainWindow& window, const std::string& info_hash,
                          Qt::KeyboardModifiers modifiers = {}) {
    const int row = shown_row(window, info_hash);
    QVERIFY2(row >= 0, info_hash.c_str());
    click_row(window, row, modifiers);
}

// A click on a column's header, which sorts by it.
inline void click_header(MainWindow& window, int column) {
    QHeaderView* header = torrent_table(window).horizontalHeader();
    const int x = header->sectionViewportPosition(column) + header->sectionSize(column) / 2;
    window_click(header->viewport(), QPoint(x, header->height() / 2));
}

// A key as the keyboard delivers it, to whatever has the focus.
inline void press_key(QWidget& window, Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(window.windowHandle(), key, modifiers);
}

}  // namespace talvoro::testing
