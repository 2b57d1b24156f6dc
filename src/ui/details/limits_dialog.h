#pragma once

#include <QDialog>

#include "i18n/i18n.h"

class QSpinBox;

namespace talvoro {

// The per-torrent speed limits, KB/s with 0 for none.
class LimitsDialog : public QDialog {
    Q_OBJECT
public:
    LimitsDialog(const Translator& t, int dl_kb, int ul_kb, QWidget* parent = nullptr);
    int dl_kb() const;
    int ul_kb() const;
    QSpinBox* dl_box() const { return _dl; }
    QSpinBox* ul_box() const { return _ul; }

private:
    QSpinBox* _dl = nullptr;
    QSpinBox* _ul = nullptr;
};

}  // namespace talvoro
