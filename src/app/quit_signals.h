#pragma once

#include <QObject>
#include <functional>

namespace talvoro {

// Turns SIGTERM, SIGINT and SIGHUP (logout, `kill`, Ctrl+C, a closed terminal) into a call
// on the GUI thread, so they end the program the same orderly way as an explicit quit.
// The signal handler only writes the signal's number to a pipe; a socket notifier reads it
// in the event loop. One instance at a time; the previous handlers come back when it goes.
// Windows has no such signals for a windowed program; there it does nothing.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    QuitSignals(std::function<void(int signal_number)> on_signal, QObject* parent = nullptr);
    ~QuitSignals() override;

private:
    void _drain();

    std::function<void(int)> _on_signal;
};

}  // namespace talvoro
