#include "app/crash_handler.h"

#include <QApplication>
#include <QMessageBox>
#include <QWidget>
#include <cstdlib>
#include <new>
#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include "core/log.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on
#else
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#endif

namespace talvoro {

namespace {

std::string demangle(const char* name) {
#if !defined(__GNUC__)
    return name;  // already readable
#else
    int status = 0;
    // The result comes from malloc and is null on failure; free accepts null, so one call covers
    // both cases.
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = status == 0 && readable ? readable : name;
    std::free(readable);
    return result;
#endif
}

#ifndef _WIN32

// Opened at installation and left open, so the handler need not open anything.
int g_crash_fd = -1;

// Runs inside signal handlers, so it uses nothing but write: no streams, no allocation.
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
    // Negating in unsigned arithmetic also works for the smallest long, whose positive value does
    // not fit a long.
    unsigned long magnitude = negative ? 0UL - static_cast<unsigned long>(value) : value;
    do {
        // Fills the buffer from its end: for -42 first '2', then '4', then the sign. The bound on
        // pos leaves room for that sign.
        digits[--pos] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude && pos > 1);
    if (negative)
        digits[--pos] = '-';
    write_text(digits + pos);
}

// The kernel's thread id, the same number that /proc/self/task lists and tgkill takes.
pid_t current_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

void write_stack(pid_t thread, const char* note) {
    write_text("Thread ");
    write_number(static_cast<long>(thread));
    write_text(note);
    write_text(":\n");
    void* frames[128];
    // backtrace_symbols_fd writes directly to the descriptor, whereas backtrace_symbols would
    // allocate memory.
    int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, g_crash_fd);
    write_text("\n");
}

// The other threads write their own stacks when asked with this signal, one at a time.
// g_dump_target holds the thread asked, its negation while that thread writes, 0 when done.
int g_dump_signal = 0;
std::atomic<pid_t> g_dump_target{0};
// A handler can interrupt any code, so an atomic built on a lock could deadlock here.
static_assert(std::atomic<pid_t>::is_always_lock_free);

void on_dump_request(int) {
    const int saved_errno = errno;
    pid_t self = current_thread_id();
    pid_t expected = self;
    // Claims the request: for thread 4711 the value goes from 4711 to -4711 and then to 0. A
    // signal that arrives after the asker gave up no longer finds its own id and writes nothing.
    if (g_dump_target.compare_exchange_strong(expected, -self)) {
        write_stack(self, "");
        g_dump_target.store(0);
    }
    errno = saved_errno;
}

void pause_briefly() {
    struct timespec step {
        // 5 ms, so 200 pauses make the 1 s and 1200 the 6 s that dump_other_threads waits at most
        // for one thread.
        0, 5'000'000
    };
    ::nanosleep(&step, nullptr);
}

void write_unavailable(long thread) {
    write_text("Thread ");
    write_number(thread);
    write_text(": stack not available\n\n");
}

// Whether the thread blocks the dump signal, from the SigBlk line of its status file.
bool blocks_dump_signal(long thread) {
    char path[64] = "/proc/self/task/";
    // The length of "/proc/self/task/", where the thread id is appended. The path is put together
    // by hand because this runs in the fatal signal handler.
    size_t at = 16;
    char digits[24];
    int count = 0;
    do {
        // The lowest digit comes first; the copy below runs backwards to put them in order.
        digits[count++] = static_cast<char>('0' + thread % 10);
        thread /= 10;
    } while (thread && count < 20);
    while (count)
        path[at++] = digits[--count];
    for (const char* tail = "/status"; *tail;)
        path[at++] = *tail++;
    path[at] = '\0';
    int file = ::open(path, O_RDONLY | O_CLOEXEC);
    // An unreadable status counts as not blocked: the caller then sends the signal and relies on
    // its time limit.
    if (file < 0)
        return false;
    char text[4096];
    ssize_t length = ::read(file, text, sizeof text - 1);
    ::close(file);
    if (length <= 0)
        return false;
    text[length] = '\0';
    const char* line = text;
    while (*line) {
        const char* key = "SigBlk:";
        const char* c = line;
        while (*key && *c == *key) {
            ++c;
            ++key;
        }
        // The key is used up only if the whole of "SigBlk:" matched at the start of the line.
        if (!*key) {
            while (*c == ' ' || *c == '\t')
                ++c;
            unsigned long long mask = 0;
            for (;; ++c) {
                if (*c >= '0' && *c <= '9')
                    mask = mask << 4 | static_cast<unsigned>(*c - '0');
                else if (*c >= 'a' && *c <= 'f')
                    mask = mask << 4 | static_cast<unsigned>(*c - 'a' + 10);
                else
                    break;
            }
            // Signal n is bit n - 1 of the hexadecimal mask: signal 10 is blocked if 0x200 is set.
            return (mask >> (g_dump_signal - 1) & 1) != 0;
        }
        while (*line && *line != '\n')
            ++line;
        if (*line)
            ++line;
    }
    return false;
}

// Asks every other thread for its stack. A thread that blocks the signal or does not get
// to run is noted and skipped, so a dying process never hangs here.
void dump_other_threads(pid_t self) {
    // Uses bare system calls because opendir allocates memory, and the crash may have happened
    // inside the allocator.
    int folder = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return;
    const pid_t process = ::getpid();
    alignas(struct dirent64) char buffer[4096];
    for (;;) {
        long length = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (length <= 0)
            break;
        for (long offset = 0; offset < length;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
            // Records differ in length, so the step to the next one comes from the record itself.
            // It is taken before any continue below.
            offset += entry->d_reclen;
            long thread = 0;
            const char* digit = entry->d_name;
            for (; *digit >= '0' && *digit <= '9'; ++digit)
                thread = thread * 10 + (*digit - '0');
            // Leftover characters rule out "." and "..". The faulting thread has already written
            // its stack.
            if (*digit != '\0' || thread <= 0 || thread == self)
                continue;
            if (blocks_dump_signal(thread)) {
                write_unavailable(thread);
                continue;
            }
            const pid_t target = static_cast<pid_t>(thread);
            // Stored before the signal is sent, because the handler compares this value with its
            // own id.
            g_dump_target.store(target);
            // Fails when the thread has ended in the meantime; the request is withdrawn and the
            // next thread asked.
            if (::syscall(SYS_tgkill, process, target, g_dump_signal) != 0) {
                g_dump_target.store(0);
                continue;
            }
            // Up to 1 s for the thread to start writing, then up to 5 s more to finish.
            for (int waited = 0; waited < 1200; ++waited) {
                pid_t state = g_dump_target.load();
                if (state == 0)
                    break;
                if (state == target && waited >= 200) {
                    pid_t expected = target;
                    // Withdraws the request only if the thread has not started. If it claimed the
                    // request just now, the exchange fails and the wait goes on, so the two do not
                    // write at once.
                    if (g_dump_target.compare_exchange_strong(expected, 0)) {
                        write_unavailable(thread);
                        break;
                    }
                }
                pause_briefly();
            }
            g_dump_target.store(0);
        }
    }
    ::close(folder);
}

// A stack overflow leaves no room on the faulting stack for the handler itself, so the
// handler runs on a stack of its own, one per thread.
constexpr size_t kSignalStackBytes = 256 * 1024;

// The main thread's: allocated once and never freed, as the process may fault at any
// moment up to its end.
void use_alternate_signal_stack() {
    static char* memory = new char[kSignalStackBytes];
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kSignalStackBytes;
    ::sigaltstack(&stack, nullptr);
}

void on_fatal_signal(int signal_number) {
    const pid_t self = current_thread_id();
    write_text("Fatal signal ");
    write_number(signal_number);
    write_text(" in process ");
    write_number(static_cast<long>(::getpid()));
    write_text("\n");
    // The faulting stack goes first, so it is in the file even if asking the other threads fails.
    write_stack(self, " (faulting)");
    // Restoring the default action and raising the signal again afterwards lets the process die of
    // the original signal, so its parent sees the true cause. The signal is blocked while its
    // handler runs, so it takes effect on return.
    if (g_dump_signal != 0)
        dump_other_threads(self);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

#else

HANDLE g_crash_file = INVALID_HANDLE_VALUE;

void write_text(const char* text) {
    DWORD written = 0;
    WriteFile(g_crash_file, text, lstrlenA(text), &written, nullptr);
}

// "module+0xoffset" of a code address, or the bare address outside every module.
void write_frame(DWORD64 address) {
    char line[MAX_PATH + 64];
    HMODULE module = nullptr;
    char name[MAX_PATH];
    // Looks the module up by an address inside it and leaves its reference count alone, so there
    // is nothing to release. An offset into the module stays the same wherever the module is
    // loaded.
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(address), &module) &&
        GetModuleFileNameA(module, name, MAX_PATH) > 0) {
        wsprintfA(line, "  %s+0x%lX\r\n", name,
                  static_cast<unsigned long>(address - reinterpret_cast<DWORD64>(module)));
    } else {
        wsprintfA(line, "  %p\r\n", reinterpret_cast<void*>(address));
    }
    write_text(line);
}

#if defined(_M_X64) || defined(__x86_64__)
// Walks a stack from a register state with the unwind tables of the loaded modules.
void write_stack(CONTEXT context) {
    // The limit ends the walk if a damaged stack leads in circles. The context is a copy, so
    // stepping through it leaves the caller's untouched.
    for (int depth = 0; depth < 128 && context.Rip != 0; ++depth) {
        write_frame(context.Rip);
        DWORD64 image_base = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(context.Rip, &image_base, nullptr);
        if (!function) {
            // A leaf function: the return address is on top of the stack.
            context.Rip = *reinterpret_cast<DWORD64*>(context.Rsp);
            context.Rsp += 8;
            continue;
        }
        PVOID handler_data = nullptr;
        DWORD64 frame = 0;
        // Rewrites the context to the state of the calling function, whose Rip the next round
        // prints.
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, context.Rip, function, &context,
                         &handler_data, &frame, nullptr);
    }
}
#endif

void write_thread_header(DWORD thread, const char* note) {
    char line[96];
    wsprintfA(line, "Thread %lu%s:\r\n", static_cast<unsigned long>(thread), note);
    write_text(line);
}

// Stops each other thread of the process in turn and writes its stack.
void write_other_threads() {
#if defined(_M_X64) || defined(__x86_64__)
    const DWORD process = GetCurrentProcessId();
    const DWORD self = GetCurrentThreadId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return;
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        // The snapshot lists the threads of the whole system. The own thread must be left out, as
        // suspending it would stop the dump for good.
        if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self)
            continue;
        HANDLE thread =
            OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                       entry.th32ThreadID);
        if (!thread)
            continue;
        // The registers of a running thread cannot be read reliably, so it stays suspended until
        // its stack is written.
        if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
            CONTEXT context{};
            context.ContextFlags = CONTEXT_FULL;
            if (GetThreadContext(thread, &context)) {
                write_thread_header(entry.th32ThreadID, "");
                write_stack(context);
            } else {
                write_thread_header(entry.th32ThreadID, " (stack not available)");
            }
            write_text("\r\n");
            ResumeThread(thread);
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
#endif
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
    char line[128];
    wsprintfA(line, "Fatal exception 0x%08lX at %p in process %lu\r\n",
              info->ExceptionRecord->ExceptionCode, info->ExceptionRecord->ExceptionAddress,
              static_cast<unsigned long>(GetCurrentProcessId()));
    write_text(line);
    write_thread_header(GetCurrentThreadId(), " (faulting)");
#if defined(_M_X64) || defined(__x86_64__)
    // The saved registers are those of the fault itself, so the trace begins there and not in this
    // filter.
    write_stack(*info->ContextRecord);
#else
    void* frames[62];
    USHORT count = CaptureStackBackTrace(0, 62, frames, nullptr);
    for (USHORT i = 0; i < count; ++i)
        write_frame(reinterpret_cast<DWORD64>(frames[i]));
#endif
    write_text("\r\n");
    write_other_threads();
    // Passes the exception on to the system's default handling, which ends the process.
    return EXCEPTION_CONTINUE_SEARCH;
}

#endif

// The stack at the point of the call, one frame a line, innermost first.
std::string current_trace() {
#ifndef _WIN32
    void* frames[128];
    int count = ::backtrace(frames, 128);
    std::string trace = "Stack:";
    if (char** names = ::backtrace_symbols(frames, count)) {
        for (int i = 0; i < count; ++i)
            trace += std::string("\n  ") + names[i];
        // The names lie in one block together with the array, so a single free releases them all.
        std::free(names);
    }
    return trace;
#else
    return {};
#endif
}

// An exception that no handler catches reaches here before the stack is unwound, so the
// trace still shows where it was thrown.
void on_terminate() {
    // There is no current exception when terminate was called for another reason, such as
    // destroying a thread that is still joinable.
    if (std::exception_ptr failure = std::current_exception()) {
        report_unhandled_failure(failure, current_trace());
    } else {
        _log("Unhandled exception:\nterminate called without an active exception\n" +
             current_trace());
    }
    std::abort();
}

}  // namespace

bool install_fatal_fault_handler(const std::filesystem::path& log_file) {
#ifndef _WIN32
    // Append mode puts each write at the current end of the file, even if something else writes to
    // it as well.
    int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    g_crash_fd = fd;
    // The first call loads the unwinder, which must not happen inside the handler.
    void* warm_up[1];
    ::backtrace(warm_up, 1);
    // A real-time signal that nothing else in the program uses.
    struct sigaction dump_action {};
    dump_action.sa_handler = on_dump_request;
    sigemptyset(&dump_action.sa_mask);
    dump_action.sa_flags = SA_RESTART;
    // Set only once the handler is in place: the default action of a real-time signal would end
    // the process.
    if (::sigaction(SIGRTMIN + 4, &dump_action, nullptr) == 0)
        g_dump_signal = SIGRTMIN + 4;
    for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction action {};
        action.sa_handler = on_fatal_signal;
        sigemptyset(&action.sa_mask);
        // SA_RESETHAND restores the default action on entry, so a second fault of the same kind
        // inside the handler ends the process instead of recursing. SA_ONSTACK selects the
        // alternate stack set below.
        action.sa_flags = SA_RESETHAND | SA_ONSTACK;
        ::sigaction(signal_number, &action, nullptr);
    }
    use_alternate_signal_stack();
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

// Rethrows to learn the type, so the pointer must not be null. A std::runtime_error with the text
// "disk full" becomes "std::runtime_error: disk full".
std::string describe_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return demangle(typeid(error).name()) + ": " + error.what();
    } catch (...) {
        return "unknown: unknown failure";
    }
}

FailurePresenter& failure_presenter() {
    static FailurePresenter presenter;
    return presenter;
}

void set_failure_presenter(FailurePresenter presenter) {
    failure_presenter() = std::move(presenter);
}

void report_unhandled_failure(std::exception_ptr failure, const std::string& trace) {
    const std::string text = describe_failure(failure);
    // Logged before any window is tried, so the text is kept even if showing it fails.
    _log("Unhandled exception:\n" + text + (trace.empty() ? "" : "\n" + trace));
    // Nothing thrown while showing the failure may escape, since the callers are themselves the
    // last resort for exceptions.
    try {
        // The cast gives null without an application object or with one that has no GUI; then the
        // log entry is all.
        if (qobject_cast<QApplication*>(QCoreApplication::instance()) &&
            !QApplication::topLevelWidgets().isEmpty()) {
            // A presenter that returns true has dealt with the failure; otherwise the plain box
            // appears.
            if (failure_presenter() && failure_presenter()(failure))
                return;
            QMessageBox::critical(nullptr, "Crash", QString::fromStdString(text));
        }
    } catch (const std::exception& e) {
        _log(std::string("Failure report box failed: ") + e.what());
    } catch (...) {
        _log("Failure report box failed");
    }
}

void install_last_chance_handler() {
    std::set_terminate(on_terminate);
}

}  // namespace talvoro

#ifndef _WIN32

namespace {

// Another thread's, for as long as the thread runs. Mapped, so untouched pages cost nothing.
class ThreadSignalStack {
public:
    ThreadSignalStack() {
        void* memory = ::mmap(nullptr, talvoro::kSignalStackBytes, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (memory == MAP_FAILED)
            return;
        stack_t stack{};
        stack.ss_sp = memory;
        stack.ss_size = talvoro::kSignalStackBytes;
        if (::sigaltstack(&stack, nullptr) == 0)
            _memory = memory;
        else
            ::munmap(memory, talvoro::kSignalStackBytes);
    }
    ~ThreadSignalStack() {
        if (!_memory)
            return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(_memory, talvoro::kSignalStackBytes);
    }
    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

private:
    void* _memory = nullptr;
};

struct ThreadStart {
    void* (*routine)(void*);
    void* argument;
};

void* run_with_signal_stack(void* raw) {
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    // Also left by pthread_exit and cancellation: both unwind this frame.
    ThreadSignalStack signal_stack;
    return start.routine(start.argument);
}

}  // namespace

// Every thread of the process starts here, whoever starts it (our own workers, Qt's, the
// torrent library's), so each has a signal stack for the fatal fault handler.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*routine)(void*), void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create system_create =
        reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
    if (!system_create)
        return EAGAIN;
    auto* start = new (std::nothrow) ThreadStart{routine, argument};
    if (!start)
        return EAGAIN;
    const int result = system_create(thread, attributes, run_with_signal_stack, start);
    if (result != 0)
        delete start;
    return result;
}

#endif
