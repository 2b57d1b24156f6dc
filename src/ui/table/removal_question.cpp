/*
 * Asks, in a modal warning box, whether a torrent's files may go too, and reports true only when
 * the destructive button itself was clicked.
 */
#include "ui/table/removal_question.h"

#include <QMessageBox>
#include <QPushButton>

#include "i18n/i18n.h"

namespace talvoro {

bool confirm_remove_with_files(QWidget* parent, const Translator& tr, const std::string& name,
                               const std::string& folder) {
    // Torrent names come from outside: shown as they are, never as markup.
    QMessageBox box(QMessageBox::Warning, QString::fromStdString(tr("dialog_remove_files_title")),
                    QString::fromStdString(
                        tr("dialog_remove_files_text", {{"name", name}, {"folder", folder}})),
                    QMessageBox::NoButton, parent);
    box.setObjectName("removeFilesQuestion");
    // The default format lets Qt guess, so a name like "<b>x</b>" could be rendered as markup.
    box.setTextFormat(Qt::PlainText);
    QPushButton* confirm = box.addButton(QString::fromStdString(tr("dialog_remove_files_confirm")),
                                         QMessageBox::DestructiveRole);
    confirm->setObjectName("removeFilesConfirm");
    QPushButton* cancel =
        box.addButton(QString::fromStdString(tr("dialog_cancel")), QMessageBox::RejectRole);
    cancel->setObjectName("removeFilesCancel");
    // Enter and Escape both land on Cancel, so a stray key deletes nothing.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    // Closing the box counts as its escape button, hence as false.
    return box.clickedButton() == confirm;
}

}  // namespace talvoro
