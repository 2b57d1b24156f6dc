#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <stdexcept>

#include "app/single_instance.h"
#include "client/instance_target.h"
#include "support/test_home.h"

using namespace talvoro;

namespace {

class RecordingTarget : public InstanceTarget {
public:
    int raised = 0;
    QStringList opened;
    QString failing_path;

    void _ensure_window_visible() override { ++raised; }
    void open_torrent_path(const std::string& path) override {
        opened << QString::fromStdString(path);
        if (opened.last() == failing_path)
            throw std::runtime_error("cannot open");
    }
};

// Each run has a user name of its own, so parallel test runs never meet.
const QString kUser = QString("talvoro-test-%1").arg(::getpid());

QString socket_file() {
    return QDir::tempPath() + "/" + QString::fromStdString(_instance_server_name());
}

QProcessEnvironment second_start_env(const QString& home) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("USER", kUser);
    env.remove("USERNAME");
    env.insert("TALVORO_LOG", "1");
    return env;
}

// Runs a second start while this test's event loop serves the hand-over.
int run_second_start(const QStringList& args, const QString& home) {
    QProcess process;
    process.setProcessEnvironment(second_start_env(home));
    process.setWorkingDirectory(home);
    process.start(qEnvironmentVariable("TALVORO_EXE"), args);
    if (!process.waitForStarted(10000))
        return -1;
    QDeadlineTimer deadline(60000);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(20);
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

void send_raw(const QByteArray& bytes) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(_instance_server_name()));
    QVERIFY(socket.waitForConnected(2000));
    socket.write(bytes);
    socket.waitForBytesWritten(2000);
    socket.disconnectFromServer();
}

// Started again under another account by another_account_cannot_hand_over: this process
// only tries to hand a path over, with a plain socket and no checks of its own.
const bool g_other_account_client = [] {
    const QByteArray name = qgetenv("TALVORO_RAW_CLIENT");
    if (name.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(QString::fromUtf8(name));
    if (socket.waitForConnected(2000)) {
        socket.write("{\"cmd\": \"open\", \"paths\": [\"from-nobody.torrent\"]}");
        socket.waitForBytesWritten(2000);
        socket.waitForDisconnected(2000);
    }
    std::_Exit(socket.error() == QLocalSocket::ServerNotFoundError ? 3 : 0);
}();

}  // namespace

class SingleInstanceTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        qputenv("USER", kUser.toUtf8());
        qunsetenv("USERNAME");
        QLocalServer::removeServer(QString::fromStdString(_instance_server_name()));
    }

    void server_name_data() {
        QTest::addColumn<QByteArray>("username");
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QString>("name");
        QTest::newRow("USERNAME first")
            << QByteArray("alice") << QByteArray("bob") << "Talvoro_alice";
        QTest::newRow("then USER") << QByteArray() << QByteArray("bob") << "Talvoro_bob";
        QTest::newRow("neither") << QByteArray() << QByteArray() << "Talvoro_user";
    }

    void server_name() {
        QFETCH(QByteArray, username);
        QFETCH(QByteArray, user);
        QFETCH(QString, name);
        username.isEmpty() ? qunsetenv("USERNAME") : qputenv("USERNAME", username);
        user.isEmpty() ? qunsetenv("USER") : qputenv("USER", user);
        QCOMPARE(QString::fromStdString(_instance_server_name()), name);
    }

    void paths_of_message_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("paths");
        QTest::newRow("request") << "{\"cmd\": \"open\", \"paths\": [\"a\", \"b\"]}"
                                 << QStringList{"a", "b"};
        QTest::newRow("cmd unchecked") << "{\"paths\": [\"x\"]}" << QStringList{"x"};
        QTest::newRow("non-texts skipped") << "{\"paths\": [\"x\", 3, null]}" << QStringList{"x"};
        QTest::newRow("empty") << "" << QStringList{};
        QTest::newRow("not JSON") << "hello" << QStringList{};
        QTest::newRow("array") << "[\"a\"]" << QStringList{};
        QTest::newRow("paths not a list") << "{\"paths\": \"a\"}" << QStringList{};
    }

    void paths_of_message() {
        QFETCH(QString, text);
        QFETCH(QStringList, paths);
        QStringList got;
        for (const auto& path : _paths_of_message(text.toStdString()))
            got << QString::fromStdString(path);
        QCOMPARE(got, paths);
    }

    void no_instance_means_false_within_the_wait() {
        const auto start = std::chrono::steady_clock::now();
        QVERIFY(!_send_to_existing_instance({"a.torrent"}));
        QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::seconds(1));
    }

    void request_is_one_spaced_json_text_with_escapes() {
        QLocalServer server;
        QVERIFY(server.listen(QString::fromStdString(_instance_server_name())));
        QVERIFY(_send_to_existing_instance({"C:\\a b.torrent", "caf\xc3\xa9"}));
        QTRY_VERIFY(server.hasPendingConnections());
        QLocalSocket* socket = server.nextPendingConnection();
        QTRY_COMPARE(socket->state(), QLocalSocket::UnconnectedState);
        const QByteArray bytes = socket->readAll();
        QCOMPARE(
            bytes,
            QByteArray("{\"cmd\": \"open\", \"paths\": [\"C:\\\\a b.torrent\", \"caf\\u00e9\"]}"));
    }

    void second_start_hands_over_in_order_and_exits_before_loading_anything() {
        RecordingTarget target;
        QLocalServer* server = _install_instance_server(target, this);
        QVERIFY(server->isListening());
        QTemporaryDir home;
        const QStringList paths{"/tmp/first one.torrent", "magnet:?xt=urn:btih:" + QString(40, 'b'),
                                QString::fromUtf8("/tmp/\xd1\x84.torrent")};
        QCOMPARE(run_second_start(paths, home.path()), 0);
        QTRY_COMPARE(target.opened, paths);
        QCOMPARE(target.raised, 1);
        // No configuration, data folder or log line in the second start's home.
        QVERIFY(QDir(home.path())
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .isEmpty());

        QCOMPARE(run_second_start({}, home.path()), 0);
        QTRY_COMPARE(target.raised, 2);
        QCOMPARE(target.opened.size(), paths.size());
        delete server;
    }

    void hand_over_wins_over_diag() {
        RecordingTarget target;
        std::unique_ptr<QLocalServer> server(_install_instance_server(target, nullptr));
        QTemporaryDir home;
        QCOMPARE(run_second_start({"--diag"}, home.path()), 0);
        QTRY_COMPARE(target.raised, 1);
        QVERIFY(!QFile::exists(home.path() + "/.talvoro/app.log"));
    }

    void a_failing_path_does_not_stop_the_next() {
        RecordingTarget target;
        target.failing_path = "bad";
        std::unique_ptr<QLocalServer> server(_install_instance_server(target, nullptr));
        send_raw("{\"cmd\": \"open\", \"paths\": [\"bad\", \"good\"]}");
        QTRY_COMPARE(target.opened, (QStringList{"bad", "good"}));
    }

    void any_other_message_still_raises_the_window_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("not JSON") << QByteArray("open please");
        QTest::newRow("array") << QByteArray("[\"a.torrent\"]");
        QTest::newRow("paths not a list") << QByteArray("{\"cmd\": \"open\", \"paths\": \"a\"}");
        QTest::newRow("invalid UTF-8") << QByteArray("\xff\xfe{");
        QTest::newRow("cut off") << QByteArray("{\"cmd\": \"open\", \"paths\": [\"a");
    }

    void any_other_message_still_raises_the_window() {
        QFETCH(QByteArray, bytes);
        RecordingTarget target;
        std::unique_ptr<QLocalServer> server(_install_instance_server(target, nullptr));
        send_raw(bytes);
        QTRY_COMPARE(target.raised, 1);
        QTest::qWait(50);
        QCOMPARE(target.raised, 1);
        QVERIFY(target.opened.isEmpty());
    }

    void stale_name_after_a_crash_is_served_again() {
        // What a killed instance leaves behind: a socket file nobody listens on.
        const QByteArray path = socket_file().toUtf8();
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), path.size());
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFile::exists(socket_file()));
        QVERIFY(!_send_to_existing_instance({"x"}));

        RecordingTarget target;
        std::unique_ptr<QLocalServer> server(_install_instance_server(target, nullptr));
        QVERIFY(server->isListening());
        QTemporaryDir home;
        QCOMPARE(run_second_start({"after-crash.torrent"}, home.path()), 0);
        QTRY_COMPARE(target.opened, QStringList{"after-crash.torrent"});
    }

    void another_account_cannot_hand_over() {
        RecordingTarget target;
        std::unique_ptr<QLocalServer> server(_install_instance_server(target, nullptr));
        struct stat info {};
        QCOMPARE(::stat(socket_file().toUtf8().constData(), &info), 0);
        QCOMPARE(info.st_mode & 077, 0u);
        if (::getuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("needs root and setpriv to start a process under another account");
        QProcess client;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("TALVORO_RAW_CLIENT", QString::fromStdString(_instance_server_name()));
        client.setProcessEnvironment(env);
        client.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                 QCoreApplication::applicationFilePath()});
        QVERIFY(client.waitForStarted(10000));
        QDeadlineTimer deadline(30000);
        while (client.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        QCOMPARE(client.exitCode(), 0);
        QTest::qWait(200);
        QCOMPARE(target.raised, 0);
        QVERIFY(target.opened.isEmpty());
    }
};

TALVORO_TEST_MAIN(SingleInstanceTest)
#include "test_single_instance.moc"
