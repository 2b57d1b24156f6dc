/*
 * Exercises how a start of the program finds an instance already running, hands its paths over a
 * local socket and ends, and how full starts share a data folder and quit on signals. Some tests
 * install the server in this process around a recording target, then drive it with raw sockets or
 * with the real program named by TALVORO_EXE. Others run the program offscreen in a temporary home
 * and judge it by app.log, stderr, files and exit codes. The test binary can also start itself
 * again as a client, steered by an environment variable read before main. Servers living in this
 * process answer only while its event loop turns, so waits around them must not block.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>
#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "app/single_instance.h"
#include "client/instance_target.h"
#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "support/test_home.h"
#include "support/torrent_file.h"

using namespace talvoro;

namespace {

// Stands in for the main window: it counts raises and keeps the paths in the order they arrive, so
// a test can compare both after a hand-over.
class RecordingTarget : public InstanceTarget {
public:
    int raised = 0;
    QStringList opened;
    // The path that open_torrent_path refuses. Left unset, it matches no path that has text in it.
    QString failing_path;

    void _ensure_window_visible() override { ++raised; }
    void open_torrent_path(const std::string& path) override {
        opened << QString::fromStdString(path);
        // The path is recorded before the throw, so a refused path still shows up in opened and a
        // test can tell that the attempt was made.
        if (opened.last() == failing_path)
            throw std::runtime_error("cannot open");
    }
};

// Each run has a user name of its own, so parallel test runs never meet.
const QString kUser = QString("talvoro-test-%1").arg(::getpid());

// The server name is an absolute path, so it doubles as the name of the socket file that tests
// bind, look for and stat.
QString socket_file() {
    return QString::fromStdString(_instance_server_name());
}

// A home whose settings keep a full start quiet: no network, no association question.
void prepare_home(const QString& home) {
    // The program has not run in this home yet, so the folder must exist before config.json is put
    // into it.
    QDir(home).mkpath(".talvoro");
    Json tree = default_config();
    tree["save_path"] = (home + "/downloads").toStdString();
    tree["updates"]["enabled"] = false;
    tree["telemetry"]["enabled"] = false;
    tree["file_assoc"]["choice"] = "yes";
    // Starts with an engine stay on loopback.
    tree["listen_interfaces"] = "127.0.0.1:0,[::1]:0";
    // Peer discovery and port mapping would send traffic beyond the loopback addresses set above,
    // so they are switched off as well.
    for (const char* key : {"dht", "lsd", "upnp", "natpmp"})
        tree[key] = false;
    // An empty result means the write worked. QVERIFY returns from this helper only; the failure
    // is recorded, but the calling test goes on.
    QVERIFY(write_file_atomically((home + "/.talvoro/config.json").toStdString(), dump_pretty(tree))
                .empty());
}

// A missing or unreadable file gives an empty text, so callers can poll a log that the program has
// not created yet and simply count zero lines.
QString read_all(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Starts the program (window, no engine unless `args` say otherwise) in `home` without
// waiting for it.
std::unique_ptr<QProcess> launch(const QString& home, const QString& runtime_dir,
                                 const QStringList& args = {"--no-core"}) {
    // The caller owns the process. QProcess kills a program that still runs when it is destroyed,
    // so a test that returns early on a failed check does not leave it behind.
    auto process = std::make_unique<QProcess>();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("USER", kUser);
    // The socket name is built from this folder, so two launches in one home meet when they share
    // it and miss each other when they do not.
    env.insert("XDG_RUNTIME_DIR", runtime_dir);
    env.insert("TALVORO_LOG", "1");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process->setProcessEnvironment(env);
    // Relative arguments are resolved against the working folder, so it is fixed to the temporary
    // home.
    process->setWorkingDirectory(home);
    process->start(qEnvironmentVariable("TALVORO_EXE"), args);
    // The result is not passed on; a program that failed to start shows up as a process that is
    // not Running.
    process->waitForStarted(10000);
    return process;
}

// Waits until the shared log of `home` holds `line` `count` times; false when `process`
// ended or a minute passed first.
bool wait_for_log(const QString& home, const QString& line, qsizetype count, QProcess& process) {
    const QString log = home + "/.talvoro/app.log";
    QDeadlineTimer deadline(60000);
    // Matches are counted as substrings, so "] Window shown" is found behind whatever prefix a log
    // line has. The log is read again before the process state is looked at, so a line written
    // just before the end still counts.
    while (read_all(log).count(line) < count) {
        if (deadline.hasExpired() || process.state() != QProcess::Running)
            return false;
        // Serves as a 50 ms pause that ends early when the process does, and lets QProcess notice
        // the end, which state() would otherwise not show without an event loop.
        process.waitForFinished(50);
    }
    return true;
}

// A full start that returns once its window is shown (its own line in the shared log), or
// with the process ended when it never showed one.
std::unique_ptr<QProcess> start_full(const QString& home, const QString& runtime_dir,
                                     const QStringList& args = {"--no-core"}) {
    // The log is shared by the starts in one home, so earlier windows are counted before
    // launching. With one line from an earlier start, this one has to bring the count to 2.
    const qsizetype shown_before = read_all(home + "/.talvoro/app.log").count("] Window shown");
    auto process = launch(home, runtime_dir, args);
    // The result is dropped here; callers look at the process state to learn whether the start
    // held.
    wait_for_log(home, "] Window shown", shown_before + 1, *process);
    return process;
}

// The engine worker a start with --core-proxy runs; 0 when there is none.
pid_t worker_of(qint64 parent) {
    // Linux lists children per thread, under the thread that created them, so each thread of the
    // parent is looked at and not just the main one.
    for (const QString& task :
         QDir(QString("/proc/%1/task").arg(parent)).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString children =
            read_all(QString("/proc/%1/task/%2/children").arg(parent).arg(task));
        // The file holds process ids separated by spaces: "4321 4330 " gives "4321". Skipping
        // empty parts keeps stray spaces from yielding an empty first entry.
        const QString first = children.section(' ', 0, 0, QString::SectionSkipEmpty);
        if (!first.isEmpty())
            return static_cast<pid_t>(first.toInt());
    }
    return 0;
}

// Waits for the end of a process; its exit code, or -1 when it died of a signal or lives on.
int exit_code_of(QProcess& process, int wait_ms) {
    // waitForFinished also returns false for a process that had already ended, so the state
    // decides whether it really lives on.
    if (!process.waitForFinished(wait_ms) && process.state() != QProcess::NotRunning)
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Sets the folder to owner-only access whatever the umask was. The program puts its socket into a
// runtime folder only when others have no access, as server_name() checks.
QString private_folder(const QString& path) {
    QDir().mkpath(path);
    QFile::setPermissions(path,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

// Unlike launch(), this leaves XDG_RUNTIME_DIR as the test process has it: the server name is
// built from it, and the second start must arrive at the name this process listens on.
QProcessEnvironment second_start_env(const QString& home) {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("USER", kUser);
    // init() clears the same variable here, so both processes see the same user settings.
    env.remove("USERNAME");
    env.insert("TALVORO_LOG", "1");
    return env;
}

// Runs a second start while this test's event loop serves the hand-over.
int run_second_start(const QStringList& args, const QString& home) {
    // Returns the exit code, -1 when the program did not start and -2 when it died of a signal.
    QProcess process;
    process.setProcessEnvironment(second_start_env(home));
    process.setWorkingDirectory(home);
    process.start(qEnvironmentVariable("TALVORO_EXE"), args);
    if (!process.waitForStarted(10000))
        return -1;
    QDeadlineTimer deadline(60000);
    // The server lives in this thread, so the wait has to turn the event loop. A blocking
    // waitForFinished would keep the server from reading the request.
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(20);
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

// Writes the bytes as they are, without the client function, so tests can send messages that it
// would not build. Hanging up afterwards is what marks the end of a message that is cut off.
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
    // Runs while globals are initialised, before main, so there is no application object or event
    // loop and the socket is driven by blocking waits. Without the variable this is a normal test
    // run and the lambda returns at once.
    const QByteArray name = qgetenv("TALVORO_RAW_CLIENT");
    if (name.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(QString::fromUtf8(name));
    if (socket.waitForConnected(2000)) {
        socket.write("{\"cmd\": \"open\", \"paths\": [\"from-nobody.torrent\"]}");
        socket.waitForBytesWritten(2000);
        // Stays connected until the instance hangs up or two seconds pass, so the request is not
        // cut short by this process ending.
        socket.waitForDisconnected(2000);
    }
    // _Exit ends the process here, so main and its tests do not run in the client. Code 3 means
    // the name was not found at all; being refused gives 0, so the test can tell a rejected client
    // from one that looked in the wrong place.
    std::_Exit(socket.error() == QLocalSocket::ServerNotFoundError ? 3 : 0);
}();

// Started again by hand_over_is_answered_before_its_dialog_opens: a second start that
// sends its request and waits for the instance to answer and hang up. Ends with 0 when
// answered, 1 when hung up on without an answer, 2 when still waiting after 10 s.
const bool g_waiting_client = [] {
    // Takes over the process before main, like the client above. Besides the codes listed, it ends
    // with 3 when no connection came about.
    const QByteArray name = qgetenv("TALVORO_WAITING_CLIENT");
    if (name.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(QString::fromUtf8(name));
    if (!socket.waitForConnected(2000))
        std::_Exit(3);
    socket.write("{\"cmd\": \"open\", \"paths\": [\"handed.torrent\"]}");
    socket.waitForBytesWritten(2000);
    QByteArray answer;
    QDeadlineTimer deadline(10000);
    while (socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired()) {
        // Short waits let the loop look at the connection state and the deadline again about every
        // 50 ms.
        socket.waitForReadyRead(50);
        answer += socket.readAll();
    }
    // Picks up bytes that arrived together with the hang-up, after the last read in the loop.
    answer += socket.readAll();
    // Checked before the answer: an instance that answers but keeps the connection open still
    // counts as not done, since the client waits for both.
    if (socket.state() == QLocalSocket::ConnectedState)
        std::_Exit(2);
    // The instance ends its answer with a line break, which trimmed() removes before the
    // comparison.
    std::_Exit(answer.trimmed() == "{\"ok\": true}" ? 0 : 1);
}();

// Opens every path in a modal dialog with its own event loop, as the window's add dialog
// does; `while_open` runs inside it and answers it.
class DialogTarget : public RecordingTarget {
public:
    // Must be set before a path arrives, since calling an empty std::function throws. It has to
    // end the dialog, or open_torrent_path does not return.
    std::function<void(QDialog&, QDialogButtonBox&)> while_open;
    bool accepted = false;

    void open_torrent_path(const std::string& path) override {
        // Records the path before the dialog opens, so opened already holds it while the dialog is
        // still up.
        RecordingTarget::open_torrent_path(path);
        QDialog dialog;
        auto* buttons =
            new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
        (new QVBoxLayout(&dialog))->addWidget(buttons);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
        QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
        // The zero timer fires only once exec() turns its loop, so the callback finds the dialog
        // already shown. The captured references stay valid because both objects live until exec()
        // has returned.
        QTimer::singleShot(0, &dialog, [&] { while_open(dialog, *buttons); });
        // Blocks the caller in a nested event loop. Other events of this thread, the server's
        // among them, are still handled meanwhile.
        accepted = dialog.exec() == QDialog::Accepted;
    }
};

}  // namespace

// Qt Test calls the private slots as tests, with init() before each test and data row; a slot
// ending in _data supplies the rows that its namesake fetches. The tests share the process
// environment and one server name, so they rely on running one after another.
class SingleInstanceTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        qputenv("USER", kUser.toUtf8());
        qunsetenv("USERNAME");
        // A socket file left by an earlier test would make a plain QLocalServer::listen() fail, as
        // the name would count as taken.
        QLocalServer::removeServer(QString::fromStdString(_instance_server_name()));
    }

    void server_name_data() {
        QTest::addColumn<QString>("runtime");  // "<private>", "<open>" or empty
        QTest::addColumn<bool>("in_runtime");
        QTest::newRow("private runtime folder") << "<private>" << true;
        QTest::newRow("runtime folder open to others") << "<open>" << false;
        QTest::newRow("no runtime folder") << "" << false;
    }

    void server_name() {
        QFETCH(QString, runtime);
        QFETCH(bool, in_runtime);
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        QTemporaryDir dir;
        // A subfolder is used because its access rights can be changed per row; QTemporaryDir
        // makes its own folder private.
        QString folder = dir.path() + "/run";
        QDir().mkpath(folder);
        if (runtime == "<private>")
            private_folder(folder);
        else if (runtime == "<open>")
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                              QFileDevice::ExeOther);
        runtime.isEmpty() ? qunsetenv("XDG_RUNTIME_DIR")
                          : qputenv("XDG_RUNTIME_DIR", folder.toUtf8());
        // The user name no longer names anything: a squatter cannot guess its way in.
        qputenv("USER", "someone-else");
        // For user id 1000 the leaf is Talvoro_1000. It sits directly in a private runtime folder,
        // and in the other two rows in the folder run below the data folder.
        const QString leaf = QString("Talvoro_%1").arg(::getuid());
        const QString expected =
            in_runtime ? folder + "/" + leaf
                       : QString::fromStdString(utf8_of(data_dir() / "run")) + "/" + leaf;
        QCOMPARE(QString::fromStdString(_instance_server_name()), expected);
        qputenv("XDG_RUNTIME_DIR", saved);
    }

    // Three kinds of argument are told apart: plain paths are made absolute, file addresses are
    // decoded whatever the case of their scheme, and magnet or web addresses pass through
    // untouched.
    void arguments_become_absolute_local_paths_data() {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("expected");  // "<cwd>" replaced
        QTest::newRow("relative") << "sub/x.torrent"
                                  << "<cwd>/sub/x.torrent";
        QTest::newRow("bare name") << "x.torrent"
                                   << "<cwd>/x.torrent";
        QTest::newRow("file address") << "file:///tmp/a%20b.torrent"
                                      << "/tmp/a b.torrent";
        QTest::newRow("file address, capitals") << "FILE:///tmp/c.torrent"
                                                << "/tmp/c.torrent";
        QTest::newRow("absolute") << "/tmp/d.torrent"
                                  << "/tmp/d.torrent";
        QTest::newRow("magnet") << "magnet:?xt=urn:btih:abc"
                                << "magnet:?xt=urn:btih:abc";
        QTest::newRow("web address") << "https://h/x.torrent"
                                     << "https://h/x.torrent";
    }

    void arguments_become_absolute_local_paths() {
        QFETCH(QString, argument);
        QFETCH(QString, expected);
        // Relative rows are measured against the current folder: started in /work, "sub/x.torrent"
        // has to become "/work/sub/x.torrent".
        expected.replace("<cwd>", QDir::currentPath());
        QCOMPARE(QString::fromStdString(_absolute_local_path(argument.toStdString())), expected);
    }

    // Anything that is not an object with a list of paths gives an empty list and no exception. In
    // a mixed list the texts survive: "x", 3 and null leave just "x".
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
        // init() has removed the name, so nobody listens. The send must give up within a second,
        // because a first start would be held up for as long as it takes.
        const auto start = std::chrono::steady_clock::now();
        QVERIFY(!_send_to_existing_instance({"a.torrent"}));
        QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::seconds(1));
    }

    void request_is_one_spaced_json_text_with_escapes() {
        QLocalServer server;
        QVERIFY(server.listen(QString::fromStdString(_instance_server_name())));
        // This server writes no answer, yet the send has to report success: reaching an instance
        // is enough for it.
        QVERIFY(_send_to_existing_instance({"/srv/a b.torrent", "/tmp/caf\xc3\xa9"}));
        QTRY_VERIFY(server.hasPendingConnections());
        QLocalSocket* socket = server.nextPendingConnection();
        // Waits for the client's hang-up, so the read below gets the whole request and not a first
        // part. Bytes already received stay readable after the disconnect.
        QTRY_COMPARE(socket->state(), QLocalSocket::UnconnectedState);
        const QByteArray bytes = socket->readAll();
        QCOMPARE(
            bytes,
            QByteArray(
                "{\"cmd\": \"open\", \"paths\": [\"/srv/a b.torrent\", \"/tmp/caf\\u00e9\"]}"));
    }

    void second_start_hands_over_in_order_and_exits_before_loading_anything() {
        RecordingTarget target;
        // The server calls into target, which lives on this stack. With the test object as parent
        // it would outlive the function, hence the explicit delete at the end.
        QLocalServer* server = _install_instance_server(target, this);
        QVERIFY(server->isListening());
        QTemporaryDir home;
        const QStringList paths{"/tmp/first one.torrent", "magnet:?xt=urn:btih:" + QString(40, 'b'),
                                QString::fromUtf8("/tmp/\xd1\x84.torrent")};
        QCOMPARE(run_second_start(paths, home.path()), 0);
        QTRY_COMPARE(target.opened, paths);
        // Three paths in one message raise the window once, not three times.
        QCOMPARE(target.raised, 1);
        // No configuration, data folder or log line in the second start's home.
        QVERIFY(QDir(home.path())
                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)
                    .isEmpty());

        // A start without arguments still brings the window up: raised goes from 1 to 2 while
        // opened keeps its three entries.
        QCOMPARE(run_second_start({}, home.path()), 0);
        QTRY_COMPARE(target.raised, 2);
        QCOMPARE(target.opened.size(), paths.size());
        delete server;
    }

    void second_start_sends_what_the_window_can_open() {
        RecordingTarget target;
        // Declared after target and so destroyed before it, which keeps the server from calling a
        // target that is gone.
        std::unique_ptr<QLocalServer> server(_install_instance_server(target, nullptr));
        QTemporaryDir home;
        // As a file manager and a shell in another folder hand files over.
        QCOMPARE(run_second_start({"file:///srv/My%20Film.torrent", "rel/x.torrent"}, home.path()),
                 0);
        // The relative path is resolved by the second start, whose working folder is home; the
        // instance runs in another folder and could not do it. QTRY is needed because the paths
        // may be handled after the sender has ended.
        QTRY_COMPARE(target.opened,
                     (QStringList{"/srv/My Film.torrent", home.path() + "/rel/x.torrent"}));
    }

    void squatter_on_a_shared_name_does_not_swallow_starts() {
        // What anyone could bind before: the name in the shared temporary folder.
        QLocalServer squatter;
        QVERIFY(squatter.listen(QDir::tempPath() + "/Talvoro_" + kUser));
        int squatted = 0;
        connect(&squatter, &QLocalServer::newConnection, [&] { ++squatted; });
        QTemporaryDir home;
        prepare_home(home.path());
        auto first = start_full(home.path(), private_folder(home.path() + "/run"));
        QVERIFY2(first->state() == QProcess::Running, qPrintable(first->readAllStandardError()));
        // A start that took the squatter for a running instance would have handed over and ended
        // without a window.
        QVERIFY(read_all(home.path() + "/.talvoro/app.log").contains("] Window shown"));
        QCOMPARE(squatted, 0);
        // Sends SIGTERM. Exit code 0 afterwards shows that the program left by its own quit path,
        // since a death by signal gives -1.
        first->terminate();
        QCOMPARE(exit_code_of(*first, 30000), 0);
    }

    void leftovers_of_cut_writes_go_at_start() {
        QTemporaryDir home;
        prepare_home(home.path());
        const QString data = home.path() + "/.talvoro/";
        QDir(data).mkpath("resume");
        // The names are a dot, the target file, ".tmp" and two numbers joined by an underscore.
        // One of them lies in the resume folder, so clearing the top folder alone is not enough.
        for (const QString& name : {data + ".config.json.tmp4242_0", data + ".session.json.tmp7_3",
                                    data + "resume/.abc.fastresume.tmp9_1"})
            QVERIFY(write_file_atomically(name.toStdString(), "half").empty());
        auto program = start_full(home.path(), private_folder(home.path() + "/run"));
        QVERIFY(program->state() == QProcess::Running);
        // Checked without a further wait, so the removal has to be done by the time the window is
        // shown.
        QVERIFY(!QFile::exists(data + ".config.json.tmp4242_0"));
        QVERIFY(!QFile::exists(data + ".session.json.tmp7_3"));
        QVERIFY(!QFile::exists(data + "resume/.abc.fastresume.tmp9_1"));
        // The finished file next to the leftovers must survive the clearing.
        QVERIFY(QFile::exists(data + "config.json"));
        program->terminate();
        QCOMPARE(exit_code_of(*program, 30000), 0);
    }

    void two_starts_on_one_data_folder() {
        QTemporaryDir home;
        prepare_home(home.path());
        // Separate runtime folders give the two starts different socket names, while HOME gives
        // them the same data folder.
        auto first = start_full(home.path(), private_folder(home.path() + "/run-a"));
        QVERIFY(first->state() == QProcess::Running);
        QVERIFY(read_all(home.path() + "/.talvoro/app.log").contains("] Window shown"));

        // A second start that cannot reach the first (another runtime folder) must not
        // become a second full instance on the same data: it says so and ends with 1.
        auto second = launch(home.path(), private_folder(home.path() + "/run-b"));
        QDeadlineTimer deadline(60000);
        QString said;
        while (!said.contains("does not answer") && !deadline.hasExpired() &&
               second->state() == QProcess::Running) {
            second->waitForReadyRead(200);
            // Each read empties the buffer and may end in the middle of the phrase, so the pieces
            // are joined before the search.
            said += QString::fromUtf8(second->readAllStandardError());
        }
        // The message has to name the data folder in question, not just report that something does
        // not answer.
        QVERIFY2(said.contains(home.path() + "/.talvoro"), qPrintable(said));
        // The log is shared, so a second full instance would have added a second line here.
        QCOMPARE(read_all(home.path() + "/.talvoro/app.log").count("] MainWindow created"), 1);
        second->terminate();  // answers the box
        QCOMPARE(exit_code_of(*second, 30000), 1);

        QVERIFY(first->state() == QProcess::Running);
        first->terminate();
        QCOMPARE(exit_code_of(*first, 30000), 0);
        // The lock went with the first; the folder serves a new start again.
        auto third = start_full(home.path(), private_folder(home.path() + "/run-b"));
        QVERIFY(third->state() == QProcess::Running);
        third->terminate();
        QCOMPARE(exit_code_of(*third, 30000), 0);
    }

    void quit_signals_end_the_program_in_order_data() {
        QTest::addColumn<int>("signal_number");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void quit_signals_end_the_program_in_order() {
        QFETCH(int, signal_number);
        QTemporaryDir home;
        prepare_home(home.path());
        auto program = start_full(home.path(), private_folder(home.path() + "/run"));
        QVERIFY(program->state() == QProcess::Running);
        // QProcess::terminate() can only send SIGTERM, so kill() is used to cover the other
        // signals too.
        QCOMPARE(::kill(static_cast<pid_t>(program->processId()), signal_number), 0);
        // A program killed by the signal's default action would give -1, so 0 means that the
        // signal was caught.
        QCOMPARE(exit_code_of(*program, 30000), 0);
        const QString log = read_all(home.path() + "/.talvoro/app.log");
        // The tray's Quit path: the loop is left normally, not cut off by the signal.
        QVERIFY2(log.contains(QString("Signal %1 received; quitting").arg(signal_number)),
                 qPrintable(log));
        QVERIFY(log.contains("] App about to quit"));
        QVERIFY(log.contains("] App exited with code 0"));
    }

    void hand_over_is_answered_before_its_dialog_opens() {
        DialogTarget target;
        std::unique_ptr<QLocalServer> server(_install_instance_server(target, nullptr));
        QProcess second;
        auto env = QProcessEnvironment::systemEnvironment();
        // Turns the copy of this test binary started below into g_waiting_client, which ends
        // before its main.
        env.insert("TALVORO_WAITING_CLIENT", QString::fromStdString(_instance_server_name()));
        second.setProcessEnvironment(env);
        second.start(QCoreApplication::applicationFilePath());
        QVERIFY(second.waitForStarted(10000));
        int second_exit = -1;
        // Still -1 at the end when the callback did not run, which the comparison with 0 then
        // reports.
        int connections_left = -1;
        // Set before the event loop turns for the first time, so it is in place when the server
        // gets to see the client.
        target.while_open = [&](QDialog& dialog, QDialogButtonBox& buttons) {
            QVERIFY(dialog.isVisible());
            // Blocks without turning the event loop, so the client can only end with 0 if its
            // answer and hang-up went out before the dialog opened. The 15 s leave room for the
            // client's own 10 s limit, whose code 2 would then be seen.
            second_exit = exit_code_of(second, 15000);
            // Turns the event loop so that the served connection can be deleted; the server's
            // remaining sockets are counted as its children.
            QTest::qWait(100);
            connections_left = int(server->findChildren<QLocalSocket*>().size());
            QPushButton* ok = buttons.button(QDialogButtonBox::Ok);
            // Answers the dialog with OK, which ends exec() and lets the hand-over return.
            QTest::mouseClick(ok, Qt::LeftButton, {}, ok->rect().center());
        };
        QTRY_COMPARE(target.opened, QStringList{"handed.torrent"});
        QTRY_VERIFY(target.accepted);
        QCOMPARE(second_exit, 0);
        QCOMPARE(connections_left, 0);
        QCOMPARE(target.raised, 1);
    }

    void silent_connection_is_closed_and_a_request_in_pieces_answered_once_whole() {
        RecordingTarget target;
        std::unique_ptr<QLocalServer> server(_install_instance_server(target, nullptr));
        // Connects and then writes nothing, to see that the server does not keep such a connection
        // for good.
        QLocalSocket silent;
        QLocalSocket talking;
        for (QLocalSocket* socket : {&silent, &talking}) {
            socket->connectToServer(QString::fromStdString(_instance_server_name()));
            QVERIFY(socket->waitForConnected(2000));
        }
        // Braces and quotes inside a text do not end the message.
        for (const char* piece :
             {"{\"cmd\": \"open\", \"paths\": [\"a \\\" ", "} ] b.torrent\", \"c", "\"]}"}) {
            // Before the second and third piece this proves that an unfinished request was not
            // acted on.
            QCOMPARE(target.raised, 0);
            talking.write(piece);
            QVERIFY(talking.waitForBytesWritten(2000));
            // Gives the server time to read the piece on its own; written back to back, the pieces
            // could arrive as one.
            QTest::qWait(300);
        }
        // Joined, the pieces hold two texts: the first is a " } ] b.torrent, with an escaped quote
        // and both brackets inside it, the second is c.
        QTRY_COMPARE(target.opened, (QStringList{"a \" } ] b.torrent", "c"}));
        // The client has not hung up itself, so the disconnect comes from the server once it has
        // answered.
        QTRY_COMPARE(talking.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(talking.readAll(), QByteArray("{\"ok\": true}\n"));
        QCOMPARE(target.raised, 1);

        // The server has to close the idle connection by itself; the longer limit leaves room for
        // its timeout.
        QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QLocalSocket::UnconnectedState, 6000);
        QTRY_COMPARE(server->findChildren<QLocalSocket*>().size(), qsizetype(0));
        // Unlike a malformed message, a connection that sent nothing does not raise the window.
        QCOMPARE(target.raised, 1);
    }

    void start_while_the_instance_quits_becomes_the_instance() {
        QTemporaryDir home;
        prepare_home(home.path());
        const QString runtime = private_folder(home.path() + "/run");
        // Runs the engine in a child process, which can be stopped without stopping the program
        // itself.
        auto first = start_full(home.path(), runtime, {"--core-proxy"});
        QVERIFY(first->state() == QProcess::Running);
        const pid_t worker = worker_of(first->processId());
        QVERIFY(worker > 0);
        // A stalled engine makes the quit take seconds, as hung work would.
        QCOMPARE(::kill(worker, SIGSTOP), 0);
        // Wakes the worker however the test returns, so a failed check does not leave a stopped
        // process behind. Until then it stays stopped, so the first instance has to finish its
        // quit without the worker's help.
        auto resume_worker = qScopeGuard([worker] { ::kill(worker, SIGCONT); });
        QCOMPARE(::kill(static_cast<pid_t>(first->processId()), SIGTERM), 0);
        // The second start must come after the quit has begun; launched earlier, it would find a
        // working instance and hand over to it.
        QVERIFY(wait_for_log(home.path(), "Signal 15 received; quitting", 1, *first));

        auto second = launch(home.path(), runtime);
        // The first instance already wrote one such line to the shared log, so the second one
        // belongs to the new start.
        QVERIFY2(wait_for_log(home.path(), "] Window shown", 2, *second),
                 qPrintable(read_all(home.path() + "/.talvoro/app.log")));
        QCOMPARE(exit_code_of(*first, 30000), 0);
        // Two main windows in one log show that the second start became a full instance and did
        // not hand over.
        QCOMPARE(read_all(home.path() + "/.talvoro/app.log").count("] MainWindow created"), 2);
        second->terminate();
        QCOMPARE(exit_code_of(*second, 30000), 0);
    }

    void quit_signal_cancels_open_dialogs_data() {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<int>("exit_code");
        // The number is the exit code expected after the signal: 0 where the program was running,
        // 1 where the start itself had failed.
        QTest::newRow("error box") << "error" << 0;
        QTest::newRow("add dialog at start") << "add" << 0;
        QTest::newRow("cannot start box") << "cannot start" << 1;
        QTest::newRow("association question") << "association" << 0;
    }

    void quit_signal_cancels_open_dialogs() {
        QFETCH(QString, dialog);
        QFETCH(int, exit_code);
        QTemporaryDir home;
        prepare_home(home.path());
        // The default serves the "error" row: the file named here is not created, so opening it
        // brings up an error box.
        QStringList args{"--no-core", home.path() + "/not-a-torrent.txt"};
        // The log line that tells that the program has come far enough for its dialog; the "cannot
        // start" row replaces it, as no window appears there.
        QString up = "] Window shown";
        if (dialog == "add") {
            QDir(home.path()).mkpath("seed/Film");
            QVERIFY(write_file_atomically((home.path() + "/seed/Film/a.bin").toStdString(),
                                          std::string(40000, 'x'))
                        .empty());
            // The torrent is built from the seed folder written just above, so the add dialog gets
            // a valid file to show.
            QVERIFY(talvoro::testing::write_test_torrent(home.path() + "/film.torrent",
                                                         home.path() + "/seed", {"Film/a.bin"}));
            // The one row without --no-core, so this start runs with an engine.
            args = QStringList{home.path() + "/film.torrent"};
        } else if (dialog == "cannot start") {
            // An empty plain file under the name torrents makes the start fail, which brings up
            // the box this row is about.
            QVERIFY(write_file_atomically((home.path() + "/.talvoro/torrents").toStdString(), "")
                        .empty());
            up = "] Startup Error: ";
        } else if (dialog == "association") {
            const std::string file = (home.path() + "/.talvoro/config.json").toStdString();
            std::string text;
            QVERIFY(read_file(file, text));
            Json tree = Json::parse(text);
            // prepare_home() stored an answer to the association question; removing the whole
            // entry makes the program ask again.
            tree.erase("file_assoc");
            QVERIFY(write_file_atomically(file, dump_pretty(tree)).empty());
            args = QStringList{"--no-core"};
        }
        auto program = launch(home.path(), private_folder(home.path() + "/run"), args);
        QVERIFY(wait_for_log(home.path(), up, 1, *program));
        QTest::qWait(2000);  // the dialog opens on the next turns of the event loop
        QCOMPARE(::kill(static_cast<pid_t>(program->processId()), SIGTERM), 0);
        // With a modal dialog still waiting for the user the program would not end, so an exit in
        // time shows that the signal cancelled it.
        QCOMPARE(exit_code_of(*program, 30000), exit_code);
        const QString log = read_all(home.path() + "/.talvoro/app.log");
        QVERIFY2(log.contains("Signal 15 received; quitting"), qPrintable(log));
        QVERIFY2(log.contains("] Quitting: cancelling the dialog "), qPrintable(log));
        if (dialog == "association") {
            // A quit is not the user's "no": the question comes again next time.
            QVERIFY(log.contains("] Association question closed without an answer"));
            QVERIFY(
                !read_all(home.path() + "/.talvoro/config.json").contains("\"choice\": \"no\""));
        }
    }

    void damaged_database_does_not_stop_the_start() {
        QTemporaryDir home;
        prepare_home(home.path());
        const QString data = home.path() + "/.talvoro/";
        // A run of 4096 equal letters is not a database, so opening it has to fail.
        QVERIFY(write_file_atomically((data + "app.db").toStdString(), std::string(4096, 'j'))
                    .empty());
        auto program = start_full(home.path(), private_folder(home.path() + "/run"));
        QVERIFY2(program->state() == QProcess::Running, qPrintable(read_all(data + "app.log")));
        // The damaged file is expected under a new name that begins with app.db.damaged-. The
        // count is checked first because the next check takes the first entry.
        const QStringList copies = QDir(data).entryList({"app.db.damaged-*"});
        QCOMPARE(copies.size(), 1);
        // The copy must hold the old bytes unchanged, so nothing is lost by starting afresh.
        QCOMPARE(read_all(data + copies[0]), QString(4096, 'j'));
        program->terminate();
        QCOMPARE(exit_code_of(*program, 30000), 0);
    }

    void hand_over_wins_over_diag() {
        RecordingTarget target;
        std::unique_ptr<QLocalServer> server(_install_instance_server(target, nullptr));
        QTemporaryDir home;
        // With an instance running, --diag is not carried out: the start raises the window and
        // ends with 0.
        QCOMPARE(run_second_start({"--diag"}, home.path()), 0);
        QTRY_COMPARE(target.raised, 1);
        // A missing log shows that the second start ended before it set up anything in its home.
        QVERIFY(!QFile::exists(home.path() + "/.talvoro/app.log"));
    }

    void a_failing_path_does_not_stop_the_next() {
        RecordingTarget target;
        target.failing_path = "bad";
        std::unique_ptr<QLocalServer> server(_install_instance_server(target, nullptr));
        // The target throws for "bad" after recording it, so seeing "good" as well means that the
        // exception was caught per path and did not end the loop.
        send_raw("{\"cmd\": \"open\", \"paths\": [\"bad\", \"good\"]}");
        QTRY_COMPARE(target.opened, (QStringList{"bad", "good"}));
    }

    void any_other_message_still_raises_the_window_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("not JSON") << QByteArray("open please");
        QTest::newRow("array") << QByteArray("[\"a.torrent\"]");
        QTest::newRow("paths not a list") << QByteArray("{\"cmd\": \"open\", \"paths\": \"a\"}");
        QTest::newRow("invalid UTF-8") << QByteArray("\xff\xfe{");
        // The sender hangs up in the middle of a text, so the message is never whole and the end
        // of the connection has to settle it.
        QTest::newRow("cut off") << QByteArray("{\"cmd\": \"open\", \"paths\": [\"a");
        // The brackets balance and the paths list is valid, so nothing but the 150000 levels of
        // nesting is wrong. The message is dropped as a whole: a.torrent is not opened either.
        QTest::newRow("nested past the limit")
            << QByteArray("{\"paths\": [\"a.torrent\"], \"x\": ") + QByteArray(150000, '[') +
                   QByteArray(150000, ']') + "}";
    }

    void any_other_message_still_raises_the_window() {
        QFETCH(QByteArray, bytes);
        RecordingTarget target;
        std::unique_ptr<QLocalServer> server(_install_instance_server(target, nullptr));
        send_raw(bytes);
        QTRY_COMPARE(target.raised, 1);
        // QTRY_COMPARE stops at the first raise, so a short wait gives an unwanted second one time
        // to show.
        QTest::qWait(50);
        QCOMPARE(target.raised, 1);
        QVERIFY(target.opened.isEmpty());
    }

    void stale_name_after_a_crash_is_served_again() {
        // What a killed instance leaves behind: a socket file nobody listens on.
        const QByteArray path = socket_file().toUtf8();
        // Binding creates the socket file and closing the descriptor does not remove it, which
        // leaves the same state as a killed instance.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), path.size());
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFile::exists(socket_file()));
        // The file exists but a connection to it is refused, so the send must report that there is
        // no instance.
        QVERIFY(!_send_to_existing_instance({"x"}));

        RecordingTarget target;
        std::unique_ptr<QLocalServer> server(_install_instance_server(target, nullptr));
        // Installing has to replace the dead file, because binding to a name that exists fails.
        QVERIFY(server->isListening());
        QTemporaryDir home;
        QCOMPARE(run_second_start({"after-crash.torrent"}, home.path()), 0);
        QTRY_COMPARE(target.opened, QStringList{home.path() + "/after-crash.torrent"});
    }

    void another_account_cannot_hand_over() {
        RecordingTarget target;
        std::unique_ptr<QLocalServer> server(_install_instance_server(target, nullptr));
        struct stat info {};
        QCOMPARE(::stat(socket_file().toUtf8().constData(), &info), 0);
        // No access bit may be set for group or others: mode 0700 leaves 0, while 0755 would leave
        // 055.
        QCOMPARE(info.st_mode & 077, 0u);
        // The access rights above are checked in any run; only the part that needs a second
        // account is skipped.
        if (::getuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("needs root and setpriv to start a process under another account");
        QProcess client;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("TALVORO_RAW_CLIENT", QString::fromStdString(_instance_server_name()));
        client.setProcessEnvironment(env);
        // setpriv drops root's user, group and extra groups and then runs this binary, which
        // inherits the variable and becomes g_other_account_client.
        client.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                 QCoreApplication::applicationFilePath()});
        QVERIFY(client.waitForStarted(10000));
        QDeadlineTimer deadline(30000);
        // Turns the event loop so that the server could react if the client did get through; a
        // blocking wait would hide a hand-over.
        while (client.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(20);
        // The client ends with 3 when the name does not exist, so 0 rules out that it merely
        // looked in the wrong place.
        QCOMPARE(client.exitCode(), 0);
        // Leaves time for a late request to be handled before the target is found untouched.
        QTest::qWait(200);
        QCOMPARE(target.raised, 0);
        QVERIFY(target.opened.isEmpty());
    }
};

// The .moc file is included after it because the Q_OBJECT class is declared in a source file, so
// its generated code has to be compiled here, where the class is visible.
TALVORO_TEST_MAIN(SingleInstanceTest)
#include "test_single_instance.moc"
