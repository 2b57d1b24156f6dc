#pragma once

#include <string>

class QAction;
class QDialog;
class QMenu;
class QWidget;

namespace talvoro {

class Config;
class Notifications;
class UpdateController;

// Where the window's features meet the desktop and the network: messages, the file
// association question, the update check and the modal runs of menus and dialogs. The
// window takes one at construction; tests hand in a subclass that answers for the user.
class WindowOutlets {
public:
    virtual ~WindowOutlets() = default;
    virtual void notify(Notifications& notifications, const std::string& title,
                        const std::string& message);
    virtual void ask_file_association(QWidget* window, Config& config);
    virtual void check_updates(UpdateController& updates, bool force);
    // The chosen entry, or null. Default: the menu at the cursor.
    virtual QAction* run_menu(QMenu& menu);
    // True for OK. Default: exec().
    virtual bool run_dialog(QDialog& dialog);
    // Whether the desktop has a notification area for the tray icon.
    virtual bool tray_available();
};

}  // namespace talvoro
