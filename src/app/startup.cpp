#include "app/startup.h"

#include <QApplication>
#include <QLocalServer>
#include <QMessageBox>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "app/application.h"
#include "app/command_line.h"
#include "app/crash_handler.h"
#include "app/diagnostics.h"
#include "app/engine_selection.h"
#include "app/failure_notices.h"
#include "app/orderly_quit.h"
#include "app/process_info.h"
#include "app/quit_signals.h"
#include "app/single_instance.h"
#include "client/client.h"
#include "core/atomic_file.h"
#include "core/config.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/product.h"
#include "core/storage.h"
#include "engine/core_worker.h"
#include "i18n/i18n.h"
#include "net/telemetry.h"
#include "platform/platform.h"
#include "ui/main_window.h"
#include "ui/shell/icons.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace talvoro {

namespace {

// A windowed build may start without standard streams; writes to them must not fail.
void ensure_standard_streams() {
#ifndef _WIN32
    // open() returns the lowest free descriptor. With only 1 closed it returns 1 and nothing is
    // left to do; with 0 and 1 closed it returns 0, which is copied to 1 and closed again.
    for (int fd : {1, 2}) {
        if (::fcntl(fd, F_GETFD) != -1)
            continue;
        int null_fd = ::open("/dev/null", O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
#endif
}

void set_log_environment() {
#ifdef _WIN32
    _putenv_s("TALVORO_LOG", "1");
#else
    ::setenv("TALVORO_LOG", "1", 1);
#endif
}

// Two items a and b give ['a', 'b'], and no items give [].
std::string python_style_list(const std::vector<std::string>& items) {
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            text += ", ";
        text += "'" + items[i] + "'";
    }
    return text + "]";
}

// The number is Qt's own enum value, not a rank: 1 is a warning, 3 is fatal, 4 is information.
void log_qt_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
    _log("QtMsg[" + std::to_string(static_cast<int>(type)) + "] " + message.toStdString());
}

}  // namespace

namespace {

// Another start may still be between taking the data directory and serving second starts:
// its engine alone may take 20 s to come up.
constexpr auto kClaimPatience = std::chrono::seconds(25);

// Needs a live QApplication, since it opens a message box. The 1 it returns is passed on as the
// exit status.
int show_startup_error(const Config& config, const std::string& text) {
    QMessageBox::critical(nullptr, QString::fromStdString(t("startup_error", config)),
                          QString::fromStdString(text));
    return 1;
}

// Another process holds the data directory and does not answer: say so and do not touch it.
int refuse_second_instance(int& argc, char** argv) {
    _log("Data folder taken by a process that does not answer; not starting");
    const Config config = read_config();
    const std::string text = t("startup_instance_busy", config, {{"folder", utf8_of(data_dir())}});
    // Written before the QApplication is built, so the text reaches a terminal even where no
    // display can be opened.
    std::cerr << text << std::endl;
    QApplication app(argc, argv);
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(t("startup_error", config)),
                    QString::fromStdString(text));
    // A quit signal rejects the box, so exec() returns and the status is still 1. Declared after
    // the box, the handler is destroyed first and its reference stays valid.
    QuitSignals quit_signals([&box](int) { box.reject(); });
    box.exec();
    return 1;
}

// Files the window will write: what a write cut short left behind goes first.
void remove_leftover_temporaries_of_data_dir() {
    // Must run after the claim: while another process holds the folder, a temporary file may
    // belong to a write still going on.
    for (const char* folder : {"", "resume", "torrents"})
        remove_leftover_temporaries(data_path({folder}));
}

// However long tearing down takes after the session and the engine have been saved.
constexpr auto kTearDownLimit = std::chrono::seconds(10);

// Steps from the window's construction to the end of the event loop.
int run_window(Application& app, Config& config, const CommandLine& options,
               EngineSelection engine) {
    std::unique_ptr<MainWindow> window;
    DialogCanceller dialogs;
    // A signal before the window is up cancels what is open (the box saying it cannot start).
    QuitSignals quit_signals([&window, &dialogs](int) {
        if (window)
            window->_quit_from_tray();
        else
            dialogs.cancel_all();
    });
    _log("Creating MainWindow");
    try {
        MainWindowOptions window_options;
        window_options.debug = options.debug;
        window = std::make_unique<MainWindow>(config, std::move(engine.core_instance),
                                              engine.core_reason.value_or(std::string()),
                                              std::move(window_options));
    } catch (const std::runtime_error& error) {
        _log(std::string("Startup Error: ") + error.what());
        const auto store_text =
            store_failure_text(std::current_exception(), config, StoreFailureMoment::starting);
        return show_startup_error(config, store_text.value_or(error.what()));
    } catch (...) {
        _log("Startup Exception:\n" + describe_failure(std::current_exception()));
        return show_startup_error(config, t("startup_error_details", config));
    }
    _log("MainWindow created");
    // However the quit starts, the engine is shut down once.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, window.get(),
                     [w = window.get()] { w->client().shutdown(); });

    tell_damaged_copies(*window, config);
    if (!window->client().storage().available())
        tell_locked_database(*window, config, window->client().storage().path());
    install_store_failure_presenter(config);

    window->apply_theme(config.get_string({"ui", "theme"}, "dark"));
    _log("Theme applied");
    QLocalServer* server = _install_instance_server(*window, window.get());
    bool quitting = false;
    // A start from now on becomes the next instance instead of handing its paths to this one.
    auto begin_quit = [server, &dialogs, &quitting] {
        quitting = true;
        server->close();
        dialogs.cancel_all();
    };
    QObject::connect(window.get(), &MainWindow::quitting, server, begin_quit);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, server, begin_quit);
    window->show();
    _log("Window shown");
    std::vector<std::string> paths;
    for (const std::string& path : options.paths)
        paths.push_back(_absolute_local_path(path));
    window->open_torrent_paths(paths);
    window->raise();
    window->activateWindow();

    // A quit while a dialog of those paths was open had no event loop to end yet.
    const int status = quitting ? 0 : app.exec();
    remove_failure_notices();
    _log("App exited with code " + std::to_string(status));
    end_process_after(kTearDownLimit, status);
    return status;
}

}  // namespace

int run_program(int argc, char** argv) {
    set_app_user_model_id(INSTANCE_NAME);
    ensure_standard_streams();

    // The worker child is this executable started with a hidden argument.
    if (argc >= 2 && std::string_view(argv[1]) == kCoreWorkerArgument) {
        // Returning from here keeps the child out of the instance claim further down, so it does
        // not compete for the data folder with the process that started it.
        WorkerHooks hooks;
        hooks.install_fault_handler = [](const std::filesystem::path& file) {
            install_fatal_fault_handler(file);
        };
        return worker_main(hooks);
    }

    std::vector<std::string> args(argv + 1, argv + argc);
    ParseOutcome parsed = parse_command_line(args);
    // Help ends with 0 on standard output and a usage error with 2 on standard error; a start that
    // fails later returns 1.
    if (parsed.kind == ParseOutcome::Kind::help) {
        std::cout << parsed.message;
        return 0;
    }
    if (parsed.kind == ParseOutcome::Kind::error) {
        std::cerr << parsed.message;
        return 2;
    }
    const CommandLine& options = parsed.options;

    if (options.debug || options.diag || logging_enabled())
        set_log_environment();

    // A running instance takes the paths over; nothing is loaded or logged here.
    if (_send_to_existing_instance(options.paths))
        return 0;

    if (options.diag) {
        _print_diag();
        std::cout << "Diag written to " << log_path().string() << std::endl;
        return 0;
    }

    // The folder should exist before it is claimed. An error does not end the start here; the
    // outcome of the claim decides how it goes on.
    std::error_code ignored;
    std::filesystem::create_directories(data_dir(), ignored);
    // The first attempt to reach an instance failed, but another start may begin to answer during
    // the wait, so a hand-over is possible here too. The claim is a local, so the lock in it is
    // kept until the event loop has ended.
    InstanceClaim claim = _claim_instance(options.paths, kClaimPatience);
    if (claim.kind == InstanceClaim::Kind::handed_over)
        return 0;
    if (claim.kind == InstanceClaim::Kind::refused)
        return refuse_second_instance(argc, argv);
    install_fatal_fault_handler(crash_log_path());

    _log("App starting");
    // A missing lock alone does not stop the start; its reason is only logged.
    if (!claim.lock)
        _log("Data folder not locked: " + claim.lock_error);
    remove_leftover_temporaries_of_data_dir();
    // Frozen=True is fixed text; only the path and the arguments vary.
    _log("Frozen=True exe=" + executable_path() +
         " argv=" + python_style_list(std::vector<std::string>(argv, argv + argc)));

    Config config = load_config();
    _log("Config loaded");
    // The start does not depend on the ping: whatever is thrown here is logged and the next step
    // follows.
    try {
        send_usage_ping_async(config);
    } catch (...) {
        log_caught("Starting the usage ping");
    }

    EngineSelection engine = _select_engine(config, options);

    install_last_chance_handler();
    // Set before the Application is built, so that Qt's messages during its construction reach the
    // log too.
    if (options.debug)
        qInstallMessageHandler(log_qt_message);

    Application app(argc, argv);
    QApplication::setApplicationName(INSTANCE_NAME);
    // Wayland desktops find the window's entry, and with it the icon, by this name.
    QGuiApplication::setDesktopFileName("talvoro");
    QIcon icon = load_asset_icon();
    if (!icon.isNull())
        QApplication::setWindowIcon(icon);
    _log("QApplication created");
    // Closing the window must not end the event loop; it runs until something asks the application
    // to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    // Qt calls slots in the order they were connected, so this line is logged before the engine
    // shutdown that run_window connects to the same signal.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { _log("App about to quit"); });

    return run_window(app, config, options, std::move(engine));
}

}  // namespace talvoro
