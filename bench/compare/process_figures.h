#pragma once

#include <sys/types.h>

#include <string>

namespace talvoro::bench {

// CPU seconds (user and system) the process has used, from /proc/<pid>/stat.
double cpu_seconds_of(pid_t pid);
// Its resident memory (VmRSS) in MiB.
double rss_mib_of(pid_t pid);
// Whether the child has ended; also true once its exit was collected by an earlier call.
bool has_exited(pid_t pid);
// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// What a shell command writes to its standard output.
std::string run_output(const std::string& command);

}  // namespace talvoro::bench
