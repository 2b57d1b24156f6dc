#pragma once

#include <QString>

class QFontMetrics;
class QMessageBox;
class QWidget;

namespace talvoro {

// `text` with a zero-width break chance inserted wherever a run without any (a long file
// name, an address) would be wider than `max_width`, so that it wraps instead of running
// past the box's edge.
QString with_break_chances(const QString& text, const QFontMetrics& metrics, int max_width);

// Gives a plain-text message box's long runs their break chances before the box sizes
// itself; Qt's own fall-back for such runs is lost when the label lays its text out again.
void fit_message_box(QMessageBox& box);

// Moves a top-level window so that it and its frame lie inside its screen's available area
// (its top left corner when it is larger).
void keep_on_screen(QWidget& window);

// Makes every message box of the application go through fit_message_box when it is shown.
// Idempotent.
void install_message_box_fitting();

}  // namespace talvoro
