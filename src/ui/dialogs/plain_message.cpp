/*
 * Builds a QMessageBox instance, since the static QMessageBox helpers offer no way to force plain
 * text before the box is shown.
 */
#include "ui/dialogs/plain_message.h"

namespace talvoro {

QMessageBox::StandardButton show_plain_message(QWidget* parent, QMessageBox::Icon icon,
                                               const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace talvoro
