/*
 * Keeps open dialogs and a slow teardown from holding up a quit. Visible dialogs are rejected at
 * once, later ones through an event filter on the application, and a detached thread sets the
 * final time limit.
 */
#include "app/orderly_quit.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/log.h"

namespace talvoro {

void DialogCanceller::cancel_all() {
    if (!_cancelling) {
        _cancelling = true;
        qApp->installEventFilter(this);
    }
    for (QWidget* window : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(window);
        if (dialog && dialog->isVisible()) {
            _log(std::string("Quitting: cancelling the dialog ") +
                 dialog->metaObject()->className());
            dialog->reject();
        }
    }
}

bool DialogCanceller::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show) {
        auto* dialog = qobject_cast<QDialog*>(watched);
        // Queued, because during the Show event exec() has not entered its loop yet and reject
        // would have nothing to end.
        if (dialog && dialog->isWindow())
            QMetaObject::invokeMethod(dialog, &QDialog::reject, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

void end_process_after(std::chrono::seconds limit, int status) {
    std::thread([limit, status] {
        std::this_thread::sleep_for(limit);
        _log("Quit still not done after " + std::to_string(limit.count()) + " s; ending now");
        // Runs no destructors or exit handlers, which could block on the same stuck work.
        std::_Exit(status);
    }).detach();
}

}  // namespace talvoro
