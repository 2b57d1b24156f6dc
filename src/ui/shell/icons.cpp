/*
 * Supplies the program's icons, either from compiled-in PNG files or painted at run time.
 * _load_app_icon tries the resources first and falls back to a drawn badge; _emoji_icon paints a
 * single emoji in the same way, on a transparent image turned into a pixmap. Nothing is cached
 * here, so each call builds its icon anew.
 */
#include "ui/shell/icons.h"

#include <QFileInfo>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <exception>

#include "core/log.h"
#include "core/product.h"
#include "ui/shell/theme.h"

namespace talvoro {

QIcon load_asset_icon() {
    QIcon icon;
    for (int size : {512, 256, 128, 64, 48, 32, 24, 16}) {
        const QString file = QStringLiteral(":/icons/talvoro_%1.png").arg(size);
        if (QFileInfo::exists(file))
            icon.addFile(file, QSize(size, size));
    }
    return icon;
}

QIcon _load_app_icon() {
    try {
        QIcon icon = load_asset_icon();
        const QList<QSize> sizes = icon.availableSizes();
        // The emptiness test also protects the next step: minmax_element on an empty list returns
        // the end, which must not be dereferenced.
        if (!icon.isNull() && !sizes.isEmpty()) {
            const auto [smallest, largest] = std::minmax_element(
                sizes.begin(), sizes.end(),
                [](const QSize& a, const QSize& b) { return a.width() < b.width(); });
            _log("App icon: " + std::to_string(sizes.size()) + " sizes, " +
                 std::to_string(smallest->width()) + " to " + std::to_string(largest->width()) +
                 " px");
            return icon;
        }
    } catch (const std::exception& e) {
        _log(std::string("App icon failed: ") + e.what());
    }
    // Reached both when no asset was found and after an exception.
    _log("App icon: drawn");
    return _make_app_icon();
}

QIcon _make_app_icon() {
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);

    QLinearGradient gradient(QPointF(0, 0), QPointF(64, 64));
    gradient.setColorAt(0.0, QColor("#6D4CFF"));
    gradient.setColorAt(1.0, QColor("#20C6FF"));
    QPainterPath square;
    square.addRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
    painter.fillPath(square, gradient);

    install_font_fallbacks();
    QFont font("Segoe UI", 24);
    font.setBold(true);
    painter.setFont(font);
    const QString letters = QString::fromUtf8(INSTANCE_NAME).left(2).toUpper();
    const QRect area(0, 0, 64, 64);
    // The dark copy, one pixel down and right, must be drawn first so that the white letters lie
    // on top of their shadow.
    painter.setPen(QColor(0, 0, 0, 100));
    painter.drawText(area.translated(1, 1), Qt::AlignCenter, letters);
    painter.setPen(QColor("#FFFFFF"));
    painter.drawText(area, Qt::AlignCenter, letters);
    // Painting has to end before the image is converted.
    painter.end();
    return QIcon(QPixmap::fromImage(image));
}

QIcon _emoji_icon(const QString& emoji, int size) {
    // A size of zero or less would give a null image that can't be painted on.
    size = std::max(size, 1);
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // The font is a little smaller than the icon but not below 10: size 22 gives 18, size 12 gives
    // 10.
    painter.setFont(emoji_font(std::max(size - 4, 10)));
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, emoji);
    painter.end();
    return QIcon(QPixmap::fromImage(image));
}

}  // namespace talvoro
