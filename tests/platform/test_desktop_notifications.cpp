/*
 * Checks what show_desktop_notification hands to a notification service, over a session bus
 * started just for the test. main brings up the bus, puts its address into the environment and
 * then runs the tests. A test that needs a service starts the fake one as a child process,
 * compares the line it prints for the message and stops it again.
 */
#include <QDBusConnection>
#include <QProcess>
#include <QtTest>
#include <cstdlib>

#include "platform/desktop_notifications.h"
#include "support/test_home.h"

using namespace talvoro;

namespace {

// A session bus of the test's own, with the fake notification service on it when asked.
class PrivateBus {
public:
    PrivateBus() {
        _daemon.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        // If no address arrives within ten seconds it stays empty, and initTestCase stops the run.
        if (_daemon.waitForReadyRead(10000))
            address = QString::fromUtf8(_daemon.readLine()).trimmed();
    }
    ~PrivateBus() {
        // The service is a client of the daemon, so it goes first.
        stop_service();
        _daemon.kill();
        _daemon.waitForFinished(5000);
    }
    bool start_service(bool markup) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DBUS_SESSION_BUS_ADDRESS", address);
        _service.setProcessEnvironment(env);
        QStringList args;
        if (markup)
            args << "--markup";
        _service.start(QString::fromLocal8Bit(qgetenv("FAKE_NOTIFY_SERVICE")), args);
        // READY is printed once the name is claimed, so a message sent after this finds its
        // receiver.
        return _service.waitForReadyRead(10000) && _service.readLine().trimmed() == "READY";
    }
    void stop_service() {
        if (_service.state() == QProcess::NotRunning)
            return;
        _service.kill();
        _service.waitForFinished(5000);
    }
    QString next_line() {
        // A line that is already buffered brings no new signal, so waiting without this check
        // could run into the timeout.
        if (!_service.canReadLine() && !_service.waitForReadyRead(10000))
            return {};
        return QString::fromUtf8(_service.readLine()).trimmed();
    }
    QString address;

private:
    QProcess _daemon;
    QProcess _service;
};

// Points to the bus on main's stack, which outlives the test run.
PrivateBus* g_bus = nullptr;

}  // namespace

class DesktopNotificationsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY2(g_bus && !g_bus->address.isEmpty(), "no private bus"); }

    // Slots run in the order they are declared, so no fake service has been started yet.
    void without_a_service_nothing_is_taken() {
        QVERIFY(!show_desktop_notification("Download Complete", "film"));
    }

    void the_service_gets_title_and_plain_body() {
        QVERIFY(g_bus->start_service(false));
        QVERIFY(show_desktop_notification("Download Complete", "<b>film</b> & co"));
        QCOMPARE(g_bus->next_line(),
                 QString("NOTIFY|Talvoro|talvoro|Download Complete|<b>film</b> & co"));
        g_bus->stop_service();
    }

    // The message is the same as in the test above; only the offered body-markup makes the
    // difference between raw and escaped text.
    void a_service_that_reads_markup_gets_the_name_escaped() {
        QVERIFY(g_bus->start_service(true));
        QVERIFY(show_desktop_notification("Download Complete", "<b>film</b> & co"));
        QCOMPARE(
            g_bus->next_line(),
            QString("NOTIFY|Talvoro|talvoro|Download Complete|&lt;b&gt;film&lt;/b&gt; &amp; co"));
        g_bus->stop_service();
    }
};

int main(int argc, char** argv) {
    talvoro::testing::isolate_home();
    // The bus must be there before the first connection to it is made.
    QCoreApplication app(argc, argv);
    PrivateBus bus;
    g_bus = &bus;
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address.toUtf8());
    DesktopNotificationsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_desktop_notifications.moc"
