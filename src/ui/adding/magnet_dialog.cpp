/*
 * Asks for a magnet link in a single line field and hands back the trimmed text without checking
 * it. The field's own right-click menu is switched off in favour of _show_menu, which builds the
 * standard edit menu, translates it and pops it up.
 */
#include "ui/adding/magnet_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QVBoxLayout>

#include "core/log.h"
#include "i18n/i18n.h"
#include "ui/dialogs/dialog_localization.h"
#include "ui/shell/theme.h"

namespace talvoro {

MagnetDialog::MagnetDialog(const Translator& tr, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QString::fromStdString(tr("dialog_add_magnet")));
    setWindowModality(Qt::WindowModal);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    resize(520, 180);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QString::fromStdString(tr("dialog_add_magnet_label")), this));
    _edit = new QLineEdit(this);
    _edit->setPlaceholderText("magnet:?xt=urn:btih:...");
    // With this policy Qt emits customContextMenuRequested instead of opening the field's built-in
    // menu.
    _edit->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(_edit, &QWidget::customContextMenuRequested, this, &MagnetDialog::_show_menu);
    layout->addWidget(_edit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    _localize_dialog_buttons(buttons, &tr);
    drop_button_icons(*buttons);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

std::string MagnetDialog::magnet_text() const {
    return _edit->text().trimmed().toStdString();
}

QMenu* MagnetDialog::build_edit_menu() {
    QMenu* menu = _edit->createStandardContextMenu();
    _localize_edit_menu(menu);
    return menu;
}

void MagnetDialog::_show_menu(const QPoint& pos) {
    try {
        QMenu* menu = build_edit_menu();
        // popup returns at once while the menu is still open, so it cannot be deleted here; it
        // deletes itself on closing.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        // The position arrives in the field's coordinates, popup wants screen coordinates.
        menu->popup(_edit->mapToGlobal(pos));
    } catch (...) {
        log_caught("MagnetDialog::_show_menu");
        // A menu that cannot be shown is not worth a message.
    }
}

}  // namespace talvoro
