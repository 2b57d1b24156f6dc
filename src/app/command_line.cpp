/*
 * Turns the arguments into options, a help text or an error text, without printing or exiting
 * itself. One table of flags drives both the parser and the help, so a new flag needs a bool in
 * CommandLine and a row in flag_specs, plus its mention in kUsage, which is written by hand.
 */
#include "app/command_line.h"

#include <array>

#include "core/paths.h"

namespace talvoro {

namespace {

constexpr const char* kUsage =
    "usage: talvoro [-h] [--diag] [--no-core] [--debug] [--core-proxy] [--skip-probe] "
    "[paths ...]\n";

struct FlagSpec {
    const char* name;
    // A pointer to member, so that the parser can set the matching option without a branch per
    // flag.
    bool CommandLine::*field;
    std::string help;
};

std::array<FlagSpec, 5> flag_specs() {
    return {{
        {"--diag", &CommandLine::diag, "write diagnostics to " + log_path().string()},
        {"--no-core", &CommandLine::no_core, "start UI without torrent core"},
        {"--debug", &CommandLine::debug, "extra debug logging"},
        {"--core-proxy", &CommandLine::core_proxy, "force core in separate process (proxy)"},
        {"--skip-probe", &CommandLine::skip_probe, "skip libtorrent probe"},
    }};
}

std::string help_text() {
    std::string text = std::string(kUsage) + "\npositional arguments:\n";
    text += "  paths         files or magnet links to open\n\noptions:\n";
    text += "  -h, --help    show this help message and exit\n";
    for (const FlagSpec& flag : flag_specs()) {
        std::string name = flag.name;
        // Pads the name to 14 columns: "--diag" gets 8 spaces, "--skip-probe" gets 2. A name of 14
        // or more still gets one.
        text += "  " + name + std::string(name.size() < 14 ? 14 - name.size() : 1, ' ') +
                flag.help + "\n";
    }
    return text;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
    ParseOutcome outcome;
    const auto specs = flag_specs();
    bool only_positionals = false;
    for (const std::string& arg : args) {
        // A lone "-" and an empty argument count as paths, and after "--" so does everything, even
        // "--debug".
        if (only_positionals || arg.empty() || arg[0] != '-' || arg == "-") {
            outcome.options.paths.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_positionals = true;
            continue;
        }
        // The first help flag or unknown flag ends the parse, so in "-h --bogus" the help wins and
        // in "--bogus -h" the error does.
        if (arg == "-h" || arg == "--help") {
            outcome.kind = ParseOutcome::Kind::help;
            outcome.message = help_text();
            return outcome;
        }
        const FlagSpec* match = nullptr;
        for (const FlagSpec& flag : specs) {
            if (arg == flag.name)
                match = &flag;
        }
        if (!match) {
            outcome.kind = ParseOutcome::Kind::error;
            outcome.message =
                std::string(kUsage) + "talvoro: error: unrecognized arguments: " + arg + "\n";
            return outcome;
        }
        outcome.options.*(match->field) = true;
    }
    return outcome;
}

}  // namespace talvoro
