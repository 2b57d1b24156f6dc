#pragma once

namespace talvoro {

// Writes the diagnostics report to app.log, one line per item.
void _print_diag();

}  // namespace talvoro
