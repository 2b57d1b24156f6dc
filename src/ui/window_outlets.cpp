/*
 * Passes each request straight on to the notifications, the prompts, the update controller or Qt,
 * and keeps no state, so a subclass can replace any single one without affecting the others.
 */
#include "ui/window_outlets.h"

#include <QCursor>
#include <QDialog>
#include <QMenu>
#include <QSystemTrayIcon>

#include "ui/dialogs/file_assoc_prompt.h"
#include "ui/dialogs/update_dialogs.h"
#include "ui/pages/notifications.h"

namespace talvoro {

void WindowOutlets::notify(Notifications& notifications, const std::string& title,
                           const std::string& message) {
    notifications.notify(QString::fromStdString(title), QString::fromStdString(message));
}

void WindowOutlets::ask_file_association(QWidget* window, Config& config) {
    _prompt_file_association(window, config);
}

void WindowOutlets::check_updates(UpdateController& updates, bool force) {
    updates._check_updates(force);
}

QAction* WindowOutlets::run_menu(QMenu& menu) {
    // Blocks in the menu's own event loop until an entry is chosen or the menu is dismissed.
    return menu.exec(QCursor::pos());
}

bool WindowOutlets::run_dialog(QDialog& dialog) {
    return dialog.exec() == QDialog::Accepted;
}

bool WindowOutlets::tray_available() {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace talvoro
