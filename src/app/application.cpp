/*
 * Wraps Qt's event delivery in a catch-all: an exception that escapes a handler is reported, and
 * the event counts as not handled.
 */
#include "app/application.h"

#include <exception>

#include "app/crash_handler.h"

namespace talvoro {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        report_unhandled_failure(std::current_exception());
        return false;
    }
}

}  // namespace talvoro
