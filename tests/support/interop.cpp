/*
 * Runs opentracker, aria2c and transmission-daemon as child processes on loopback addresses, and
 * supplies the payload files, info hashes and polling used around them. Each launcher picks an
 * address and port, builds its arguments and hands them to PeerProcess::start, which logs the
 * output in the object's temporary folder. The tracker and the daemon are then polled through
 * wait_until until they answer a request. Tracker is queried over plain HTTP, TransmissionPeer
 * through the transmission-remote program. A hash has to be allowed on the tracker before peers
 * announce it, and seed_listed keeps that order.
 */
#include "support/interop.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <algorithm>
#include <cstring>

namespace talvoro::testing {

// The condition is checked before the clock, so it runs at least once even with a timeout of 0,
// and once more after the last sleep. The timeout is not a hard limit: a slow condition adds its
// own duration.
bool wait_until(const std::function<bool()>& condition, int timeout_ms, int step_ms) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (condition())
            return true;
        if (timer.elapsed() >= timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, step_ms);
        // processEvents returns early when no events are pending, so this sleep is what keeps the
        // loop from spinning.
        QThread::msleep(static_cast<unsigned long>(step_ms));
    }
}

QString next_loopback_address() {
    static int next = 0;
    // Cycles through 1 to 250: 0 gives 1, 249 gives 250, and 250 % 250 + 1 is 1 again, so the
    // 251st call repeats 127.0.10.1. The counter has no lock, so calls must not overlap.
    next = next % 250 + 1;
    return QStringLiteral("127.0.10.%1").arg(next);
}

int free_port(const QString& address) {
    QTcpServer server;
    // Port 0 lets the system choose. The server closes on return, which frees the port for the
    // child process but does not reserve it. A failed bind gives 0.
    if (!server.listen(QHostAddress(address), 0))
        return 0;
    return server.serverPort();
}

bool write_payload(const QString& path, qint64 size, quint32 seed) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QRandomGenerator gen(seed);
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    // A size of 0 skips the loop and leaves an empty file, which counts as success.
    for (qint64 left = size; left > 0;) {
        const qint64 n = std::min<qint64>(left, chunk.size());
        for (qint64 i = 0; i < n; i += 4) {
            const quint32 v = gen.generate();
            // The generator yields 4 bytes at a time, so the last copy may be shorter: with n = 10
            // the offsets are 0, 4 and 8, and the last one copies 2 bytes. Full chunks divide
            // evenly by 4, so for one seed a shorter payload is a prefix of a longer one.
            std::memcpy(chunk.data() + i, &v, static_cast<size_t>(std::min<qint64>(4, n - i)));
        }
        if (file.write(chunk.constData(), n) != n)
            return false;
        left -= n;
    }
    // Pushes out what QFile still buffers, so that a late write error is reported here and not
    // lost in the destructor.
    return file.flush();
}

bool same_file(const QString& a, const QString& b) {
    QFile fa(a);
    QFile fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return false;
    // Equal sizes let the loop below test only one file for its end. Two empty files compare as
    // equal.
    if (fa.size() != fb.size())
        return false;
    while (!fa.atEnd()) {
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    }
    return true;
}

namespace {

// Skips one bencoded value starting at `pos`; returns the position after it, -1 if broken.
qsizetype skip_bencoded(const QByteArray& data, qsizetype pos) {
    if (pos >= data.size())
        return -1;
    const char c = data[pos];
    if (c == 'i') {
        // For "i42e" at 0 the 'e' is at 3 and the result is 4. The digits themselves are not
        // checked.
        const qsizetype end = data.indexOf('e', pos);
        return end < 0 ? -1 : end + 1;
    }
    if (c == 'l' || c == 'd') {
        ++pos;
        // Lists and dictionaries share this loop, since a dictionary is just keys and values in
        // turn. In "l1:ae" the string at 1 ends at 4, where the 'e' stops the loop, and 5 is
        // returned. A broken inner value gives -1, which ends the loop and is passed up.
        while (pos >= 0 && pos < data.size() && data[pos] != 'e')
            pos = skip_bencoded(data, pos);
        return pos < 0 || pos >= data.size() ? -1 : pos + 1;
    }
    // What remains is a string, a length and then that many bytes: "4:info" at 0 has its colon at
    // 1 and ends at 1 + 1 + 4 = 6.
    const qsizetype colon = data.indexOf(':', pos);
    if (colon < 0)
        return -1;
    bool ok = false;
    const qsizetype length = data.mid(pos, colon - pos).toLongLong(&ok);
    if (!ok || length < 0 || colon + 1 + length > data.size())
        return -1;
    return colon + 1 + length;
}

}  // namespace

// Walks the top-level dictionary key by key and hashes the value of "info" exactly as its bytes
// stand in the file; encoding it anew could change the hash. In "d4:infod6:lengthi1e4:name1:xee"
// the key spans 1 to 7 and the hashed value 7 to 29, without the outer 'e'.
QString info_hash_of(const QString& torrent_file) {
    QFile file(torrent_file);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    if (!data.startsWith('d'))
        return {};
    for (qsizetype pos = 1; pos > 0 && pos < data.size() && data[pos] != 'e';) {
        const qsizetype key_end = skip_bencoded(data, pos);
        if (key_end < 0)
            return {};
        // The comparison includes the length prefix, so only the whole key matches, and an "info"
        // nested inside another value is skipped along with that value.
        const bool is_info = data.mid(pos, key_end - pos) == "4:info";
        const qsizetype value_end = skip_bencoded(data, key_end);
        if (value_end < 0)
            return {};
        if (is_info)
            return QString::fromLatin1(
                QCryptographicHash::hash(data.mid(key_end, value_end - key_end),
                                         QCryptographicHash::Sha1)
                    .toHex());
        pos = value_end;
    }
    return {};
}

// Blocks the caller without running its event loop. A crash also gives -1, and `output` is left
// untouched when the program fails to start or times out.
int run_program(const QString& program, const QStringList& args, int timeout_ms, QString* output) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return -1;
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        // Waits for the killed child to be gone before the QProcess is destroyed.
        p.waitForFinished(5000);
        return -1;
    }
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

namespace {

// One HTTP GET to 127.0.0.1; empty on any failure.
QByteArray http_get(int port, const QString& target) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
    if (!socket.waitForConnected(2000))
        return {};
    // With HTTP/1.0 the server normally closes the connection after its reply, and the loop below
    // takes that close as the end of the body.
    socket.write("GET " + target.toLatin1() + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray reply;
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
            // A false wait means either a timeout or a disconnect; only the disconnect ends the
            // reading early.
            if (socket.state() != QAbstractSocket::ConnectedState)
                break;
            continue;
        }
        reply += socket.readAll();
    }
    reply += socket.readAll();
    const int body = reply.indexOf("\r\n\r\n");
    if (!reply.startsWith("HTTP/1.") || !reply.contains(" 200 ") || body < 0)
        return {};
    // Skips the 4 bytes of the blank line. A 200 reply with an empty body looks the same to
    // callers as a failure.
    return reply.mid(body + 4);
}

// Turns each pair of hex digits into one escaped byte, "a1b2" into "%a1%b2", so 40 digits stand
// for the 20 raw bytes of the hash in a query.
QString percent_encoded_hash(const QString& hex) {
    QString out;
    for (int i = 0; i + 1 < hex.size(); i += 2)
        out += '%' + hex.mid(i, 2);
    return out;
}

}  // namespace

PeerProcess::~PeerProcess() {
    // Runs before the members are destroyed, so the child is stopped before its temporary folder
    // is removed.
    stop();
}

bool PeerProcess::running() const {
    return _process && _process->state() != QProcess::NotRunning;
}

int PeerProcess::exit_code() const {
    // A process that was never started also gives -1, as does one ended by a signal.
    if (!_process || _process->state() != QProcess::NotRunning)
        return -1;
    return _process->exitStatus() == QProcess::NormalExit ? _process->exitCode() : -1;
}

QString PeerProcess::output() const {
    QFile file(_dir.filePath(QStringLiteral("output.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Only the last 8000 bytes are kept. Reading the log file and not the process means the text
    // is still there after the child has ended.
    return QString::fromLocal8Bit(file.readAll().right(8000));
}

void PeerProcess::stop() {
    // Makes a repeated call, such as an explicit stop followed by the destructor, do nothing.
    if (!running())
        return;
    _process->terminate();  // SIGTERM to this child's id only
    if (!_process->waitForFinished(10000)) {
        _process->kill();
        _process->waitForFinished(5000);
    }
}

bool PeerProcess::start(const QString& program, const QStringList& args) {
    _process = std::make_unique<QProcess>();
    _process->setProcessChannelMode(QProcess::MergedChannels);
    // Has to be set before the process starts. The file is truncated, so a second start drops the
    // earlier output.
    _process->setStandardOutputFile(_dir.filePath(QStringLiteral("output.log")));
    _process->setWorkingDirectory(_dir.path());
    _process->start(program, args);
    return _process->waitForStarted(10000);
}

bool Tracker::launch() {
    _address = QStringLiteral("127.0.0.1");
    _port = free_port(_address);
    QFile list(_dir.filePath(QStringLiteral("whitelist.txt")));
    // Creates an empty list only if there is none, so hashes allowed before the launch are kept.
    if (!list.exists() && !list.open(QIODevice::WriteOnly))
        return false;
    list.close();
    QStringList args{"-i", _address, "-p", QString::number(_port), "-P", QString::number(_port),
                     "-A", _address};
    if (::geteuid() == 0) {
        // As root it changes into its folder and drops to nobody; the list path is inside.
        QFile::setPermissions(_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                               QFile::ReadGroup | QFile::ExeGroup |
                                               QFile::ReadOther | QFile::ExeOther);
        // Others need read access because the list is read again on SIGHUP, after the switch to
        // nobody.
        QFile::setPermissions(list.fileName(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        args << "-d" << _dir.path() << "-u"
             << "nobody"
             << "-w"
             << "/whitelist.txt";
    } else {
        args << "-w" << list.fileName();
    }
    if (!start(QStringLiteral("opentracker"), args))
        return false;
    return wait_until([&] { return !http_get(_port, "/stats?mode=peer&format=txt").isEmpty(); },
                      10000, 50);
}

bool Tracker::allow(const QString& info_hash) {
    QFile list(_dir.filePath(QStringLiteral("whitelist.txt")));
    // Appending keeps the hashes listed earlier, one per line.
    if (!list.open(QIODevice::Append))
        return false;
    list.write(info_hash.toLower().toLatin1() + "\n");
    // Closing writes the new line to disk before the signal makes the tracker read the file.
    list.close();
    // Without a running tracker there is nothing to wait for; launch passes it the list later.
    if (!running())
        return true;
    ::kill(static_cast<pid_t>(_process->processId()), SIGHUP);
    // A "stopped" announce leaves no peer behind and is refused until the list is re-read.
    const QString probe = "/announce?info_hash=" + percent_encoded_hash(info_hash.toLower()) +
                          "&peer_id=-TT0001-000000000000&port=1&uploaded=0&downloaded=0&left=0"
                          "&event=stopped&numwant=0&compact=1";
    return wait_until(
        [&] {
            const QByteArray body = http_get(_port, probe);
            // An empty body is a failed request and is retried just like a refusal, until the 15
            // seconds are up.
            return !body.isEmpty() && !body.contains("failure reason");
        },
        15000, 100);
}

QString Tracker::announce_url() const {
    return QStringLiteral("http://127.0.0.1:%1/announce").arg(_port);
}

int Tracker::seeds(const QString& info_hash) const {
    const QByteArray body = http_get(_port, "/scrape?info_hash=" + percent_encoded_hash(info_hash));
    const int at = body.indexOf("8:completei");
    if (at < 0)
        return -1;
    const int end = body.indexOf('e', at + 11);
    bool ok = false;
    // "8:completei" is 11 bytes long, so in "8:completei3e" the number starts at 11, ends before
    // 12 and gives 3. The length prefix keeps the search from matching "10:incomplete".
    const int n = body.mid(at + 11, end - at - 11).toInt(&ok);
    return ok ? n : -1;
}

namespace {

// Options shared by both roles. Ignoring the user's configuration and turning off DHT, peer
// exchange and local discovery leaves the tracker as the way for peers to meet.
QStringList aria2_common(const QString& address, int port, const QString& dir) {
    return {"--no-conf=true",
            "--enable-dht=false",
            "--enable-dht6=false",
            "--bt-enable-lpd=false",
            "--enable-peer-exchange=false",
            "--disable-ipv6=true",
            "--interface=" + address,
            "--listen-port=" + QString::number(port),
            "--summary-interval=0",
            "--console-log-level=notice",
            "--file-allocation=none",
            "--dir=" + dir};
}

}  // namespace

bool Aria2Peer::leech(const QString& torrent_file, const QString& out_dir) {
    _address = next_loopback_address();
    _port = free_port(_address);
    QStringList args = aria2_common(_address, _port, out_dir);
    // A seed time of 0 makes aria2c exit once the download is complete, which exit_code can then
    // report.
    args << "--seed-time=0" << torrent_file;
    return start(QStringLiteral("aria2c"), args);
}

bool Aria2Peer::seed(const QString& torrent_file, const QString& data_parent) {
    _address = next_loopback_address();
    _port = free_port(_address);
    QStringList args = aria2_common(_address, _port, data_parent);
    // The integrity check finds the data already complete, and a ratio of 0.0 keeps seeding
    // however much has been uploaded.
    args << "--check-integrity=true"
         << "--seed-ratio=0.0" << torrent_file;
    return start(QStringLiteral("aria2c"), args);
}

bool Aria2Peer::seed_listed(Tracker& tracker, const QString& torrent_file,
                            const QString& data_parent) {
    const QString hash = info_hash_of(torrent_file);
    // The hash is listed first because the tracker refuses announces for unlisted ones. Each step
    // runs only if the one before succeeded, and a -1 from seeds just means another try.
    return tracker.allow(hash) && seed(torrent_file, data_parent) &&
           wait_until([&] { return tracker.seeds(hash) >= 1; }, 60000);
}

bool TransmissionPeer::launch() {
    _address = next_loopback_address();
    _port = free_port(_address);
    _rpc_port = free_port();
    const QString config = _dir.filePath(QStringLiteral("config"));
    QDir().mkpath(config);
    QDir().mkpath(_dir.filePath(QStringLiteral("dl")));
    QFile settings(config + "/settings.json");
    if (!settings.open(QIODevice::WriteOnly))
        return false;
    // The daemon reads these settings when it starts, so they are written before it. The umask is
    // decimal, 18 being octal 022. The folder path is filled in last, so a percent sign in it
    // cannot be taken for a later placeholder.
    const QString text = QStringLiteral(
                             R"({ "bind-address-ipv4": "%1", "bind-address-ipv6": "::1",
  "rpc-enabled": true, "rpc-bind-address": "127.0.0.1", "rpc-port": %2,
  "rpc-authentication-required": false, "rpc-whitelist-enabled": true,
  "rpc-whitelist": "127.0.0.1", "rpc-host-whitelist-enabled": false,
  "peer-port": %3, "peer-port-random-on-start": false, "port-forwarding-enabled": false,
  "dht-enabled": false, "lpd-enabled": false, "pex-enabled": false, "utp-enabled": false,
  "blocklist-enabled": false, "download-dir": "%4", "incomplete-dir-enabled": false,
  "rename-partial-files": false, "start-added-torrents": true, "ratio-limit-enabled": false,
  "idle-seeding-limit-enabled": false, "speed-limit-down-enabled": false,
  "speed-limit-up-enabled": false, "alt-speed-enabled": false,
  "download-queue-enabled": false, "seed-queue-enabled": false,
  "queue-stalled-enabled": false, "message-level": 2, "umask": 18 })")
                             .arg(_address)
                             .arg(_rpc_port)
                             .arg(_port)
                             .arg(_dir.filePath(QStringLiteral("dl")));
    settings.write(text.toUtf8());
    settings.close();
    // "-f" keeps the daemon in the foreground; if it detached, the child held by PeerProcess would
    // no longer be the daemon and could not be stopped by its id.
    if (!start(QStringLiteral("transmission-daemon"), {"-f", "-g", config}))
        return false;
    return wait_until(
        [&] {
            // Exit code 0 shows that the RPC answers. One try may take 5 seconds, so the whole
            // wait can run past 15.
            return run_program("transmission-remote",
                               {QStringLiteral("127.0.0.1:%1").arg(_rpc_port), "-si"}, 5000) == 0;
        },
        15000, 100);
}

QString TransmissionPeer::remote(const QStringList& args) const {
    QString out;
    // The exit code is dropped, so a timeout shows up only as an empty string.
    run_program("transmission-remote",
                QStringList{QStringLiteral("127.0.0.1:%1").arg(_rpc_port)} + args, 10000, &out);
    return out;
}

bool TransmissionPeer::add(const QString& torrent_or_magnet, const QString& download_dir) {
    QString out;
    const int rc = run_program("transmission-remote",
                               {QStringLiteral("127.0.0.1:%1").arg(_rpc_port), "-a",
                                torrent_or_magnet, "-w", download_dir},
                               10000, &out);
    // The exit code alone is not enough; the printed reply must report success too.
    return rc == 0 && out.contains("success");
}

int TransmissionPeer::percent_done() const {
    const QString info = remote({"-t", "1", "-i"});
    const QRegularExpression re(QStringLiteral("Percent Done: ([0-9.]+)%"));
    const auto m = re.match(info);
    if (!m.hasMatch())
        return -1;
    // Truncates, so 99.9 becomes 99 and 100 is returned only when the program prints it in full.
    // Text without a percentage, as when no torrent has been added, gives -1 above.
    return static_cast<int>(m.captured(1).toDouble());
}

}  // namespace talvoro::testing
