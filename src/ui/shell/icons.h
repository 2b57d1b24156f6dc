#pragma once

#include <QIcon>
#include <QString>

namespace talvoro {

// The application icon compiled into the program: every talvoro_<size>.png of the resources,
// 512 down to 16, as sizes of one icon; a null icon when there are none.
QIcon load_asset_icon();

// The window and tray icon: the asset icon, or the drawn one when there is none.
QIcon _load_app_icon();

// 64 x 64: a rounded gradient square with the product's first two letters.
QIcon _make_app_icon();

// A transparent size x size icon with the emoji drawn centred in the colour-emoji font.
QIcon _emoji_icon(const QString& emoji, int size = 22);

}  // namespace talvoro
