#pragma once

#include <QIcon>

namespace talvoro {

// The icon files in "assets": every semrik_<size>.png from 512 down to 16 as sizes of one
// icon, else semrik.ico, else a null icon.
QIcon load_asset_icon();

}  // namespace talvoro
