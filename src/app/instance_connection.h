#pragma once

#include <QByteArray>
#include <QObject>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

#include "core/json_format.h"

class QLocalSocket;

namespace talvoro {

// Tells when the first JSON object or array of a text that comes in pieces is closed,
// looking at every byte once however the pieces are cut.
class JsonEndScanner {
public:
    // True once the bytes fed so far hold a whole object or array. A text that does not
    // start with one never ends here; it ends with the connection.
    bool feed(const QByteArray& bytes);

private:
    enum class State { before_value, in_value, not_json, ended };
    State _state = State::before_value;
    JsonNesting _nesting;
};

// One second start's connection to the instance: reads its request, answers and hangs up,
// and only then hands the request's paths on, so whatever the window does with them
// (a dialog and its own event loop) never runs inside the socket's signals. A connection
// that sends nothing for two seconds is closed; one that stops in the middle of a message
// is taken as it stands. Owned by the socket; the socket goes once it is disconnected.
class InstanceConnection : public QObject {
    Q_OBJECT
public:
    using RequestHandler = std::function<void(const std::vector<std::string>& paths)>;

    InstanceConnection(QLocalSocket* socket, RequestHandler on_request);

private:
    void _read();
    void _take_request();

    QLocalSocket* _socket;
    RequestHandler _on_request;
    QByteArray _bytes;
    JsonEndScanner _end;
    QTimer _idle;
    bool _taken = false;
};

}  // namespace talvoro
