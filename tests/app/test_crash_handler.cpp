/*
 * Checks what the crash handlers leave in the log when a process dies. Each case that has to die
 * runs in a forked child, while the parent waits for it, checks the signal that ended it and reads
 * the log it left. Where thread ids matter, the child sends them through a pipe before it faults.
 * A child that outlives its fault leaves through _exit, which the parent sees as a normal exit and
 * fails the test.
 */
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QtTest>
#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include "app/crash_handler.h"
#include "core/atomic_file.h"
#include "support/test_home.h"

using namespace talvoro;

namespace {

// Volatile, so the compiler has to read it and cannot treat the recursion as one without an end.
volatile bool g_never = false;

// Says how the child faults and on which thread; the early worker differs from the other by being
// started before the handler is installed.
enum class Fault { raised, overflow, worker_overflow, early_worker_overflow };

// Each frame keeps a buffer alive past the call, so neither inlining nor a tail call can
// flatten the recursion.
__attribute__((noinline)) int recurse_without_end(int depth) {
    if (g_never)
        return 0;
    volatile char frame[512];
    // The index wraps to stay inside the buffer: depth 513 writes byte 1.
    frame[depth % sizeof frame] = static_cast<char>(depth);
    // The addition comes after the call returns, so the frame is still needed during it.
    return recurse_without_end(depth + 1) + frame[0];
}

}  // namespace

// Lets QTest carry a Fault in a data column, which stores it in a QVariant.
Q_DECLARE_METATYPE(Fault)

class CrashHandlerTest : public QObject {
    Q_OBJECT
private slots:
    void fatal_fault_appends_stack_and_still_dies_of_it_data() {
        QTest::addColumn<Fault>("fault");
        QTest::newRow("raised") << Fault::raised;
        // Leaves no room on the faulting stack for the handler itself.
        QTest::newRow("stack overflow") << Fault::overflow;
        // Each thread needs a signal stack of its own.
        QTest::newRow("stack overflow on a worker") << Fault::worker_overflow;
        QTest::newRow("stack overflow on a worker started before the handler")
            << Fault::early_worker_overflow;
    }

    void fatal_fault_appends_stack_and_still_dies_of_it() {
        QFETCH(Fault, fault);
        const std::string log = (testing::test_workdir() + "/crash.log").toStdString();
        // The line checked later, to prove that the report is appended and does not replace the
        // log.
        QVERIFY(write_file_atomically(log, "earlier line\n").empty());
        int faulting_pipe[2];
        QCOMPARE(::pipe(faulting_pipe), 0);
        pid_t child = ::fork();
        if (child == 0) {
            // Holds the faulting thread back until the handler is installed. Only the early worker
            // really waits; in the other cases the flag is already true when fail runs.
            std::atomic<bool> go{false};
            auto fail = [&] {
                // The kernel's thread id, which the report prints; std::thread's own id is a
                // different value.
                const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
                if (::write(faulting_pipe[1], &self, sizeof self) != sizeof self)
                    ::_exit(3);
                while (!go)
                    std::this_thread::yield();
                // raise signals the calling thread, so the thread that sent its id is the one the
                // report must mark as faulting.
                if (fault == Fault::raised)
                    std::raise(SIGSEGV);
                recurse_without_end(0);
            };
            std::unique_ptr<std::thread> worker;
            if (fault == Fault::early_worker_overflow)
                worker = std::make_unique<std::thread>(fail);
            install_fatal_fault_handler(log);
            go = true;
            if (fault == Fault::worker_overflow)
                worker = std::make_unique<std::thread>(fail);
            // Without a worker the child's main thread faults itself.
            if (!worker)
                fail();
            // Keeps the main thread waiting while the worker brings the whole process down.
            worker->join();
            ::_exit(0);
        }
        ::close(faulting_pipe[1]);
        pid_t faulting = 0;
        // Blocks until the child has written. The parent's write end is closed first, so a child
        // that dies early gives 0 bytes here and not an endless wait.
        QCOMPARE(::read(faulting_pipe[0], &faulting, sizeof faulting), ssize_t(sizeof faulting));
        ::close(faulting_pipe[0]);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        // The raw status is shown in hex: b is death by signal 11, 8b the same with a core dump,
        // and 300 is the child's _exit(3).
        QVERIFY2(WIFSIGNALED(status), qPrintable(QString::number(status, 16)));
        QCOMPARE(WTERMSIG(status), SIGSEGV);
        std::string text;
        QVERIFY(read_file(log, text));
        QVERIFY(text.starts_with("earlier line\n"));
        QVERIFY2(
            text.find("Fatal signal 11 in process " + std::to_string(child)) != std::string::npos,
            text.c_str());
        QVERIFY2(
            text.find("Thread " + std::to_string(faulting) + " (faulting):\n") != std::string::npos,
            text.c_str());
        // The program's own name must appear, so the report has to hold stack frames and not just
        // headings.
        QVERIFY(text.find("test_crash_handler") != std::string::npos);
    }

    void fatal_fault_reports_every_thread() {
        const std::string log = (testing::test_workdir() + "/threads.log").toStdString();
        int tids[2];
        QCOMPARE(::pipe(tids), 0);
        pid_t child = ::fork();
        if (child == 0) {
            install_fatal_fault_handler(log);
            // Zero means the thread has not reported yet, as no thread has the id 0.
            std::atomic<pid_t> idle{0}, deaf{0};
            std::thread idle_thread([&] {
                idle = static_cast<pid_t>(::syscall(SYS_gettid));
                for (;;)
                    ::pause();
            });
            // A thread that blocks every signal must not keep the report from finishing.
            std::thread deaf_thread([&] {
                sigset_t all;
                sigfillset(&all);
                // Blocked before the id is published, so once the main thread sees the id, the
                // thread is already deaf.
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
                deaf = static_cast<pid_t>(::syscall(SYS_gettid));
                for (;;)
                    ::pause();
            });
            while (idle == 0 || deaf == 0)
                std::this_thread::yield();
            // The parent reads the ids in this order: idle first, then deaf.
            pid_t ids[2] = {idle, deaf};
            if (::write(tids[1], ids, sizeof ids) != sizeof ids)
                ::_exit(3);
            std::raise(SIGSEGV);
            ::_exit(0);
        }
        ::close(tids[1]);
        pid_t ids[2] = {0, 0};
        QCOMPARE(::read(tids[0], ids, sizeof ids), ssize_t(sizeof ids));
        ::close(tids[0]);
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGSEGV);
        std::string text;
        QVERIFY(read_file(log, text));
        // The child's main thread raises the signal, and a main thread's id equals its process id.
        const std::string faulting = "Thread " + std::to_string(child) + " (faulting):\n";
        const std::string idle = "Thread " + std::to_string(ids[0]) + ":\n";
        const std::string deaf = "Thread " + std::to_string(ids[1]) + ": stack not available";
        QVERIFY2(text.find(faulting) != std::string::npos, text.c_str());
        // The faulting thread has to come first. A missing text gives npos, the largest value,
        // which would pass this comparison, so the next check is needed as well.
        QVERIFY2(text.find(idle) > text.find(faulting), text.c_str());
        QVERIFY2(text.find(idle) != std::string::npos, text.c_str());
        QVERIFY2(text.find(deaf) != std::string::npos, text.c_str());
    }

    void failure_description_names_type_and_message() {
        auto failure = std::make_exception_ptr(std::runtime_error("disk gone"));
        QCOMPARE(QString::fromStdString(describe_failure(failure)),
                 QString("std::runtime_error: disk gone"));
    }

    void unhandled_failure_is_logged() {
        // Set around this one call and removed again, so the tests after it run without the
        // variable.
        qputenv("TALVORO_LOG", "1");
        report_unhandled_failure(std::make_exception_ptr(std::logic_error("bad state")));
        qunsetenv("TALVORO_LOG");
        std::string text;
        QVERIFY(read_file((testing::test_home() + "/.talvoro/app.log").toStdString(), text));
        // The search begins at the closing bracket, so whatever stands before it in the line does
        // not matter.
        QVERIFY(text.find("] Unhandled exception:\nstd::logic_error: bad state") !=
                std::string::npos);
    }

    void uncaught_exception_logs_where_it_was_thrown() {
        pid_t child = ::fork();
        if (child == 0) {
            qputenv("TALVORO_LOG", "1");
            install_last_chance_handler();
            // Off the test runner's thread, so that nothing catches it.
            std::thread(throw_from_deep_inside).join();
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFSIGNALED(status));
        // An exception that leaves a thread's function calls std::terminate, and the process must
        // still end by SIGABRT after the logging.
        QCOMPARE(WTERMSIG(status), SIGABRT);
        std::string text;
        QVERIFY(read_file((testing::test_home() + "/.talvoro/app.log").toStdString(), text));
        const size_t report = text.find("] Unhandled exception:\nstd::runtime_error: deep\nStack:");
        QVERIFY2(report != std::string::npos, text.c_str());
        // Searched from the report onwards, so that text logged earlier in the same file cannot
        // satisfy it.
        QVERIFY2(text.find("test_crash_handler", report) != std::string::npos, text.c_str());
    }

private:
    [[noreturn]] static void throw_from_deep_inside() { throw std::runtime_error("deep"); }
};

TALVORO_TEST_MAIN(CrashHandlerTest)
#include "test_crash_handler.moc"
