/*
 * Runs the engine's torrent creation on a worker thread while a nested event loop keeps the
 * progress dialog responsive. Progress goes from worker to dialog as queued calls; a cancel goes
 * back through an atomic flag, which the engine gets as the callback's return value. The worker's
 * last act is to end the loop, after which the caller joins it.
 */
#include "ui/adding/creation_progress.h"

#include <QEventLoop>
#include <QProgressDialog>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include "engine/core_interface.h"

namespace talvoro {

namespace {

using Clock = std::chrono::steady_clock;
// The dialog needs no more than a few updates a second, however small the pieces.
constexpr auto kUpdateInterval = std::chrono::milliseconds(50);

}  // namespace

CreationOutcome create_with_progress(CoreInterface& core, const std::string& source,
                                     const std::string& output,
                                     const std::vector<std::string>& trackers, const QString& title,
                                     const QString& cancel_text,
                                     const std::function<QString(int done, int total)>& label,
                                     const std::function<void(QDialog&)>& attach) {
    QProgressDialog dialog;
    dialog.setObjectName("createProgress");
    dialog.setWindowTitle(title);
    dialog.setLabelText(label(0, 0));
    dialog.setCancelButtonText(cancel_text);
    dialog.setRange(0, 0);
    dialog.setMinimumDuration(0);
    dialog.setAutoClose(false);
    // With auto reset or auto close on, reaching the maximum would hide the dialog before the
    // engine call has returned.
    dialog.setAutoReset(false);
    attach(dialog);

    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};
    QObject::connect(&dialog, &QProgressDialog::canceled, [&] { cancelled = true; });
    QEventLoop waiting;
    CreationOutcome outcome;
    std::thread worker([&] {
        Clock::time_point last_update{};
        auto progress = [&](int done, int total) {
            const auto now = Clock::now();
            // With the last update at 100 ms, a report at 120 ms is dropped and one at 150 ms
            // passes; done == total passes at any time, so the final count is posted.
            if (done == total || now - last_update >= kUpdateInterval) {
                last_update = now;
                QMetaObject::invokeMethod(
                    &dialog,
                    [&dialog, &label, done, total] {
                        dialog.setMaximum(total);
                        dialog.setValue(done);
                        dialog.setLabelText(label(done, total));
                    },
                    Qt::QueuedConnection);
            }
            return !cancelled.load();
        };
        try {
            core.create_torrent_with_progress(source, output, trackers, progress);
        } catch (const std::exception& failure) {
            outcome.error = failure.what();
        }
        finished = true;
        // Queued, so a worker that ends before exec() starts still stops the loop; a direct quit()
        // would be lost then.
        QMetaObject::invokeMethod(&waiting, &QEventLoop::quit, Qt::QueuedConnection);
    });
    dialog.show();
    waiting.exec();
    // The program is quitting under the dialog: stop hashing rather than wait for it.
    if (!finished)
        cancelled = true;
    // The worker holds references to these locals, so it must end before they go and before
    // outcome is read.
    worker.join();
    outcome.cancelled = cancelled.load();
    return outcome;
}

}  // namespace talvoro
