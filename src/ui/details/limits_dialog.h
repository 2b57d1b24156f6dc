#pragma once

#include <QDialog>

#include "i18n/i18n.h"

class QLabel;
class QSpinBox;

namespace talvoro {

// The per-torrent speed limits, KB/s with 0 for none, under the name of the torrent they
// are for.
class LimitsDialog : public QDialog {
    Q_OBJECT
public:
    LimitsDialog(const Translator& t, const std::string& torrent_name, int dl_kb, int ul_kb,
                 QWidget* parent = nullptr);
    int dl_kb() const;
    int ul_kb() const;
    QSpinBox* dl_box() const { return _dl; }
    QSpinBox* ul_box() const { return _ul; }
    QLabel* torrent_label() const { return _torrent; }

private:
    QLabel* _torrent = nullptr;
    QSpinBox* _dl = nullptr;
    QSpinBox* _ul = nullptr;
};

}  // namespace talvoro
