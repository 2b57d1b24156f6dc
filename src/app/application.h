#pragma once

#include <QApplication>

namespace talvoro {

// The Qt application; a failure escaping an event handler reaches the last-chance
// report instead of ending the program.
class Application : public QApplication {
    Q_OBJECT
public:
    Application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace talvoro
