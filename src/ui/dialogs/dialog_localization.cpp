#include "ui/dialogs/dialog_localization.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <exception>
#include <utility>

#include "core/log.h"
#include "i18n/i18n.h"

namespace talvoro {

void _localize_dialog_buttons(QDialogButtonBox* buttons, QWidget* parent) {
    const auto* carrier = dynamic_cast<const HasTranslator*>(parent);
    _localize_dialog_buttons(buttons, carrier ? &carrier->translator() : nullptr);
}

void _localize_dialog_buttons(QDialogButtonBox* buttons, const Translator* translator) {
    if (!buttons)
        return;
    QString ok_text = "OK";
    QString cancel_text = "Cancel";
    if (translator) {
        try {
            QString ok = QString::fromStdString((*translator)("dialog_ok"));
            QString cancel = QString::fromStdString((*translator)("dialog_cancel"));
            ok_text = ok;
            cancel_text = cancel;
        } catch (const std::exception&) {
            log_caught("Translating the dialog buttons");
        }
    }
    if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok))
        ok->setText(ok_text);
    if (QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel))
        cancel->setText(cancel_text);
}

void _localize_message_box_buttons(QMessageBox* box, const TranslateFn& translator) {
    if (!box || !translator)
        return;
    try_logged("Naming the Yes button", [&] {
        if (QAbstractButton* yes = box->button(QMessageBox::Yes))
            yes->setText(QString::fromStdString(translator("dialog_yes")));
    });
    try_logged("Naming the No button", [&] {
        if (QAbstractButton* no = box->button(QMessageBox::No))
            no->setText(QString::fromStdString(translator("dialog_no")));
    });
}

void _localize_edit_menu(QMenu* menu, const TranslateFn&) {
    if (!menu)
        return;
    // Order matters: the first substring found decides.
    static const std::pair<const char*, const char*> texts[] = {
        {"undo", "Отменить"},           {"redo", "Повторить"}, {"cut", "Вырезать"},
        {"copy", "Копировать"},         {"paste", "Вставить"}, {"delete", "Удалить"},
        {"select all", "Выделить всё"},
    };
    for (QAction* action : menu->actions()) {
        const QString plain = action->text().remove('&').toLower();
        for (const auto& [needle, russian] : texts) {
            if (plain.contains(QLatin1String(needle))) {
                action->setText(QString::fromUtf8(russian));
                break;
            }
        }
    }
}

}  // namespace talvoro
