/*
 * Lets the user edit a pair of speed limits in a small form. The caller passes the current values
 * in and reads the new ones back through the getters once the dialog is accepted; nothing is
 * stored or applied here.
 */
#include "ui/details/limits_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>

#include "ui/dialogs/dialog_localization.h"

namespace talvoro {

LimitsDialog::LimitsDialog(const Translator& t, const std::string& torrent_name, int dl_kb,
                           int ul_kb, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QString::fromStdString(t("limits_title")));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowModality(Qt::WindowModal);
    auto* form = new QFormLayout(this);
    _torrent = new QLabel(QString::fromStdString(torrent_name), this);
    _torrent->setObjectName("limitsTorrent");
    // Without this a name such as "<b>x</b>" would be taken for rich text and lose its tags.
    _torrent->setTextFormat(Qt::PlainText);
    _torrent->setWordWrap(true);
    form->addRow(_torrent);
    auto box = [&](int value) {
        auto* spin = new QSpinBox(this);
        // The range has to come before the value: a new spin box ends at 99 and would cut 500 down
        // to that. Values outside the range are clamped, so -1 becomes 0.
        spin->setRange(0, 2000000);  // KiB/s, about 2 GB/s
        spin->setValue(value);
        return spin;
    };
    _dl = box(dl_kb);
    _ul = box(ul_kb);
    form->addRow(QString::fromStdString(t("limits_download")), _dl);
    form->addRow(QString::fromStdString(t("limits_upload")), _ul);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    _localize_dialog_buttons(buttons, &t);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

// Reads the box as it stands, even after Cancel, so the dialog's result has to be checked first.
int LimitsDialog::dl_kb() const {
    return _dl->value();
}

int LimitsDialog::ul_kb() const {
    return _ul->value();
}

}  // namespace talvoro
