#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "i18n/i18n.h"
#include "ui/shell/list_message_box.h"

class QLabel;
class QMenu;

class QTableWidget;
class QToolButton;

namespace talvoro {

// One message of the history; `time` is local HH:MM:SS.
struct NotificationRecord {
    QString time;
    QString title;
    QString message;
};

// The notifications page: a back button, the history table (newest first) and the text
// shown while the history is empty.
class NotificationsPage : public QWidget {
    Q_OBJECT
public:
    NotificationsPage(Translator tr, std::string theme, QWidget* parent = nullptr);

    QToolButton* back_button() const { return _notif_back_btn; }
    QTableWidget* notifications_table() const { return _table; }
    QLabel* empty_label() const { return _notifications_empty; }

    // Puts the record on top and drops rows beyond `max_rows` from the bottom.
    void prepend(const NotificationRecord& record, int max_rows);
    void set_empty_visible(bool visible);
    // Re-applies the table's own sheet for `theme`.
    void _apply_notifications_style(std::string_view theme);
    // Back button, headers and empty text in the current language.
    void apply_language();

signals:
    void back_requested();

private:
    Translator _t;
    QToolButton* _notif_back_btn;
    QTableWidget* _table;
    QLabel* _notifications_empty;
};

// The window's messages: the 200-entry history, the tray icon with its Show and Quit menu,
// and each message shown by the first that can: the desktop's notification service, a
// tray balloon, or one box in the window that gathers every message until it is closed,
// keeps its size however many come, and never blocks.
class Notifications : public QObject {
    Q_OBJECT
public:
    static constexpr int NOTIFICATIONS_MAX = 200;
    static constexpr int BALLOON_MS = 3000;

    // `window` parents the fall-back message box and the tray menu.
    Notifications(Translator tr, QWidget* window, QObject* parent = nullptr);
    ~Notifications() override;

    // Builds the page (once) and fills it with the history so far.
    NotificationsPage* _build_notifications_tab(std::string_view theme, QWidget* parent = nullptr);
    NotificationsPage* page() const { return _page; }

    // Creates and shows the tray icon: `icon`, else the application icon, else the drawn one.
    void _setup_tray(const QIcon& icon);
    QSystemTrayIcon* tray() const { return _tray.get(); }

    // A message the window shows (completions once the client lets them through).
    void notify(const QString& title, const QString& message);
    // "Torrent added": never held back.
    void _notify_added_torrent(const QString& name);
    void _show_toast(const QString& title, const QString& message);
    void _record_notification(const QString& title, const QString& message);
    void _show_in_box(const QString& title, const QString& message);
    void _on_tray_activated(QSystemTrayIcon::ActivationReason reason);

    const std::deque<NotificationRecord>& history() const { return _notifications; }

    // Whether a balloon can reach the user. Default: the tray icon is shown and the desktop
    // has a notification area. Replaceable so window logic can be driven without a desktop.
    void set_tray_usable_check(std::function<bool()> check) { _tray_usable = std::move(check); }
    bool tray_usable() const;
    // Where messages go before the tray (default: the desktop's notification service);
    // answers whether it took the message.
    using DesktopNotifier = std::function<bool(const QString& title, const QString& message)>;
    void set_desktop_notifier(DesktopNotifier notifier) { _desktop = std::move(notifier); }
    // The in-window box while it is open.
    ListMessageBox* open_box() const { return _box; }

signals:
    void show_requested();
    void quit_requested();
    // After a message went to the desktop, the tray or the in-window box.
    void shown_on_desktop(const QString& title, const QString& message);
    void shown_as_balloon(const QString& title, const QString& message);
    void shown_as_box(const QString& title, const QString& message);

private:
    Translator _t;
    QPointer<QWidget> _window;
    QPointer<NotificationsPage> _page;
    std::unique_ptr<QSystemTrayIcon> _tray;
    std::unique_ptr<QMenu> _tray_menu;
    std::deque<NotificationRecord> _notifications;
    std::function<bool()> _tray_usable;
    DesktopNotifier _desktop;
    // The box's headline: what it gathered, counted by title.
    QString _box_summary() const;

    QPointer<ListMessageBox> _box;
    std::vector<std::pair<QString, QString>> _box_messages;
};

}  // namespace talvoro
