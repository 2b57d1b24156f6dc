#pragma once

namespace talvoro {

// The program from its first step to the end of the event loop; returns the exit status.
int run_program(int argc, char** argv);

}  // namespace talvoro
