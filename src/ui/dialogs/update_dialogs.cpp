#include "ui/dialogs/update_dialogs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "client/format.h"
#include "client/update_worker.h"
#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "net/installer_download.h"
#include "net/installer_verification.h"
#include "net/updater.h"
#include "platform/platform.h"

namespace talvoro {

namespace {

// Stands in for `app_version` when the configuration has none, both in the request and when the
// answer is compared, so the two places must keep using the same value.
constexpr const char* kDefaultVersion = "0.1.1";

// `int(value or fallback)` of a loosely typed reader: missing, null, false, 0 and "" take the
// fallback; numbers are cut toward zero; texts and containers can't be read as numbers.
std::optional<long long> whole_or(const Json& record, const char* key, long long fallback) {
    if (!record.is_object())
        return fallback;
    const auto it = record.find(key);
    if (it == record.end() || it->is_null())
        return fallback;
    const Json& value = *it;
    // Tested apart from the numbers because a JSON boolean doesn't count as one: true reads as 1,
    // false as the fallback.
    if (value.is_boolean())
        return value.get<bool>() ? 1 : fallback;
    if (value.is_number_integer()) {
        const long long whole = value.get<long long>();
        return whole == 0 ? fallback : whole;
    }
    if (value.is_number()) {
        const double number = value.get<double>();
        if (number == 0.0)
            return fallback;
        // Written as a negated range so that NaN, which fails every comparison, is refused too.
        // The bound also keeps the cast below within the range of long long. A fraction such as
        // 0.5 passes and is cut to 0; it doesn't take the fallback, since only an exact 0.0 does.
        if (!(number > -9.0e15 && number < 9.0e15))
            return std::nullopt;
        return static_cast<long long>(number);
    }
    if (value.is_string() && value.get<std::string>().empty())
        return fallback;
    return std::nullopt;
}

// Kinds other than text and number, a missing key included, give an empty string, which the
// bookkeeping takes as "not sent".
std::string string_of(const QJsonObject& info, const char* key) {
    const QJsonValue value = info.value(key);
    if (value.isString())
        return value.toString().toStdString();
    if (value.isDouble())
        return QString::number(value.toDouble()).toStdString();
    return {};
}

// The text form of `latest`, numbers included, as the manifest reader sees it.
std::string latest_of(const QJsonObject& info) {
    const QJsonValue value = info.value("latest");
    if (value.isString())
        return trim(value.toString().toStdString());
    if (value.isUndefined() || value.isNull())
        return {};
    // A QJsonDocument holds only an array or an object at its root, so the bare value is wrapped
    // in an array and the two brackets are cut off again: 2 becomes "[2]" and then "2". A number
    // has no trailing zeros left, so 1.10 comes out as "1.1"; only a text keeps them.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return trim(text.mid(1, text.size() - 2).toStdString());
}

}  // namespace

// Base interval times a back-off factor taken from `fail_count`. With 6 hours and 3 failures the
// base is 21600, the shift is clamp(3 - 1, 0, 2) = 2, the factor 4 and the result 86400 seconds.
// Counts of 0 and 1 both give factor 1, 2 gives 2, and higher counts stay at 4. The base is never
// below one hour, so a negative `interval_hours` gives 3600, while 0 reads as the default 6.
std::optional<long long> _update_interval_seconds(const Json& updates) {
    const auto hours = whole_or(updates, "interval_hours", 6);
    const auto fails = whole_or(updates, "fail_count", 0);
    if (!hours || !fails)
        return std::nullopt;
    const long long base = std::max<long long>(3600, *hours * 3600);
    const long long factor = std::min<long long>(4, 1LL << std::clamp<long long>(*fails - 1, 0, 2));
    return base * factor;
}

// Upper limit for the random extra wait. A stored 0 takes the default of 900 like a missing value;
// a negative one gives 0. The result is never negative, which the random distribution in
// _schedule_update_check needs for its range from 0 to this limit.
std::optional<long long> _update_jitter_seconds(const Json& updates) {
    const auto jitter = whole_or(updates, "jitter_seconds", 900);
    if (!jitter)
        return std::nullopt;
    return std::max<long long>(0, *jitter);
}

std::optional<long long> _update_wait_seconds(const Json& updates, long long now,
                                              long long jitter) {
    const auto interval = _update_interval_seconds(updates);
    const auto last_check = whole_or(updates, "last_check", 0);
    const auto last_attempt = whole_or(updates, "last_attempt", 0);
    if (!interval || !last_check || !last_attempt)
        return std::nullopt;
    // The last attempt counts only when no check was ever recorded. With both at 0 the elapsed
    // time is the whole time since the epoch, so the wait shrinks to the jitter alone. With an
    // interval of 21600, a check 1000 seconds ago and a jitter of 300, the result is 20600 + 300 =
    // 20900.
    const long long base = *last_check != 0 ? *last_check : *last_attempt;
    return std::max<long long>(0, *interval - (now - base)) + jitter;
}

// ---- the dialog ----

UpdateDialog::UpdateDialog(QWidget* parent, const Translator& tr, const std::string& latest,
                           const std::string& changelog, bool required)
    : QDialog(parent), _required(required) {
    setWindowTitle(QString::fromStdString(tr("update_title")));
    Qt::WindowFlags flags = windowFlags() & ~Qt::WindowContextHelpButtonHint;
    if (required) {
        // CustomizeWindowHint turns off the default title bar hints, so the title has to be asked
        // for again and the close button can be left out.
        flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
        flags &= ~Qt::WindowCloseButtonHint;
        setWindowModality(Qt::NonModal);
    } else {
        flags |= Qt::WindowCloseButtonHint;
        setWindowModality(Qt::ApplicationModal);
    }
    setWindowFlags(flags);
    resize(520, 320);

    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(
        QString::fromStdString(tr(required ? "update_required" : "update_optional")), this);
    heading->setObjectName("updateHeading");
    heading->setStyleSheet("font-weight: 600;");
    layout->addWidget(heading);
    auto* version = new QLabel(QString::fromStdString(tr("update_title") + ": " + latest), this);
    version->setObjectName("updateVersion");
    layout->addWidget(version);
    auto* notes = new QLabel(QString::fromStdString(changelog), this);
    notes->setObjectName("updateNotes");
    notes->setWordWrap(true);
    // The changelog comes from the update answer; as plain text, any markup in it is shown
    // literally and not rendered.
    notes->setTextFormat(Qt::PlainText);
    notes->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(notes, 1);

    auto* buttons = new QDialogButtonBox(this);
    _update_button = buttons->addButton(QString::fromStdString(tr("update_button")),
                                        QDialogButtonBox::AcceptRole);
    _site_button = buttons->addButton(QString::fromStdString(tr("update_download_site")),
                                      QDialogButtonBox::ActionRole);
    // A required offer gets no Later button, so _later_button stays null and callers must check it
    // before use.
    if (!required) {
        _later_button = buttons->addButton(QString::fromStdString(tr("update_later")),
                                           QDialogButtonBox::RejectRole);
        connect(_later_button, &QPushButton::clicked, this, &QDialog::reject);
    }
    // The Update button starts the download; the dialog closes only when that succeeds.
    connect(_update_button, &QPushButton::clicked, this, &UpdateDialog::update_requested);
    connect(_site_button, &QPushButton::clicked, this, [] { open_url(UPDATE_HOME_PAGE); });
    layout->addWidget(buttons);
}

void UpdateDialog::reject() {
    if (_required)
        return;  // Escape must not dismiss a required update either
    QDialog::reject();
}

void UpdateDialog::closeEvent(QCloseEvent* event) {
    // A dialog closed by accept() or reject() is already hidden; only refuse live requests.
    if (_required && isVisible()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// ---- the controller ----

UpdateController::UpdateController(QWidget* window, Config& config, const Translator& tr,
                                   QObject* parent)
    : QObject(parent), _window(window), _config(config), _t(tr) {
    _schedule_timer.setSingleShot(true);
    // The deadline is compared again on each timeout, so a timer that fires a little early also
    // just arms the remainder and doesn't start the check too soon.
    connect(&_schedule_timer, &QTimer::timeout, this, [this] {
        if (std::chrono::steady_clock::now() < _scheduled_at)
            _arm_schedule_timer();  // the rest of a wait longer than one timer can hold
        else
            _check_updates(false);
    });
}

UpdateController::~UpdateController() {
    stop(1500);
}

// Wall-clock seconds since the epoch, because these times are stored in the configuration and must
// still mean the same after a restart; steady_clock readings would not.
long long UpdateController::_now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void UpdateController::_arm_schedule_timer() {
    // QTimer counts in int milliseconds; a longer wait is armed in steps.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        _scheduled_at - std::chrono::steady_clock::now());
    // A wait of 30 days is 2592000000 ms: the first step runs 2147483647 ms, the second the
    // remaining 444516353. The lower clamp turns a deadline already passed into an immediate
    // timeout.
    _schedule_timer.start(std::clamp<std::chrono::milliseconds>(
        left, std::chrono::milliseconds(0), std::chrono::milliseconds(0x7fffffff)));
}

bool UpdateController::check_running() const {
    return _update_thread && _update_thread->isRunning();
}

// Ends the schedule and detaches from a running check. quit() only ends the thread's event loop,
// so a request in progress has to return first, and the caller is blocked for up to `wait_ms`
// meanwhile.
void UpdateController::stop(int wait_ms) {
    _schedule_timer.stop();
    if (!_update_thread)
        return;
    QThread* thread = _update_thread;
    // Only the connections to this controller are cut, so a late result can't reach it, even
    // during destruction. The worker's links to its thread stay, and they are what frees both
    // objects after a timeout.
    if (_update_worker)
        disconnect(_update_worker, nullptr, this, nullptr);
    thread->quit();
    if (!thread->wait(wait_ms)) {
        // Still inside its request: leave the thread to end on its own, never destroy it
        // while it runs.
        return;
    }
}

void UpdateController::_check_updates(bool force) {
    if (check_running())
        return;  // checks never overlap
    std::string url;
    std::string current;
    UpdateCache cache;
    try {
        // Held from reading `updates` to saving it, since the record is copied, changed and
        // written back whole; a change made in between by another holder of the mutex would be
        // lost.
        std::lock_guard guard(config_mutex());
        Json updates = _config.get({"updates"}, Json::object());
        if (!updates.is_object())
            updates = Json::object();
        if (!_config.get_bool({"updates", "enabled"}, true))
            return;
        url = updates.contains("url") && updates["url"].is_string()
                  ? updates["url"].get<std::string>()
                  : std::string();
        if (url.empty())
            url = UPDATE_URL;
        const Json version = _config.get({"app_version"}, Json(kDefaultVersion));
        current = version.is_string() ? version.get<std::string>() : version.dump();
        const auto interval = _update_interval_seconds(updates);
        const auto last_check = whole_or(updates, "last_check", 0);
        if (!interval || !last_check)
            return;
        const long long now = _now();
        // `force` skips only this interval test; the `enabled` switch and the test for a running
        // check still apply. With a 6-hour interval and a check 2 hours ago, 7200 < 21600 ends an
        // unforced call here. A `last_check` of 0 means no check yet and goes on.
        if (!force && *last_check != 0 && now - *last_check < *interval)
            return;
        // Saved before the request starts, so an attempt is on record even if the program ends
        // before an answer comes.
        updates["last_attempt"] = now;
        _config.set({"updates"}, updates);
        save_config(_config);
        auto text_of = [&](const char* key) {
            return updates.contains(key) && updates[key].is_string()
                       ? updates[key].get<std::string>()
                       : std::string();
        };
        cache = UpdateCache{text_of("etag"), text_of("last_modified")};
    } catch (...) {
        log_caught("UpdateController::_check_updates");
        return;
    }

    auto* thread = new QThread();
    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread. The thread has none either; both are freed through the deleteLater connections
    // below.
    auto* worker = new UpdateWorker(current, url, cache);
    worker->moveToThread(thread);
    connect(thread, &QThread::started, worker, &UpdateWorker::run);
    // The controller lives on the GUI thread, so signals emitted from the worker's thread are
    // queued and its handlers may touch widgets.
    connect(worker, &UpdateWorker::finished, this, &UpdateController::_on_update_finished);
    connect(worker, &UpdateWorker::error, this, &UpdateController::_on_update_error);
    connect(worker, &UpdateWorker::finished, thread, &QThread::quit);
    connect(worker, &UpdateWorker::error, thread, &QThread::quit);
    connect(worker, &UpdateWorker::finished, worker, &QObject::deleteLater);
    connect(worker, &UpdateWorker::error, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    // Both members are QPointers and become null once the objects delete themselves, so
    // check_running() and stop() never see a dangling pointer.
    _update_thread = thread;
    _update_worker = worker;
    thread->start();
    _log("Update check started: url=" + url + ", current=" + current +
         ", force=" + (force ? "True" : "False"));
}

void UpdateController::_schedule_update_check() {
    try {
        if (!_config.get_bool({"updates", "enabled"}, true))
            return;
        const Json updates = _config.get({"updates"}, Json::object());
        const auto jitter_limit = _update_jitter_seconds(updates);
        if (!jitter_limit)
            return;
        static thread_local std::mt19937_64 random{std::random_device{}()};
        const long long jitter = std::uniform_int_distribution<long long>(0, *jitter_limit)(random);
        const auto wait = _update_wait_seconds(updates, _now(), jitter);
        if (!wait)
            return;
        _scheduled_wait_ms = *wait * 1000;
        _scheduled_at =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(_scheduled_wait_ms);
        // Starting an active QTimer restarts it, so a second call replaces the earlier wait and
        // doesn't add another.
        _arm_schedule_timer();
    } catch (...) {
        log_caught("UpdateController::_schedule_update_check");
    }
}

void UpdateController::_on_update_finished(const QJsonObject& info) {
    if (info.isEmpty()) {
        _on_update_error("invalid update data");
        return;
    }
    const std::string fields = QJsonDocument(info).toJson(QJsonDocument::Compact).toStdString();
    _log("Update check finished: " + fields);
    {
        std::lock_guard guard(config_mutex());
        _config.set({"updates", "fail_count"}, 0);
        _config.set({"updates", "last_check"}, _now());
        const std::string etag = string_of(info, "etag");
        const std::string last_modified = string_of(info, "last_modified");
        // An empty value leaves the stored one in place, so the next request can still send it
        // from the cache.
        if (!etag.empty())
            _config.set({"updates", "etag"}, etag);
        if (!last_modified.empty())
            _config.set({"updates", "last_modified"}, last_modified);
        save_config(_config);
    }
    const Json version = _config.get({"app_version"}, Json(kDefaultVersion));
    const std::string current = version.is_string() ? version.get<std::string>() : version.dump();
    const std::string latest = latest_of(info);
    // Either the answer's own flag or the version comparison is enough; the comparison is skipped
    // when `latest` is empty.
    const bool available =
        info.value("available").toBool() || (!latest.empty() && is_newer(latest, current));
    // Emitted before any offer is shown, because an optional dialog blocks in exec() until the
    // user decides. The configuration lock is already released here, so a slot may take it itself.
    emit check_done();
    if (!available) {
        _schedule_update_check();
        return;
    }
    // The dialog's request carries only the address, so the signature waits here until
    // _download_and_run_update passes it to verify_installer.
    _update_signature = string_of(info, "signature");
    _show_update_dialog(latest, string_of(info, "changelog"), string_of(info, "url"),
                        info.value("required").toBool());
}

void UpdateController::_on_update_error(const QString& message) {
    _log("Update check failed: " + message.toStdString());
    {
        std::lock_guard guard(config_mutex());
        const long long now = _now();
        _config.set({"updates", "fail_count"}, 0);
        _config.set({"updates", "last_error"}, now);
        // A failure counts as a check too, so the next wait is measured from now and a broken
        // connection isn't retried at once.
        _config.set({"updates", "last_check"}, now);
        save_config(_config);
    }
    emit check_done();
    _schedule_update_check();
}

void UpdateController::_show_update_dialog(const std::string& latest, const std::string& changelog,
                                           const std::string& url, bool required) {
    if (_window) {
        if (_window->isMinimized())
            _window->showNormal();
        else
            _window->show();
        _window->raise();
        _window->activateWindow();
    }
    auto* dialog = new UpdateDialog(_window, _t, latest, changelog, required);
    connect(dialog, &UpdateDialog::update_requested, this,
            [this, dialog, url, required] { _download_and_run_update(url, dialog, required); });
    // A required dialog is shown without blocking and remembered for required_dialog(); an
    // optional one blocks in exec() and is released afterwards.
    if (required) {
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        _update_dialog = dialog;
        dialog->show();
        dialog->raise();
        dialog->activateWindow();
        return;
    }
    dialog->exec();
    dialog->deleteLater();
}

bool UpdateController::_download_and_run_update(const std::string& url, QDialog* dialog,
                                                bool required) {
    QWidget* owner = dialog ? static_cast<QWidget*>(dialog) : _window.data();
    QProgressDialog progress(owner);
    progress.setWindowTitle(QString::fromStdString(_t("update_title")));
    progress.setWindowFlags(progress.windowFlags() & ~Qt::WindowContextHelpButtonHint);
    progress.setCancelButton(nullptr);
    progress.setRange(0, 0);
    progress.setMinimumDuration(0);
    progress.setWindowModality(Qt::WindowModal);
    const std::string lang = get_language(_config);
    progress.setLabelText(QString::fromStdString(format_bytes(0.0, lang)));
    progress.show();

    auto received_text = [&lang](std::uint64_t bytes) {
        return QString::fromStdString(format_bytes(static_cast<double>(bytes), lang));
    };
    const InstallerDownload download = download_installer(url, [&](std::uint64_t received) {
        progress.setLabelText(received_text(received));
        return true;
    });
    progress.hide();

    // The user reads the failure in the interface language, the log keeps the English text.
    std::string failure;
    std::string log_text;
    if (!download.error_key.empty()) {
        failure = _t(download.error_key, {{"reason", download.error_reason}});
        log_text = download.error.empty() ? download.error_key : download.error;
    }
    if (failure.empty()) {
        const InstallerVerification verified =
            verify_installer(download.file, _update_signature, _config);
        if (!verified.verified) {
            failure = verified.reason_key.empty() ? verified.reason : _t(verified.reason_key);
            log_text = verified.reason;
            std::error_code ignored;
            fs::remove_all(download.file.parent_path(), ignored);  // a refused file is not kept
        }
    }
    if (failure.empty()) {
        // A file that could not be started stays, so the message can name it.
        const std::string file = utf8_of(download.file);
        const bool package = installer_kind(download.file) == InstallerKind::debian_package;
        if (package ? !install_package(file) : !start_program(file)) {
            failure = _t("update_start_failed", {{"reason", file}});
            log_text = package ? "No package installer could be opened for " + file
                               : "The installer could not be started: " + file;
        }
    }
    if (!failure.empty()) {
        _log("Update download failed: " + log_text);
        QMessageBox::warning(owner, QString::fromStdString(_t("dialog_error")),
                             QString::fromStdString(failure));
        return false;
    }
    if (required)
        _exit_after_update(dialog);
    else if (dialog)
        dialog->accept();
    return true;
}

void UpdateController::_exit_after_update(QDialog* dialog) {
    // accept() gets past the guards of a required dialog: it doesn't go through reject(), and it
    // hides the dialog, after which closeEvent no longer refuses. It comes before quit() so that
    // no offer is left open while the program ends.
    if (dialog)
        dialog->accept();
    QCoreApplication::quit();
}

}  // namespace talvoro
