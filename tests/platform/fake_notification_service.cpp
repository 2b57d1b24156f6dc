// A stand-in for the desktop's notification service on a private session bus: prints
// every message it is handed, one line each, and offers body markup when asked to.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>

// Qt exports the slots under the interface named in the class info, not under the C++ class name.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit FakeNotifications(bool markup) : _markup(markup) {}

public slots:
    QStringList GetCapabilities() {
        return _markup ? QStringList{"body", "body-markup"} : QStringList{"body"};
    }
    // Qt picks the slot for a call by its parameter types, so the ones this service ignores must
    // stay in the signature.
    uint Notify(const QString& app, uint, const QString& icon, const QString& summary,
                const QString& body, const QStringList&, const QVariantMap&, int) {
        std::printf("NOTIFY|%s|%s|%s|%s\n", qPrintable(app), qPrintable(icon), qPrintable(summary),
                    qPrintable(body));
        // Standard output is a pipe here and so fully buffered; without the flush the reader would
        // wait for a line still held in this process.
        std::fflush(stdout);
        // The first id is 1, as 0 is no valid notification id.
        return ++_id;
    }

private:
    bool _markup;
    uint _id = 0;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    FakeNotifications service(app.arguments().contains("--markup"));
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object goes up before the name is claimed, so whoever sees the name finds the object
    // behind it.
    if (!bus.registerObject("/org/freedesktop/Notifications", &service,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService("org.freedesktop.Notifications"))
        return 1;
    std::printf("READY\n");
    std::fflush(stdout);
    return app.exec();
}

#include "fake_notification_service.moc"
