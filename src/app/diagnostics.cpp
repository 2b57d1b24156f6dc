/*
 * Writes a block of log lines describing the build and the machine, through `_log`, under one
 * heading. The language level and compiler version are fixed at compile time, while the system,
 * Qt, libtorrent and folder values are asked for at each call.
 */
#include "app/diagnostics.h"

#include <QString>
#include <QSysInfo>
#include <QtGlobal>
#include <string>

#include "app/process_info.h"
#include "core/log.h"
#include "core/paths.h"
#include "engine/engine_info.h"

namespace talvoro {

void _print_diag() {
    _log("=== DIAG ===");
    _log("runtime: C++ " + std::to_string(__cplusplus) + " (g++ " + __VERSION__ + ")");
    _log("executable: " + executable_path());
    _log("platform: " + QSysInfo::prettyProductName().toStdString() + " " +
         QSysInfo::kernelType().toStdString() + " " + QSysInfo::kernelVersion().toStdString() +
         " " + QSysInfo::currentCpuArchitecture().toStdString());
    _log(std::string("Qt: ") + qVersion());
    _log("libtorrent: " + libtorrent_version());
    _log("data folder: " + utf8_of(data_dir()));
    _log("temp folder: " + utf8_of(temp_dir()));
}

}  // namespace talvoro
