/*
 * Lets tests pass through code that blocks in a modal message box. A repeating timer polls for the
 * active box, records its contents and presses a button, which ends the box's own event loop.
 * Create the catcher before the code that opens the box, then read seen().
 */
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
        QString name;  // the box's object name
    };

    explicit MessageBoxCatcher(QMessageBox::StandardButton answer = QMessageBox::Ok)
        : _answer(answer) {
        QObject::connect(&_timer, &QTimer::timeout, [this] { _poll(); });
        // The timer keeps firing inside the box's nested event loop, which is what lets _poll run
        // while the caller is blocked.
        _timer.start(10);
    }

    void set_answer(QMessageBox::StandardButton answer) { _answer = answer; }
    // Clicks the box's button of this object name instead, when it has one.
    void set_answer_button(const QString& object_name) { _answer_name = object_name; }
    const std::vector<Seen>& seen() const { return _seen; }
    void clear() { _seen.clear(); }

private:
    void _poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box->property("caught").toBool())
            return;
        // Marked before the click, so a box that is still open at a later tick is neither recorded
        // nor answered twice.
        box->setProperty("caught", true);
        Seen seen{box->icon(), box->windowTitle(), box->text(), {}, box->objectName()};
        for (QAbstractButton* button : box->buttons())
            seen.buttons << button->text();
        _seen.push_back(seen);
        QAbstractButton* button =
            _answer_name.isEmpty() ? nullptr : box->findChild<QAbstractButton*>(_answer_name);
        // The choice falls from the named button to the standard answer, then to the default
        // button, and at last to reject.
        if (!button)
            button = box->button(_answer);
        if (!button)
            button = box->defaultButton();
        if (button)
            button->click();
        else
            box->reject();
    }

    QMessageBox::StandardButton _answer;
    QString _answer_name;
    QTimer _timer;
    std::vector<Seen> _seen;
};

}  // namespace talvoro::testing
