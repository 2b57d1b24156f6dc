/*
 * Delivers the program's notices and keeps a bounded history of them. Notifications first records
 * a notice, then tries the desktop's own notification, then a tray balloon, and finally a message
 * box that gathers further notices while it stays open. The signal emitted at the end tells which
 * route was taken. NotificationsPage is the view of the history, newest on top; it may be built
 * after notices have arrived, since the records are kept apart from it and replayed into it. The
 * tray icon also passes on requests to show or quit the program.
 */
#include "ui/pages/notifications.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QStyle>
#include <QTableWidget>
#include <QTime>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "core/log.h"
#include "platform/desktop_notifications.h"
#include "ui/shell/icons.h"
#include "ui/shell/list_message_box.h"
#include "ui/shell/theme.h"

namespace talvoro {

namespace {

QString tr_text(const Translator& t, const char* key) {
    return QString::fromStdString(t(key));
}

// The caller hands the item to a table through setItem(), which takes ownership of it.
QTableWidgetItem* make_item(const QString& text, Qt::Alignment align) {
    auto* item = new QTableWidgetItem(text);
    item->setTextAlignment(align);
    item->setFont(row_font());
    return item;
}

}  // namespace

NotificationsPage::NotificationsPage(Translator tr, std::string theme, QWidget* parent)
    : QWidget(parent), _t(tr) {
    setObjectName("notifications_tab");
    auto* layout = new QVBoxLayout(this);

    auto* row = new QHBoxLayout();
    _notif_back_btn = new QToolButton(this);
    _notif_back_btn->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    _notif_back_btn->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(_notif_back_btn, &QToolButton::clicked, this, &NotificationsPage::back_requested);
    row->addWidget(_notif_back_btn);
    row->addStretch(1);
    layout->addLayout(row);

    _table = new QTableWidget(0, 3, this);
    _table->setObjectName("notificationsTable");
    QHeaderView* header = _table->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    // Time and title take the width they need and the message gets what is left. With wrapping off
    // and a fixed row height, a long message ends in an ellipsis.
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    _table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    _table->verticalHeader()->setDefaultSectionSize(28);
    _table->setAlternatingRowColors(true);
    _table->setWordWrap(false);
    _table->setTextElideMode(Qt::ElideRight);
    style_table(*_table, theme);
    // Comes after style_table() because setStyleSheet() replaces whatever sheet the table already
    // has.
    _apply_notifications_style(theme);
    layout->addWidget(_table, 1);

    _notifications_empty = new QLabel(this);
    _notifications_empty->setAlignment(Qt::AlignCenter);
    _notifications_empty->setStyleSheet("opacity: 0.7;");
    layout->addWidget(_notifications_empty);

    // Fills in the button, header and label texts, so all three widgets must exist by now.
    apply_language();
}

void NotificationsPage::prepend(const NotificationRecord& record, int max_rows) {
    _table->insertRow(0);
    _table->setItem(0, 0, make_item(record.time, Qt::AlignCenter));
    _table->setItem(0, 1, make_item(record.title, Qt::AlignLeft | Qt::AlignVCenter));
    _table->setItem(0, 2, make_item(record.message, Qt::AlignLeft | Qt::AlignVCenter));
    // New rows enter at the top, so the oldest is at the bottom and goes first. With max_rows at
    // 3, a fourth notice pushes out the last row.
    while (_table->rowCount() > max_rows)
        _table->removeRow(_table->rowCount() - 1);
}

void NotificationsPage::set_empty_visible(bool visible) {
    _notifications_empty->setVisible(visible);
}

void NotificationsPage::_apply_notifications_style(std::string_view theme) {
    _table->setStyleSheet(notifications_style(theme));
}

void NotificationsPage::apply_language() {
    _notif_back_btn->setText(tr_text(_t, "vpn_back"));
    _table->setHorizontalHeaderLabels(
        {tr_text(_t, "header_time"), tr_text(_t, "header_title"), tr_text(_t, "header_message")});
    _notifications_empty->setText(tr_text(_t, "notifications_empty"));
}

// The default desktop route forwards to the platform function, whose result decides in
// _show_toast() whether the other routes are tried.
Notifications::Notifications(Translator tr, QWidget* window, QObject* parent)
    : QObject(parent),
      _t(tr),
      _window(window),
      _desktop([](const QString& title, const QString& message) {
          return show_desktop_notification(title.toStdString(), message.toStdString());
      }) {}

Notifications::~Notifications() {
    if (_tray)
        _tray->hide();
}

NotificationsPage* Notifications::_build_notifications_tab(std::string_view theme,
                                                           QWidget* parent) {
    // The page is built once; a later call returns it and ignores the theme and parent it was
    // given.
    if (_page)
        return _page;
    _page = new NotificationsPage(_t, std::string(theme), parent);
    // Records run from oldest to newest and each goes in at the top, so A, B, C end up as C, B, A,
    // the same order that live notices produce.
    for (const NotificationRecord& record : _notifications)
        _page->prepend(record, NOTIFICATIONS_MAX);
    _page->set_empty_visible(_notifications.empty());
    return _page;
}

void Notifications::_setup_tray(const QIcon& icon) {
    if (_tray)
        return;
    QIcon tray_icon = icon;
    // A tray icon needs a picture to be visible, so a null icon falls back to the application's
    // window icon and then to the loaded one.
    if (tray_icon.isNull())
        tray_icon = QApplication::windowIcon();
    if (tray_icon.isNull())
        tray_icon = _load_app_icon();
    _tray = std::make_unique<QSystemTrayIcon>(tray_icon);
    _tray->setToolTip(tr_text(_t, "app_title"));

    _tray_menu = std::make_unique<QMenu>();
    _tray_menu->addAction(tr_text(_t, "tray_show"), this, &Notifications::show_requested);
    _tray_menu->addAction(tr_text(_t, "tray_quit"), this, &Notifications::quit_requested);
    // setContextMenu() does not take ownership, so the menu is held in a member to live as long as
    // the icon uses it.
    _tray->setContextMenu(_tray_menu.get());

    connect(_tray.get(), &QSystemTrayIcon::activated, this, &Notifications::_on_tray_activated);
    _tray->show();
}

void Notifications::notify(const QString& title, const QString& message) {
    _show_toast(title, message);
}

void Notifications::_notify_added_torrent(const QString& name) {
    const std::string text = _t("notify_added_text", {{"name", name.toStdString()}});
    _show_toast(tr_text(_t, "notify_added_title"), QString::fromStdString(text));
}

bool Notifications::tray_usable() const {
    // A callable set in _tray_usable replaces the real check entirely.
    if (_tray_usable)
        return _tray_usable();
    // A shown icon is not enough: without a notification area the balloon goes nowhere.
    return _tray && _tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void Notifications::_show_toast(const QString& title, const QString& message) {
    // A failure to record is logged and goes no further, so the user still gets to see the notice.
    try {
        _record_notification(title, message);
    } catch (const std::exception&) {
        log_caught("Notifications::_show_toast");
    }
    // The routes exclude each other: the first that accepts the notice ends the function, and the
    // box is the last resort that needs neither desktop service nor tray.
    if (_desktop && _desktop(title, message)) {
        emit shown_on_desktop(title, message);
        return;
    }
    // The pointer is tested separately because the _tray_usable callable can answer true when no
    // tray icon was set up.
    if (_tray && tray_usable()) {
        _tray->showMessage(title, message, QSystemTrayIcon::Information, BALLOON_MS);
        emit shown_as_balloon(title, message);
        return;
    }
    _show_in_box(title, message);
    emit shown_as_box(title, message);
}

void Notifications::_show_in_box(const QString& title, const QString& message) {
    // A new box starts a new list with just this notice, shown as title and headline. The box
    // deletes itself on closing, so _box must read as null afterwards for the next notice to come
    // through here.
    if (!_box) {
        _box_messages = {{title, message}};
        _box = new ListMessageBox(title, &_t, _window.data());
        _box->setWindowModality(Qt::NonModal);
        _box->setAttribute(Qt::WA_DeleteOnClose);
        // A notice must not take the keys from the dialog or field the user is typing in.
        _box->setAttribute(Qt::WA_ShowWithoutActivating);
        _box->set_headline(message);
        _box->show();
        return;
    }
    // The first notice was only a headline until now. When the second arrives, the first gets its
    // line too, ahead of the new one; from the third on the size is above 1 and just the new line
    // is added.
    if (_box_messages.size() == 1) {
        const auto& [first_title, first_message] = _box_messages.front();
        _box->add_line(first_title + ": " + first_message);
    }
    _box_messages.emplace_back(title, message);
    _box->add_line(title + ": " + message);
    // One notice's title no longer fits a box holding several, so the program's title replaces it
    // and the headline becomes a summary.
    _box->setWindowTitle(tr_text(_t, "app_title"));
    _box->set_headline(_box_summary());
    _box->raise();
}

// Counts the gathered notices by title, in order of first appearance. Titles A, B, A give A with 2
// and B with 1, so the result is the counted text for A, the separator, then plain B.
QString Notifications::_box_summary() const {
    const QString added = tr_text(_t, "notify_added_title");
    std::vector<std::pair<QString, int>> counts;
    for (const auto& [title, message] : _box_messages) {
        auto found = std::find_if(counts.begin(), counts.end(),
                                  [&](const auto& count) { return count.first == title; });
        if (found == counts.end())
            counts.emplace_back(title, 1);
        else
            ++found->second;
    }
    QStringList parts;
    for (const auto& [title, count] : counts) {
        const std::string number = std::to_string(count);
        if (count == 1)
            parts << title;
        else
            parts << QString::fromStdString(
                title == added ? _t("notify_added_count", {{"count", number}})
                               : _t("notify_title_count",
                                    {{"title", title.toStdString()}, {"count", number}}));
    }
    return parts.join(" · ");
}

void Notifications::_record_notification(const QString& title, const QString& message) {
    const QTime now = QTime::currentTime();
    NotificationRecord record{now.isValid() ? now.toString("HH:mm:ss") : QString(), title, message};
    _notifications.push_back(record);
    // Drops the oldest records at the front, with the same limit as the page's rows, so history
    // and table keep the same notices.
    while (_notifications.size() > static_cast<size_t>(NOTIFICATIONS_MAX))
        _notifications.pop_front();
    if (_page) {
        _page->prepend(record, NOTIFICATIONS_MAX);
        _page->set_empty_visible(_notifications.empty());
    }
}

void Notifications::_on_tray_activated(QSystemTrayIcon::ActivationReason reason) {
    // Other reasons, such as the right click that opens the context menu, must not bring up the
    // window.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
        emit show_requested();
}

}  // namespace talvoro
