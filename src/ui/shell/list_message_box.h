#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QListWidget;
class QPushButton;

namespace talvoro {

class Translator;

// A message of many lines: a headline over a list that scrolls once it holds more than a
// few lines, and OK. However many lines come, the box keeps its size and stays on the
// screen. Every text is shown as it is, never as markup.
class ListMessageBox : public QDialog {
    Q_OBJECT
public:
    static constexpr int VISIBLE_LINES = 8;

    // `translator` names the OK button; nullptr leaves it "OK".
    ListMessageBox(const QString& title, const Translator* translator, QWidget* parent);

    void set_headline(const QString& text);
    // Appends a line and brings it into view; a box with no lines shows no list.
    void add_line(const QString& text);

    QLabel* headline() const { return _headline; }
    QListWidget* list() const { return _list; }
    QPushButton* ok_button() const { return _ok; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _fit();

    QLabel* _headline;
    QListWidget* _list;
    QPushButton* _ok;
};

}  // namespace talvoro
