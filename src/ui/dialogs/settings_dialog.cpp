/*
 * Builds the settings page from the configuration and, on OK, writes the widgets' values back and
 * passes them on to the engine and the window. _build() runs once in the constructor and fills the
 * member widgets; until OK, edits live only in those widgets. QDialog's accepted signal leads to
 * _apply(), which stores the values under the configuration lock, saves the file, updates the
 * engine, calls the window's hooks and finally reports the outcome. Cancel never reaches _apply().
 * The size helpers and showEvent() keep the dialog usable on small screens, and the two
 * wheel-guarded boxes keep page scrolling from changing values.
 */
#include "ui/dialogs/settings_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QSpinBox>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "engine/core_interface.h"
#include "engine/download_manager.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "ui/dialogs/dialog_localization.h"

namespace talvoro {

namespace {

constexpr int kMaxLimitKb = 1000000;
// Room for the window manager's frame: borders, and the title bar above the dialog.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 48;
constexpr int kMaxTorrents = 9999;
constexpr int kDefaultMaxActive = 3;
constexpr int kDefaultMaxSeeds = 50;
// queue / max_active for "no limit": the value the download queue never reaches.
constexpr int kUnlimitedActive = 9999;

struct License {
    const char* key;
    const char* link;  // empty: no link
};

// One row per entry, in this order. `key` is a translation key; an entry with an empty link gets a
// disabled button.
const License kLicenses[] = {
    {"settings_license_boost", ""},
    {"settings_license_ffmpeg", ""},
    {"settings_license_json", ""},
    {"settings_license_libtorrent",
     "https://github.com/arvidn/libtorrent/blob/libtorrent-1_2_1/LICENSE"},
    {"settings_license_minizip", ""},
    {"settings_license_mongoose", ""},
    {"settings_license_openssl", "https://www.openssl.org/source/license/index.html"},
    {"settings_license_spdlog", ""},
    {"settings_license_zlib", ""},
};

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Takes a long long so that an oversized stored number is limited before it is narrowed:
// 5000000000 with a high of 1000000 gives 1000000, where a plain cast to int would not keep the
// value.
int clamp_int(long long value, int low, int high) {
    return static_cast<int>(std::clamp<long long>(value, low, high));
}

}  // namespace

bool wheel_reaches(QWidget* box, QWheelEvent* event) {
    if (box->hasFocus())
        return true;
    event->ignore();
    return false;
}

// Strong focus: the wheel itself must not hand the box the focus it needs.
_NoWheelComboBox::_NoWheelComboBox(QWidget* parent) : QComboBox(parent) {
    setFocusPolicy(Qt::StrongFocus);
}

void _NoWheelComboBox::wheelEvent(QWheelEvent* event) {
    if (wheel_reaches(this, event))
        QComboBox::wheelEvent(event);
}

_NoWheelSpinBox::_NoWheelSpinBox(QWidget* parent) : QSpinBox(parent) {
    setFocusPolicy(Qt::StrongFocus);
}

void _NoWheelSpinBox::wheelEvent(QWheelEvent* event) {
    if (wheel_reaches(this, event))
        QSpinBox::wheelEvent(event);
}

// Call it before the dialog is shown: in Qt, setWindowFlags hides a widget that is already
// visible. A null dialog is accepted and ignored.
void _strip_help_button(QWidget* dialog) {
    if (!dialog)
        return;
    try {
        dialog->setWindowFlags(dialog->windowFlags() & ~Qt::WindowContextHelpButtonHint);
    } catch (const std::exception&) {
        log_caught("_strip_help_button");
    }
}

// For an available area of 1920 x 1040 the result is 1382 x 811, the percentages rounded down. For
// 1024 x 728 the percentages give 737 x 567, the lower bounds raise that to 840 x 720, and the
// frame allowance cuts the height to 728 - 48 = 680, so 840 x 680.
QSize settings_dialog_size(std::optional<QSize> available) {
    if (!available || !available->isValid())
        return {840, 820};
    const int width = std::max(840, static_cast<int>(available->width() * 0.72));
    const int height = std::max(720, static_cast<int>(available->height() * 0.78));
    return {std::min(width, available->width() - kFrameWidth),
            std::min(height, available->height() - kFrameHeight)};
}

QSize settings_dialog_minimum(std::optional<QSize> available) {
    const QSize designed(780, 700);
    if (!available || !available->isValid())
        return designed;
    // Each side is limited on its own, so the minimum never exceeds the opening size: on 1024 x
    // 728 it is 780 x 680.
    return designed.boundedTo(settings_dialog_size(available));
}

SettingsDialog::SettingsDialog(QWidget* parent, Config& config, CoreInterface* core,
                               DownloadManager* manager, SettingsDialogHooks hooks)
    : QDialog(parent), _config(config), _core(core), _manager(manager), _hooks(std::move(hooks)) {
    _build();
}

// Looks the key up with the configuration as it is at the call, not with a translator kept since
// construction.
std::string SettingsDialog::_tr(const char* key) const {
    return t(key, _config);
}

void SettingsDialog::_build() {
    setWindowTitle(qs(_tr("settings_title")));
    _strip_help_button(this);
    setWindowModality(Qt::WindowModal);

    std::optional<QSize> available;
    if (QScreen* screen = _screen())
        available = screen->availableGeometry().size();
    resize(settings_dialog_size(available));
    setMinimumSize(settings_dialog_minimum(available));

    auto* outer = new QVBoxLayout(this);
    _scroll = new QScrollArea(this);
    _scroll->setObjectName("settingsScroll");
    _scroll->setWidgetResizable(true);
    auto* body = new QWidget(_scroll);
    body->setObjectName("settingsBody");
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    // Each section but the first is preceded by a separating line.
    bool first_section = true;
    auto section = [&](const char* key) {
        if (!first_section) {
            auto* line = new QFrame(body);
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Sunken);
            layout->addWidget(line);
        }
        first_section = false;
        auto* title = new QLabel(qs(_tr(key)), body);
        title->setStyleSheet("font-weight: 700; font-size: 12pt;");
        layout->addWidget(title);
    };
    // Adds a label and a number box from 0 to `maximum`, and returns the box so that the caller
    // can keep it for _apply(). The value is clamped to the box's range.
    auto number_row = [&](const char* key, int maximum, int value) {
        auto* row = new QHBoxLayout();
        row->addWidget(new QLabel(qs(_tr(key)), body));
        row->addStretch(1);
        auto* box = new _NoWheelSpinBox(body);
        box->setRange(0, maximum);
        box->setValue(clamp_int(value, 0, maximum));
        row->addWidget(box);
        layout->addLayout(row);
        return box;
    };

    section("settings_system");
    _autostart = new QCheckBox(qs(_tr(autostart_text_key())), body);
    // The start-at-login state is asked for through _get_autostart_enabled() and not read from
    // _config; _apply() sets it through the matching call.
    _autostart->setChecked(_get_autostart_enabled());
    layout->addWidget(_autostart);

    section("settings_language");
    _language = new _NoWheelComboBox(body);
    _language->addItem(qs(_tr("lang_ru")), "ru");
    _language->addItem(qs(_tr("lang_en")), "en");
    // An empty stored language falls back to get_language(). findData gives -1 for a code not in
    // the list, which max turns into index 0, the "ru" entry.
    std::string language = _config.get_string({"ui", "language"}, "");
    if (language.empty())
        language = get_language(_config);
    _language->setCurrentIndex(std::max(0, _language->findData(qs(language))));
    layout->addWidget(_language);

    section("settings_limits");
    _download_limit =
        number_row("settings_limit_download", kMaxLimitKb,
                   clamp_int(_config.get_int({"global_download_limit_kb"}, 0), 0, kMaxLimitKb));
    _upload_limit =
        number_row("settings_limit_upload", kMaxLimitKb,
                   clamp_int(_config.get_int({"global_upload_limit_kb"}, 0), 0, kMaxLimitKb));

    section("settings_torrents");
    _show_add_dialog = new QCheckBox(qs(_tr("settings_show_add_dialog")), body);
    _show_add_dialog->setChecked(_config.get_bool({"ui", "show_add_dialog"}, true));
    layout->addWidget(_show_add_dialog);
    _compact_rows = new QCheckBox(qs(_tr("settings_compact_rows")), body);
    _compact_rows->setChecked(_config.get_bool({"ui", "compact_rows"}, false));
    layout->addWidget(_compact_rows);
    // A missing or zero value is shown as 3. A user's own 0 doesn't end up here, because _apply()
    // stores it as 9999; the box then shows 9999 next time, so kMaxTorrents must not drop below
    // kUnlimitedActive.
    long long max_active = _config.get_int({"queue", "max_active"}, 0);
    if (max_active == 0)
        max_active = kDefaultMaxActive;
    _max_downloads =
        number_row("settings_max_downloads", kMaxTorrents, clamp_int(max_active, 0, kMaxTorrents));
    long long max_seeds = _config.get_int({"active_seeds"}, 0);
    if (max_seeds == 0)
        max_seeds = kDefaultMaxSeeds;
    _max_seeds =
        number_row("settings_max_seeds", kMaxTorrents, clamp_int(max_seeds, 0, kMaxTorrents));

    section("settings_default_folder");
    {
        auto* row = new QHBoxLayout();
        std::string folder = _config.get_string({"save_path"}, "");
        if (_hooks.normalize_save_path)
            folder = _hooks.normalize_save_path(folder);
        _folder = new QLineEdit(qs(folder), body);
        // Read-only, so the path changes only through the folder chooser and nobody can type a
        // half-finished one.
        _folder->setReadOnly(true);
        _change_folder = new QPushButton(qs(_tr("settings_change")), body);
        connect(_change_folder, &QPushButton::clicked, this, &SettingsDialog::_choose_folder);
        row->addWidget(_folder, 1);
        row->addWidget(_change_folder);
        layout->addLayout(row);
    }

    section("settings_speed");
    _speed_graph = new QCheckBox(qs(_tr("settings_speed_toggle")), body);
    _speed_graph->setChecked(_config.get_bool({"ui", "show_speed_graph"}, true));
    layout->addWidget(_speed_graph);

    section("settings_copyright");
    const QIcon open_icon = style()->standardIcon(QStyle::SP_DialogOpenButton);
    for (const License& license : kLicenses) {
        auto* row = new QHBoxLayout();
        auto* label = new QLabel(qs(_tr(license.key)), body);
        auto* button = new QToolButton(body);
        button->setIcon(open_icon);
        // Copied so that the click handler owns its string, independent of the loop.
        const std::string link = license.link;
        button->setEnabled(!link.empty());
        if (!link.empty())
            connect(button, &QToolButton::clicked, this, [link] { open_url(link); });
        row->addWidget(label);
        row->addStretch(1);
        row->addWidget(button);
        layout->addLayout(row);
        _license_rows.emplace_back(label, button);
    }
    _version = new QLabel(
        qs(_tr("settings_app_version") + ": " + _config.get_string({"app_version"}, "")), body);
    _version->setAlignment(Qt::AlignCenter);
    layout->addWidget(_version);
    layout->addStretch(1);

    _scroll->setWidget(body);
    outer->addWidget(_scroll);

    _buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    const Translator translator(_config);
    _localize_dialog_buttons(_buttons, &translator);
    connect(_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    outer->addWidget(_buttons);

    // Tied to the accepted signal rather than to the OK button, so each way of accepting the
    // dialog applies the settings. QDialog hides itself before it emits this signal, so _apply()
    // runs with the dialog already off the screen.
    connect(this, &QDialog::accepted, this, &SettingsDialog::_apply);
}

QScreen* SettingsDialog::_screen() const {
    if (QWidget* owner = parentWidget())
        if (QScreen* screen = owner->screen())
            return screen;
    // May be null when there is no screen; both callers check for that.
    return QGuiApplication::primaryScreen();
}

void SettingsDialog::showEvent(QShowEvent* event) {
    // The base class goes first, because the position and frame checked below should be those the
    // dialog is shown with.
    QDialog::showEvent(event);
    QScreen* screen = _screen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QRect frame = frameGeometry();
    if (area.contains(frame))
        return;
    // Centred frames can still hang over a short screen's edge: pull the frame inside, top
    // first, so the title bar and OK/Cancel stay reachable.
    const int x =
        std::clamp(frame.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width()));
    // QRect's bottom() is the last row inside the area, hence the + 1. With an area of rows 0 to
    // 727 and a 700 high frame at y = 60, the limit is 727 + 1 - 700 = 28, so the frame moves up
    // by 32. For a frame taller than the area, the inner max makes both bounds equal to the top,
    // which also keeps clamp's low bound from exceeding its high one.
    const int y =
        std::clamp(frame.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height()));
    move(pos() + QPoint(x - frame.x(), y - frame.y()));
}

void SettingsDialog::_choose_folder() {
    const QString chosen = QFileDialog::getExistingDirectory(
        this, qs(_tr("settings_default_folder")), _folder->text());
    // An empty result means the chooser was cancelled; the shown folder stays. A new one is stored
    // only on OK.
    if (!chosen.isEmpty())
        _folder->setText(chosen);
}

// Runs once the dialog has been accepted. The order matters: the values are stored first, so that
// the file, the engine and the hooks that follow work from the new configuration. The two limits
// and the download count are read up front; the limits are needed again after the locked block.
void SettingsDialog::_apply() {
    const int download_kb = _download_limit->value();
    const int upload_kb = _upload_limit->value();
    const int max_downloads = _max_downloads->value();
    {
        // Held only while the values are written; it is released before the file is saved and
        // before the engine and the hooks are called.
        std::lock_guard guard(config_mutex());
        // 1. Folder.
        const std::string folder = _folder->text().trimmed().toStdString();
        // A blank folder leaves the stored one alone. Failing to create the directory doesn't stop
        // the save: the path is stored all the same.
        if (!folder.empty()) {
            std::error_code ignored;
            fs::create_directories(path_from_utf8(folder), ignored);
            _config.set({"save_path"}, folder);
        }
        // 2. Interface.
        if (!_config.get({"ui"}, nullptr).is_object())
            _config.set({"ui"}, Json::object());
        const QString language = _language->currentData().toString();
        if (!language.isEmpty())
            _config.set({"ui", "language"}, language.toStdString());
        _config.set({"ui", "show_add_dialog"}, _show_add_dialog->isChecked());
        // Beyond the defaults: the key is written once the user turned it on.
        if (_compact_rows->isChecked() || !_config.get({"ui", "compact_rows"}, nullptr).is_null())
            _config.set({"ui", "compact_rows"}, _compact_rows->isChecked());
        _config.set({"ui", "show_speed_graph"}, _speed_graph->isChecked());
        // 3. Global limits.
        _config.set({"global_download_limit_kb"}, download_kb);
        _config.set({"global_upload_limit_kb"}, upload_kb);
        // 4. Download queue and seeds.
        _config.set({"active_downloads"}, max_downloads);
        _config.set({"active_seeds"}, _max_seeds->value());
        // A missing or non-object "queue" is replaced by an empty object before a key is set
        // inside it, as with "ui" above.
        if (!_config.get({"queue"}, nullptr).is_object())
            _config.set({"queue"}, Json::object());
        // 0 in the box means no limit, so 0 is stored here as 9999 and 5 as 5, while
        // active_downloads above keeps the number as entered.
        _config.set({"queue", "max_active"}, max_downloads > 0 ? max_downloads : kUnlimitedActive);
    }
    // 5. Start at login, written on every OK.
    const bool autostart_ok = _set_autostart_enabled(_autostart->isChecked());
    // 6. Configuration file.
    const std::string save_error = save_config(_config);
    // 7. Engine: the first failure skips the rest of the block.
    if (_core) {
        // If apply_updated_settings or set_global_limits throws, the limits and the schedule step
        // after it are skipped, but the hooks and the final message still follow.
        try {
            _core->apply_updated_settings();
            _core->set_global_limits(download_kb, upload_kb);
            // Has its own handler so that a failure here doesn't keep the schedule from being
            // reset. That reset sits inside the engine block, so without a core it isn't done even
            // when a manager is present.
            try {
                _core->restore_global_limits();
            } catch (const std::exception&) {
                log_caught("SettingsDialog::_apply");
            }
            // A quiet-hours window in force takes over again from the configured limits.
            if (_manager) {
                try {
                    _manager->reset_schedule();
                } catch (const std::exception&) {
                    log_caught("SettingsDialog::_apply");
                }
            }
        } catch (const std::exception&) {
            log_caught("SettingsDialog::_apply");
        }
    }
    // 8. Language.
    if (_hooks.apply_language) {
        // A failed language switch is logged and doesn't stop the steps below.
        try {
            _hooks.apply_language();
        } catch (const std::exception&) {
            log_caught("SettingsDialog::_apply");
        }
    }
    // 9. Speed graph.
    if (_hooks.apply_speed_graph_visibility)
        _hooks.apply_speed_graph_visibility();
    if (_hooks.apply_row_height)
        _hooks.apply_row_height();
    // 10. Outcome. A configuration that could not be written is not "Saved".
    QWidget* owner = parentWidget();
    // Boxes belong to the parent window, since this dialog is already hidden. The title is looked
    // up after the new language was stored.
    const QString error_title = qs(_tr("dialog_error"));
    // Only one box appears: a failed save takes precedence over a failed autostart change. Engine
    // and language errors go to the log and don't affect which box is shown.
    if (!save_error.empty())
        QMessageBox::warning(owner, error_title, qs(save_error));
    else if (!autostart_ok)
        QMessageBox::warning(owner, error_title, qs(_tr("dialog_open_failed")));
    else
        QMessageBox::information(owner, qs(_tr("settings_saved")), qs(_tr("settings_saved_text")));
}

void open_settings_dialog(QWidget* parent, Config& config, CoreInterface* core,
                          DownloadManager* manager, SettingsDialogHooks hooks) {
    // Lives on the stack: exec() returns only after the dialog is closed and, on OK, after
    // _apply() has finished, so the references passed in need to last no longer than this call.
    SettingsDialog dialog(parent, config, core, manager, std::move(hooks));
    dialog.exec();
}

}  // namespace talvoro
