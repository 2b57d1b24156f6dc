#pragma once

#include <QString>

namespace talvoro {

// A tooltip that shows `text` as it stands: Qt takes a tooltip that looks like markup for
// rich text, so outside words (names, tracker messages, errors) are escaped and marked as
// rich text that holds nothing but them. Empty stays empty (no tooltip).
QString plain_text_tooltip(const QString& text);

}  // namespace talvoro
