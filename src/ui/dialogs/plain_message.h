#pragma once

#include <QMessageBox>

namespace talvoro {

// A modal message box whose text is shown as it stands. Texts that carry outside words (a
// torrent's name, a path, a library's or a server's error) go through it, so that markup
// in them is never rendered and never loads a picture.
QMessageBox::StandardButton show_plain_message(QWidget* parent, QMessageBox::Icon icon,
                                               const QString& title, const QString& text);

}  // namespace talvoro
