#pragma once

#include <QDialog>
#include <string>

class QLineEdit;
class QMenu;

namespace talvoro {

class Translator;

// Asks for one magnet link. The field's right-click menu is the toolkit's standard edit
// menu with Russian texts.
class MagnetDialog : public QDialog {
    Q_OBJECT
public:
    MagnetDialog(const Translator& tr, QWidget* parent = nullptr);

    std::string magnet_text() const;  // trimmed
    QLineEdit* edit() const { return _edit; }

    // The localized menu for the field, as shown by a right click (the caller owns it).
    QMenu* build_edit_menu();

private:
    void _show_menu(const QPoint& pos);

    QLineEdit* _edit = nullptr;
};

}  // namespace talvoro
