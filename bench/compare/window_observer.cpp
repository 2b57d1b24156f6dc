/*
 * Measures from inside the Qt event loop how late a 10 ms timer fires, and notes when the restore
 * is done. Arming stores the settings; the startup hook reads them while the application object is
 * being constructed, so arming has to come before that. The observer then looks for the main
 * window on its beats until it appears, and listens to its client. Signals reach it through a
 * pipe, so that the timer is touched in the event loop and not in a signal handler.
 */
#include "compare/window_observer.h"

#include <fcntl.h>
#include <unistd.h>
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fstream>
#include <map>

#include "client/client.h"
#include "compare/peer_probe.h"
#include "ui/main_window.h"
#include "ui/table/active_table_view.h"

namespace talvoro::bench {

namespace {

constexpr int kBeatMs = 10;

struct Armed {
    std::string file;
    int count = 0;
};

Armed& armed() {
    // A local static is built at its first use, so it does not depend on the order in which
    // globals are initialised.
    static Armed settings;
    return settings;
}

int g_signal_pipe[2] = {-1, -1};

// Calls nothing but write, which is allowed in a signal handler, and restores errno for the code
// it interrupted. SIGUSR1 sends 0, SIGUSR2 sends 1.
void on_heartbeat_signal(int number) {
    const int saved = errno;
    const char beat = number == SIGUSR2;
    ssize_t ignored = ::write(g_signal_pipe[1], &beat, 1);
    (void)ignored;
    errno = saved;
}

class WindowObserver : public QObject {
public:
    // The application object is the parent and so deletes the observer.
    WindowObserver() : QObject(qApp) {
        _heartbeat.setTimerType(Qt::PreciseTimer);
        _heartbeat.setInterval(kBeatMs);
        connect(&_heartbeat, &QTimer::timeout, this, [this] { _beat(); });
        _heartbeat.start();
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { _write_stalls(); });
        // Ahead of the window's own first tasks, so that its restore is watched from the start.
        QTimer::singleShot(0, this, [this] { _find_window(); });
        _listen_for_signals();
    }

private:
    void _listen_for_signals() {
        // Non-blocking at both ends: a full pipe cannot hang the signal handler, and the draining
        // loop ends once the pipe is empty.
        if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] { _switch_heartbeat(); });
        struct sigaction action {};
        action.sa_handler = on_heartbeat_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGUSR1, &action, nullptr);
        ::sigaction(SIGUSR2, &action, nullptr);
    }

    void _switch_heartbeat() {
        // Several signals may have queued up; the last one decides. -1 means that nothing was
        // read.
        char beat = 0, last = -1;
        while (::read(g_signal_pipe[0], &beat, 1) == 1)
            last = beat;
        if (last == 0) {
            _heartbeat.stop();
        } else if (last == 1 && !_heartbeat.isActive()) {
            // Forgets the last beat, so that the pause does not count as one long stall.
            _last = 0;
            _heartbeat.start();
        }
    }

    void _beat() {
        const double now = steady_seconds();
        if (_last > 0) {
            // Beats at 10.000 s and 10.037 s are 37 ms apart, so the second one is 27 ms late.
            const double late_ms = std::max(0.0, (now - _last) * 1000 - kBeatMs);
            if (!_restored)
                _restore_stall_ms = std::max(_restore_stall_ms, late_ms);
            // A stall is booked under the second in which it ended, and the longest one of that
            // second stays.
            double& second = _stalls[static_cast<long long>(std::floor(now))];
            second = std::max(second, late_ms);
        }
        _last = now;
        if (!_window)
            _find_window();
        else if (_restore_finished && !_restored && _rows() >= armed().count) {
            // Set once, which freezes _restore_stall_ms and keeps the line from being written
            // again. Rows are checked by beats, so the time can be about one beat late.
            _restored = true;
            _note("restored", now, _restore_stall_ms);
        }
    }

    void _find_window() {
        // The constructor's single shot and the beats both lead here; the check keeps the signal
        // from being connected twice.
        if (_window)
            return;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* window = qobject_cast<MainWindow*>(widget)) {
                _window = window;
                _table = window->findChild<ActiveTableView*>();
                connect(&window->client(), &Client::restore_finished, this, [this] {
                    _restore_finished = true;
                    _note("restore_finished", steady_seconds(), _restore_stall_ms);
                });
                return;
            }
        }
    }

    static void _note(const char* what, double when, double stall_ms) {
        // Opened and closed for each note, so the line is in the file as soon as this returns.
        std::ofstream(armed().file, std::ios::app)
            << what << " " << std::to_string(when) << " " << stall_ms << "\n";
    }

    int _rows() const { return _table && _table->model() ? _table->model()->rowCount() : 0; }

    void _write_stalls() {
        std::ofstream out(armed().file, std::ios::app);
        for (const auto& [second, late_ms] : _stalls)
            if (late_ms >= 1)
                out << "stall " << second << " " << late_ms << "\n";
    }

    QTimer _heartbeat;
    double _last = 0;
    MainWindow* _window = nullptr;
    ActiveTableView* _table = nullptr;
    bool _restore_finished = false;
    bool _restored = false;
    double _restore_stall_ms = 0;
    std::map<long long, double> _stalls;
};

void start_window_observer() {
    if (!armed().file.empty())
        new WindowObserver;
}

Q_COREAPP_STARTUP_FUNCTION(start_window_observer)

}  // namespace

void arm_window_observer(std::string figures_file, int torrent_count) {
    armed() = {std::move(figures_file), torrent_count};
}

}  // namespace talvoro::bench
