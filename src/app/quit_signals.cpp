/*
 * Carries quit signals from the signal handler into the Qt event loop through a non-blocking pipe.
 * The handler writes one byte, the notifier wakes `_drain`, and `_drain` calls the callback. The
 * pipe and the previous handlers are globals because a signal handler gets no object pointer.
 */
#include "app/quit_signals.h"

#include "core/log.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <csignal>

#include <cerrno>
#endif

namespace talvoro {

#ifndef _WIN32

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

int g_pipe[2] = {-1, -1};
// Indexed like `kQuitSignals`, so the two lengths must stay equal.
struct sigaction g_previous[3];

void on_quit_signal(int signal_number) {
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    ssize_t ignored = ::write(g_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int)> on_signal, QObject* parent)
    : QObject(parent), _on_signal(std::move(on_signal)) {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        _log("Quit signals not handled: no pipe");
        return;
    }
    // The pipe and its reader are ready before the first handler is installed, so an early signal
    // already has somewhere to go.
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &QuitSignals::_drain);
    for (size_t i = 0; i < std::size(kQuitSignals); ++i) {
        struct sigaction action {};
        action.sa_handler = on_quit_signal;
        sigemptyset(&action.sa_mask);
        // Restartable system calls cut short by the signal resume instead of failing with EINTR.
        action.sa_flags = SA_RESTART;
        ::sigaction(kQuitSignals[i], &action, &g_previous[i]);
    }
}

QuitSignals::~QuitSignals() {
    // Still -1 when no pipe could be made, in which case no handler was installed either.
    if (g_pipe[0] < 0)
        return;
    // Handlers go back before the pipe closes, so none of ours writes to a closed descriptor.
    for (size_t i = 0; i < std::size(kQuitSignals); ++i)
        ::sigaction(kQuitSignals[i], &g_previous[i], nullptr);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void QuitSignals::_drain() {
    unsigned char byte = 0;
    int last = 0;
    // Empties the pipe and keeps the last number: SIGHUP (1) followed by SIGTERM (15) before the
    // loop runs gives one call, with 15.
    while (::read(g_pipe[0], &byte, 1) == 1)
        last = byte;
    if (last == 0)
        return;
    _log("Signal " + std::to_string(last) + " received; quitting");
    if (_on_signal)
        _on_signal(last);
}

#else

QuitSignals::QuitSignals(std::function<void(int)> on_signal, QObject* parent)
    : QObject(parent), _on_signal(std::move(on_signal)) {}

QuitSignals::~QuitSignals() = default;

void QuitSignals::_drain() {}

#endif

}  // namespace talvoro
