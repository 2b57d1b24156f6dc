#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include "core/product.h"
#include "platform/desktop_notifications.h"

namespace talvoro {

namespace {

const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";
const char* const kInterface = "org.freedesktop.Notifications";

// Servers that read markup in the body need names like "<b>x</b>" escaped; the others
// show the text as it is.
bool reads_markup(QDBusConnection& bus) {
    QDBusMessage ask =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities");
    QDBusReply<QStringList> caps = bus.call(ask, QDBus::Block, 2000);
    return caps.isValid() && caps.value().contains("body-markup");
}

}  // namespace

bool show_desktop_notification(const std::string& title, const std::string& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface() ||
        !bus.interface()->isServiceRegistered(kService).value())
        return false;
    QString text = QString::fromStdString(body);
    if (reads_markup(bus))
        text = text.toHtmlEscaped();
    QDBusMessage notify = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    notify << QString::fromLatin1(INSTANCE_NAME) << 0u << QString::fromLatin1(ICON_NAME)
           << QString::fromStdString(title) << text << QStringList() << QVariantMap() << -1;
    // No wait for the answer: a slow service must not hold up the window.
    return bus.send(notify);
}

}  // namespace talvoro
