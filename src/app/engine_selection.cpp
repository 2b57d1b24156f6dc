/*
 * Picks the engine the program runs with by trying two constructors in turn and keeping the first
 * that succeeds. The builders turn exceptions into an `Attempt`, so `_select_engine` decides by
 * looking at pointers alone. The command line sets which builder goes first, and the other is
 * called only after that one failed.
 */
#include "app/engine_selection.h"

#include "app/command_line.h"
#include "core/config.h"
#include "core/log.h"
#include "engine/core_proxy.h"
#include "engine/core_worker.h"
#include "engine/torrent_core.h"

namespace talvoro {

namespace {

// Result of one try: `engine` is set on success; otherwise it is null and `error` says why.
struct Attempt {
    std::unique_ptr<CoreInterface> engine;
    std::string error;
};

std::string text_of(const std::exception& failure) {
    return failure.what();
}

Attempt build_in_process(Config& config) {
    try {
        // A failure asked for by name is thrown inside the try, so it takes the same path to the
        // fall-back as a real one.
        if (engine_failure_requested("in_process"))
            throw EngineError(kEngineFailureText);
        return {std::make_unique<TorrentCore>(config), {}};
    } catch (const std::exception& failure) {
        return {nullptr, text_of(failure)};
    } catch (...) {
        // Catches what does not derive from std::exception, which would otherwise escape and end
        // the selection before the fall-back was tried.
        return {nullptr, "unknown failure"};
    }
}

Attempt build_proxy(Config& config) {
    try {
        return {std::make_unique<CoreProxy>(config), {}};
    } catch (const std::exception& failure) {
        return {nullptr, text_of(failure)};
    } catch (...) {
        return {nullptr, "unknown failure"};
    }
}

}  // namespace

EngineSelection _select_engine(Config& config, const CommandLine& options) {
    EngineSelection selection;
    selection.core_enabled = !options.no_core;
    if (!selection.core_enabled)
        return selection;
    // The pre-flight probe (skipped by --skip-probe) always passes in this build.

    Attempt first;
    Attempt second;
    if (!options.core_proxy) {
        first = build_in_process(config);
        if (first.engine) {
            _log("Core started in-process (frozen)");
        } else {
            _log("Core in-process failed: " + first.error);
            second = build_proxy(config);
            if (second.engine)
                _log("Core process started (fallback)");
        }
    } else {
        first = build_proxy(config);
        if (first.engine) {
            _log("Core process started");
        } else {
            _log("Core process failed: " + first.error + "; trying in-process fallback");
            second = build_in_process(config);
            if (second.engine)
                _log("Core started in-process (fallback)");
        }
    }

    // At most one attempt holds an engine here, since the second is made only when the first has
    // none.
    if (first.engine) {
        selection.core_instance = std::move(first.engine);
    } else if (second.engine) {
        selection.core_instance = std::move(second.engine);
    } else {
        selection.core_enabled = false;
        // The reason carries the second failure only; the first is found in the log, written
        // before the fall-back began.
        selection.core_reason = "Core disabled: " + second.error;
        _log(*selection.core_reason);
    }
    return selection;
}

}  // namespace talvoro
