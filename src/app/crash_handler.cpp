#include "app/crash_handler.h"

#include <cxxabi.h>
#include <QApplication>
#include <QMessageBox>
#include <QWidget>
#include <cstdlib>
#include <typeinfo>

#include "core/log.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace talvoro {

namespace {

std::string demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && readable ? readable : name;
    std::free(readable);
    return result;
}

#ifndef _WIN32

int g_crash_fd = -1;

void write_text(const char* text) {
    size_t length = 0;
    while (text[length])
        ++length;
    ssize_t ignored = ::write(g_crash_fd, text, length);
    (void)ignored;
}

void write_number(long value) {
    char digits[24];
    int pos = sizeof digits - 1;
    digits[pos] = '\0';
    bool negative = value < 0;
    unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : value;
    do {
        digits[--pos] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude && pos > 1);
    if (negative)
        digits[--pos] = '-';
    write_text(digits + pos);
}

void on_fatal_signal(int signal_number) {
    write_text("Fatal signal ");
    write_number(signal_number);
    write_text(" in process ");
    write_number(static_cast<long>(::getpid()));
    write_text(", thread stack:\n");
    void* frames[128];
    int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, g_crash_fd);
    write_text("\n");
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

#else

HANDLE g_crash_file = INVALID_HANDLE_VALUE;

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
    char line[128];
    int length =
        wsprintfA(line, "Fatal exception 0x%08lX at %p\r\n", info->ExceptionRecord->ExceptionCode,
                  info->ExceptionRecord->ExceptionAddress);
    DWORD written = 0;
    WriteFile(g_crash_file, line, static_cast<DWORD>(length), &written, nullptr);
    void* frames[62];
    USHORT count = CaptureStackBackTrace(0, 62, frames, nullptr);
    for (USHORT i = 0; i < count; ++i) {
        length = wsprintfA(line, "  %p\r\n", frames[i]);
        WriteFile(g_crash_file, line, static_cast<DWORD>(length), &written, nullptr);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

#endif

void on_terminate() {
    if (std::exception_ptr failure = std::current_exception()) {
        report_unhandled_failure(failure);
    } else {
        _log("Unhandled exception:\nterminate called without an active exception");
    }
    std::abort();
}

}  // namespace

bool install_fatal_fault_handler(const std::filesystem::path& log_file) {
#ifndef _WIN32
    int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    g_crash_fd = fd;
    // The first call loads the unwinder, which must not happen inside the handler.
    void* warm_up[1];
    ::backtrace(warm_up, 1);
    for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        ::sigaction(signal_number, &action, nullptr);
    }
    return true;
#else
    g_crash_file = CreateFileW(log_file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (g_crash_file == INVALID_HANDLE_VALUE)
        return false;
    SetUnhandledExceptionFilter(on_unhandled_exception);
    return true;
#endif
}

std::string describe_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return demangle(typeid(error).name()) + ": " + error.what();
    } catch (...) {
        return "unknown: unknown failure";
    }
}

void report_unhandled_failure(std::exception_ptr failure) {
    const std::string text = describe_failure(failure);
    _log("Unhandled exception:\n" + text);
    try {
        if (qobject_cast<QApplication*>(QCoreApplication::instance()) &&
            !QApplication::topLevelWidgets().isEmpty()) {
            QMessageBox::critical(nullptr, "Crash", QString::fromStdString(text));
        }
    } catch (...) {
    }
}

void install_last_chance_handler() {
    std::set_terminate(on_terminate);
}

}  // namespace talvoro
