#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

namespace talvoro::testing {

// Answers the modal message boxes that code under test opens, and remembers what they said.
class MessageBoxCatcher {
public:
    struct Seen {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        QStringList buttons;
    };

    explicit MessageBoxCatcher(QMessageBox::StandardButton answer = QMessageBox::Ok)
        : _answer(answer) {
        QObject::connect(&_timer, &QTimer::timeout, [this] { _poll(); });
        _timer.start(10);
    }

    void set_answer(QMessageBox::StandardButton answer) { _answer = answer; }
    const std::vector<Seen>& seen() const { return _seen; }
    void clear() { _seen.clear(); }

private:
    void _poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box->property("caught").toBool())
            return;
        box->setProperty("caught", true);
        Seen seen{box->icon(), box->windowTitle(), box->text(), {}};
        for (QAbstractButton* button : box->buttons())
            seen.buttons << button->text();
        _seen.push_back(seen);
        QAbstractButton* button = box->button(_answer);
        if (!button)
            button = box->defaultButton();
        if (button)
            button->click();
        else
            box->reject();
    }

    QMessageBox::StandardButton _answer;
    QTimer _timer;
    std::vector<Seen> _seen;
};

}  // namespace talvoro::testing
