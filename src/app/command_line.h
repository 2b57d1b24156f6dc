#pragma once

#include <string>
#include <vector>

namespace talvoro {

struct CommandLine {
    bool diag = false;
    bool no_core = false;
    bool debug = false;
    bool core_proxy = false;
    bool skip_probe = false;
    std::vector<std::string> paths;
};

struct ParseOutcome {
    enum class Kind { run, help, error } kind = Kind::run;
    CommandLine options;
    std::string message;  // the help text, or the usage and error text
};

ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace talvoro
