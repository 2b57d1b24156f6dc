#pragma once

#include <QComboBox>
#include <QDialog>
#include <QSize>
#include <QSpinBox>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScreen;
class QScrollArea;
class QToolButton;
class QWheelEvent;

namespace talvoro {

class Config;
class CoreInterface;
class DownloadManager;

// Whether a wheel turn over `box` may change it: only once the box has the focus (a click
// or Tab). Otherwise the event is ignored and goes on to the page behind, so scrolling a
// page never changes a value by accident.
bool wheel_reaches(QWidget* box, QWheelEvent* event);

// A combo box and a number box that take the wheel only when focused (wheel_reaches).
class _NoWheelComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit _NoWheelComboBox(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
};

class _NoWheelSpinBox : public QSpinBox {
    Q_OBJECT
public:
    explicit _NoWheelSpinBox(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
};

// Removes the context-help button from a dialog's title bar; failures are ignored.
void _strip_help_button(QWidget* dialog);

// What the window redoes after OK.
struct SettingsDialogHooks {
    std::function<std::string(std::string_view)> normalize_save_path;  // _normalize_save_path
    std::function<void()> apply_language;                // the window's _apply_language
    std::function<void()> apply_speed_graph_visibility;  // by ui / show_speed_graph
    std::function<void()> apply_row_height;              // by ui / compact_rows
};

// The larger of 840 x 720 and 72 % x 78 % of the available screen area, but never more
// than that area leaves once the window frame is drawn; 840 x 820 when there is no screen
// to ask.
QSize settings_dialog_size(std::optional<QSize> available_screen);
// 780 x 700, or less on a screen too small for it.
QSize settings_dialog_minimum(std::optional<QSize> available_screen);

// The settings dialog. OK stores every value in the configuration and applies it at once
// (engine settings and limits, the quiet-hours schedule, language, speed graph, row
// height), then reports "Saved" or the failure; Cancel stores and touches nothing.
// `core` and `manager` may be null (no engine, no schedule); `normalize_save_path` is the
// window's folder normalisation (empty: the stored folder is shown as it is).
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(QWidget* parent, Config& config, CoreInterface* core, DownloadManager* manager,
                   SettingsDialogHooks hooks = {});

    QCheckBox* autostart_box() const { return _autostart; }
    QComboBox* language_box() const { return _language; }
    QSpinBox* download_limit_box() const { return _download_limit; }
    QSpinBox* upload_limit_box() const { return _upload_limit; }
    QCheckBox* show_add_dialog_box() const { return _show_add_dialog; }
    QCheckBox* compact_rows_box() const { return _compact_rows; }
    QSpinBox* max_downloads_box() const { return _max_downloads; }
    QSpinBox* max_seeds_box() const { return _max_seeds; }
    QLineEdit* folder_edit() const { return _folder; }
    QPushButton* change_folder_button() const { return _change_folder; }
    QCheckBox* speed_graph_box() const { return _speed_graph; }
    QScrollArea* scroll_area() const { return _scroll; }
    QDialogButtonBox* button_box() const { return _buttons; }
    QLabel* version_label() const { return _version; }
    // The nine licence rows in order: label and its open button.
    const std::vector<std::pair<QLabel*, QToolButton*>>& license_rows() const {
        return _license_rows;
    }

protected:
    // Keeps the whole frame, OK and Cancel included, on the screen.
    void showEvent(QShowEvent* event) override;

private:
    void _build();
    // The screen the dialog opens on: its window's, else the primary one.
    QScreen* _screen() const;
    void _choose_folder();
    void _apply();
    std::string _tr(const char* key) const;

    Config& _config;
    CoreInterface* _core;
    DownloadManager* _manager;
    SettingsDialogHooks _hooks;

    QCheckBox* _autostart = nullptr;
    _NoWheelComboBox* _language = nullptr;
    _NoWheelSpinBox* _download_limit = nullptr;
    _NoWheelSpinBox* _upload_limit = nullptr;
    QCheckBox* _show_add_dialog = nullptr;
    QCheckBox* _compact_rows = nullptr;
    _NoWheelSpinBox* _max_downloads = nullptr;
    _NoWheelSpinBox* _max_seeds = nullptr;
    QLineEdit* _folder = nullptr;
    QPushButton* _change_folder = nullptr;
    QCheckBox* _speed_graph = nullptr;
    QScrollArea* _scroll = nullptr;
    QDialogButtonBox* _buttons = nullptr;
    QLabel* _version = nullptr;
    std::vector<std::pair<QLabel*, QToolButton*>> _license_rows;
};

// Runs the dialog modally; OK applies everything as described above. The caller brings
// its window up first.
void open_settings_dialog(QWidget* parent, Config& config, CoreInterface* core,
                          DownloadManager* manager, SettingsDialogHooks hooks = {});

}  // namespace talvoro
