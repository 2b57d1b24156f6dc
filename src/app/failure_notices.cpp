/*
 * Turns failures to store files into translated message boxes that name the file and the reason.
 * The presenter installed here is offered a failure by report_unhandled_failure;
 * store_failure_text either words it or returns nullopt, which leaves it to the general "Crash"
 * box. Damaged copies and a locked database take another path, through warn_later, which queues a
 * warning on the window's event loop. The installed callbacks hold `config` by reference, so it
 * must outlive them until remove_failure_notices clears both.
 */
#include "app/failure_notices.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <filesystem>

#include "app/crash_handler.h"
#include "core/damaged_file.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/store_error.h"
#include "i18n/i18n.h"

namespace talvoro {

namespace fs = std::filesystem;

namespace {

// Compares path text only, without touching the disk, so symlinks are not resolved. With a data
// directory of /d, /d/a/f gives "a/f" and passes, /d itself gives "." and passes, while /d/../x
// normalizes to /x, gives "../x" and fails.
bool inside_data_dir(const fs::path& path) {
    const fs::path relative = path.lexically_normal().lexically_relative(data_dir());
    return !relative.empty() && *relative.begin() != "..";
}

// A warning box over `window`, from its event loop whichever thread asks.
void warn_later(const QPointer<QWidget>& window, const std::string& title,
                const std::string& text) {
    if (!window)
        return;
    QMetaObject::invokeMethod(
        window.data(),
        [window, title = QString::fromStdString(title), text = QString::fromStdString(text)] {
            if (window)
                QMessageBox::warning(window, title, text);
        },
        Qt::QueuedConnection);
}

}  // namespace

std::optional<std::string> store_failure_text(std::exception_ptr failure, const Config& config,
                                              StoreFailureMoment moment) {
    // Stays empty when a StoreError names no file, and the check after the handlers then gives up
    // on the failure.
    fs::path file;
    std::string reason;
    try {
        std::rethrow_exception(failure);
    } catch (const StoreError& error) {
        file = error.file();
        reason = error.reason().empty() ? error.what() : error.reason();
    } catch (const fs::filesystem_error& error) {
        // Folders of the data directory that could not be made.
        if (!inside_data_dir(error.path1()))
            return std::nullopt;
        file = error.path1();
        reason = error.code().message();
    } catch (...) {
        log_caught("store_failure_text");
        return std::nullopt;
    }
    if (file.empty())
        return std::nullopt;
    const char* key =
        moment == StoreFailureMoment::starting ? "store_error_starting" : "store_error_running";
    return t(key, config, {{"file", utf8_of(file)}, {"reason", reason}});
}

void install_store_failure_presenter(const Config& config) {
    // Returning true suppresses the "Crash" box, so it is returned only after the message was
    // shown.
    set_failure_presenter([&config](std::exception_ptr failure) {
        const auto text = store_failure_text(failure, config, StoreFailureMoment::running);
        if (!text)
            return false;
        QMessageBox::critical(QApplication::activeWindow(),
                              QString::fromStdString(t("store_error_title", config)),
                              QString::fromStdString(*text));
        return true;
    });
}

void tell_damaged_copies(QWidget& window, const Config& config) {
    // The listener may be called after the window is gone; the QPointer then reads null and
    // warn_later does nothing.
    QPointer<QWidget> guarded(&window);
    set_damaged_copy_listener(
        [guarded, &config](const fs::path& file, const fs::path& copy, bool moved) {
            // Copies are made by whichever thread writes first (the usage ping's, say).
            warn_later(guarded, t("damaged_file_title", config),
                       t(moved ? "damaged_file_text" : "damaged_file_pending_text", config,
                         {{"file", utf8_of(file)}, {"copy", utf8_of(copy)}}));
        });
}

void tell_locked_database(QWidget& window, const Config& config, const fs::path& file) {
    const std::string text = t("database_locked_text", config, {{"file", utf8_of(file)}});
    _log("Telling: " + text);
    warn_later(&window, t("database_locked_title", config), text);
}

void remove_failure_notices() {
    set_damaged_copy_listener({});
    set_failure_presenter({});
}

}  // namespace talvoro
