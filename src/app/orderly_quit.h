#pragma once

#include <QObject>
#include <chrono>

namespace talvoro {

// Once a quit has begun, cancels every open dialog, and every dialog that opens after, as
// if the user had pressed Cancel: their nested event loops end, so nothing that waits for
// an answer keeps the program from ending.
class DialogCanceller : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    void cancel_all();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool _cancelling = false;
};

// What is left after the orderly part of a quit (tearing down objects, joining threads)
// may wait on work nobody can bound: past `limit` the process ends with `status`.
void end_process_after(std::chrono::seconds limit, int status);

}  // namespace talvoro
