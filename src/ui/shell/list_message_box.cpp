/*
 * Builds a dialog with a headline, a list hidden until the first line arrives and an OK button,
 * and sizes it to its text. set_headline and add_line work before and after the box is shown: both
 * end in _fit, which measures the wrapped lines, fixes the list's height and then resizes the
 * dialog around it. showEvent runs _fit once more, because the list width used before the show is
 * an estimate.
 */
#include "ui/shell/list_message_box.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/dialogs/dialog_localization.h"
#include "ui/shell/message_box_fit.h"
#include "ui/shell/theme.h"

namespace talvoro {

ListMessageBox::ListMessageBox(const QString& title, const Translator* translator, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(title);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto* layout = new QVBoxLayout(this);
    _headline = new QLabel(this);
    _headline->setTextFormat(Qt::PlainText);
    _headline->setWordWrap(true);
    layout->addWidget(_headline);
    _list = new QListWidget(this);
    _list->setWordWrap(true);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The lines are only for reading, so the list takes neither a selection nor the keyboard
    // focus.
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setFocusPolicy(Qt::NoFocus);
    _list->hide();
    layout->addWidget(_list, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    _localize_dialog_buttons(buttons, translator);
    drop_button_icons(*buttons);
    _ok = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    const QScreen* screen = parent ? parent->screen() : this->screen();
    const int room = screen ? screen->availableGeometry().width() : 800;
    // 560 pixels wide, or 40 less than the available screen width when that is smaller: 480 gives
    // 440.
    resize(std::min(560, room - 40), sizeHint().height());
}

void ListMessageBox::set_headline(const QString& text) {
    _headline->setText(text);
    _fit();
}

void ListMessageBox::add_line(const QString& text) {
    auto* item = new QListWidgetItem(text, _list);
    item->setToolTip(text);
    // The list must be shown before _fit, as a hidden widget is left out of the layout's height.
    _list->show();
    _list->scrollToItem(item);
    _fit();
}

void ListMessageBox::_fit() {
    // The list is as tall as its first few lines, wrapped at the width it has (or will have
    // once shown); the rest scroll. The view's own row hints ignore the wrapping.
    const int text_width = std::max(
        80, (_list->isVisible() ? _list->viewport()->width()
                                : width() - layout()->contentsMargins().left() -
                                      layout()->contentsMargins().right() -
                                      2 * _list->frameWidth()) -
                _list->verticalScrollBar()->sizeHint().width() - 8);
    const QFontMetrics metrics = _list->fontMetrics();
    int height = 2 * _list->frameWidth();
    // Each counted row adds its wrapped height plus 4 pixels; from the ninth line on the height
    // stays put and the list scrolls.
    for (int row = 0; row < std::min(_list->count(), VISIBLE_LINES); ++row)
        height += metrics
                      .boundingRect(QRect(0, 0, text_width, 0), Qt::TextWordWrap,
                                    _list->item(row)->text())
                      .height() +
                  4;
    _list->setFixedHeight(height);
    // The layout has to take in the new list height before it is asked for the dialog's. The width
    // is kept; only the height follows the text.
    layout()->activate();
    resize(width(), layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width())
                                                  : sizeHint().height());
    // A box not shown yet is placed by the show.
    if (isVisible())
        keep_on_screen(*this);
}

void ListMessageBox::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Lines wrap at the width the list has only now.
    _fit();
}

}  // namespace talvoro
