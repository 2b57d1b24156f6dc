#pragma once

#include <QDialog>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <optional>
#include <string>

#include "core/json_format.h"
#include "i18n/i18n.h"

class QThread;
class QPushButton;

namespace talvoro {

class Config;
class UpdateWorker;

inline constexpr const char* UPDATE_HOME_PAGE = "https://talvoro.example/";

// The schedule's numbers from an `updates` record; none when a value can't be read as a
// number, which makes the caller do nothing.
std::optional<long long> _update_interval_seconds(const Json& updates);
std::optional<long long> _update_jitter_seconds(const Json& updates);
// Seconds until the next check: the interval minus the time since the last check (or
// attempt), not below 0, plus `jitter` (drawn by the caller from 0 to the jitter limit).
std::optional<long long> _update_wait_seconds(const Json& updates, long long now, long long jitter);

// The offer of a new version. A required one can't be closed by the window system.
class UpdateDialog : public QDialog {
    Q_OBJECT
public:
    UpdateDialog(QWidget* parent, const Translator& tr, const std::string& latest,
                 const std::string& changelog, bool required);

    bool required() const { return _required; }
    QPushButton* update_button() const { return _update_button; }
    QPushButton* site_button() const { return _site_button; }
    QPushButton* later_button() const { return _later_button; }  // nullptr when required

    void reject() override;

signals:
    void update_requested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool _required;
    QPushButton* _update_button = nullptr;
    QPushButton* _site_button = nullptr;
    QPushButton* _later_button = nullptr;
};

// The window's side of self-updating: when to check, the background check, the bookkeeping
// in `updates`, the offer dialog and the installer. All of it runs on the GUI thread.
class UpdateController : public QObject {
    Q_OBJECT
public:
    UpdateController(QWidget* window, Config& config, const Translator& tr,
                     QObject* parent = nullptr);
    ~UpdateController() override;

    void _check_updates(bool force);
    void _schedule_update_check();
    void _on_update_finished(const QJsonObject& info);
    void _on_update_error(const QString& message);
    void _show_update_dialog(const std::string& latest, const std::string& changelog,
                             const std::string& url, bool required);
    // True when the installer was started.
    bool _download_and_run_update(const std::string& url, QDialog* dialog, bool required);
    void _exit_after_update(QDialog* dialog);

    // Stops a check still running, waiting for it up to `wait_ms`.
    void stop(int wait_ms = 1500);

    bool check_running() const;
    bool check_scheduled() const { return _schedule_timer.isActive(); }
    // The wait of the armed timer, in milliseconds; -1 when none was armed.
    long long scheduled_wait_ms() const { return _scheduled_wait_ms; }
    UpdateDialog* required_dialog() const { return _update_dialog; }

signals:
    // Emitted when a check has ended either way (after its bookkeeping).
    void check_done();

private:
    long long _now() const;
    void _arm_schedule_timer();

    QPointer<QWidget> _window;
    Config& _config;
    Translator _t;
    QPointer<QThread> _update_thread;
    QPointer<UpdateWorker> _update_worker;
    QPointer<UpdateDialog> _update_dialog;
    QTimer _schedule_timer;
    long long _scheduled_wait_ms = -1;
    std::chrono::steady_clock::time_point _scheduled_at{};
    std::string _update_signature;  // the manifest's installer signature
};

}  // namespace talvoro
