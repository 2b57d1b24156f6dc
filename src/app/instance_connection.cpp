/*
 * Collects what one local socket sends and turns it into a single request. Bytes run from _read
 * through the end scanner into _bytes; the closing bracket, the idle timer or the disconnect then
 * leads to _take_request. The first of these wins, because _taken turns the others away.
 */
#include "app/instance_connection.h"

#include <QLocalSocket>
#include <QString>

#include "app/single_instance.h"

namespace talvoro {

namespace {

constexpr int kIdleMs = 2000;
constexpr char kAnswer[] = "{\"ok\": true}\n";

std::string decoded_text(const QByteArray& bytes) {
    QString text = QString::fromUtf8(bytes);
    // Bytes that are not valid UTF-8, such as a character cut in half by the idle limit, decode to
    // this mark and are dropped.
    text.remove(QChar::ReplacementCharacter);
    return text.trimmed().toStdString();
}

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

bool JsonEndScanner::feed(const QByteArray& bytes) {
    for (const char c : bytes) {
        if (_state == State::ended || _state == State::not_json)
            break;
        if (_state == State::before_value) {
            if (is_json_space(c))
                continue;
            // The opening bracket falls through to the nesting count below, so it is counted too.
            _state = (c == '{' || c == '[') ? State::in_value : State::not_json;
        }
        if (_state == State::in_value && _nesting.step(c) == 0)
            _state = State::ended;
    }
    return _state == State::ended;
}

InstanceConnection::InstanceConnection(QLocalSocket* socket, RequestHandler on_request)
    : QObject(socket), _socket(socket), _on_request(std::move(on_request)) {
    _idle.setSingleShot(true);
    _idle.setInterval(kIdleMs);
    connect(&_idle, &QTimer::timeout, this, &InstanceConnection::_take_request);
    connect(socket, &QLocalSocket::readyRead, this, &InstanceConnection::_read);
    // Reads the last bytes before taking the request. Deleting the socket also deletes this
    // object, its child.
    connect(socket, &QLocalSocket::disconnected, this, [this] {
        _read();
        _take_request();
        _socket->deleteLater();
    });
    _idle.start();
    // Bytes that came before readyRead was connected raise no signal of their own.
    if (socket->bytesAvailable() > 0)
        _read();
}

void InstanceConnection::_read() {
    const QByteArray piece = _socket->readAll();
    if (piece.isEmpty() || _taken)
        return;
    _bytes += piece;
    _idle.start();
    if (_end.feed(piece))
        _take_request();
}

void InstanceConnection::_take_request() {
    if (_taken)
        return;
    // Set before hanging up, since disconnectFromServer can emit disconnected at once and come
    // back in here.
    _taken = true;
    _idle.stop();
    const bool sent_something = !_bytes.isEmpty();
    const std::vector<std::string> paths = _paths_of_message(decoded_text(_bytes));
    _bytes.clear();
    if (_socket->state() == QLocalSocket::ConnectedState) {
        if (sent_something) {
            _socket->write(kAnswer);
            _socket->flush();
        }
        _socket->disconnectFromServer();
    }
    if (sent_something && _on_request)
        _on_request(paths);
}

}  // namespace talvoro
