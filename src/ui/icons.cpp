/*
 * Builds one icon from the PNG sizes that exist and tries the .ico only when none was usable; the
 * relative paths resolve against the working directory.
 */
#include "ui/icons.h"

#include <QFileInfo>

namespace talvoro {

QIcon load_asset_icon() {
    QIcon icon;
    for (int size : {512, 256, 128, 64, 48, 32, 24, 16}) {
        const QString file = QStringLiteral("assets/semrik_%1.png").arg(size);
        if (QFileInfo::exists(file))
            icon.addFile(file, QSize(size, size));
    }
    if (!icon.isNull())
        return icon;
    if (QFileInfo::exists("assets/semrik.ico"))
        return QIcon("assets/semrik.ico");
    return {};
}

}  // namespace talvoro
