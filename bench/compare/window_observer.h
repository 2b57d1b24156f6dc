#pragma once

#include <string>

namespace talvoro::bench {

// Arms an observer inside the program's own process, started with its QApplication: a
// 10 ms heartbeat whose lateness is the event loop's stall, and the moment the window's
// client has finished its restore with all `torrent_count` rows in the torrent table.
// It appends to `figures_file`:
//   "restore_finished <steady second> <longest stall ms until then>" when the client says so,
//   "restored <steady second> <longest stall ms until then>" once all are restored, and at
//   exit "stall <steady second> <longest stall ms within it>" for each second with a stall.
// The heartbeat's first beat is not counted: the loop only starts with it. SIGUSR1 stops the
// heartbeat, whose wake-ups would weigh on an idle figure of CPU, and SIGUSR2 starts it again.
void arm_window_observer(std::string figures_file, int torrent_count);

}  // namespace talvoro::bench
