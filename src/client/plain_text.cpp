/*
 * Escapes the text and wraps it in a paragraph whose style keeps line breaks.
 */
#include "client/plain_text.h"

namespace talvoro {

QString plain_text_tooltip(const QString& text) {
    if (text.isEmpty())
        return {};
    return QStringLiteral("<p style=\"white-space: pre-wrap\">") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

}  // namespace talvoro
