#include <sys/wait.h>
#include <unistd.h>
#include <QtTest>
#include <csignal>

#include "app/crash_handler.h"
#include "core/atomic_file.h"
#include "support/test_home.h"

using namespace talvoro;

class CrashHandlerTest : public QObject {
    Q_OBJECT
private slots:
    void fatal_fault_appends_stack_and_still_dies_of_it() {
        const std::string log = (testing::test_workdir() + "/crash.log").toStdString();
        QVERIFY(write_file_atomically(log, "earlier line\n").empty());
        pid_t child = ::fork();
        if (child == 0) {
            install_fatal_fault_handler(log);
            std::raise(SIGSEGV);
            ::_exit(0);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY2(WIFSIGNALED(status), qPrintable(QString::number(status, 16)));
        QCOMPARE(WTERMSIG(status), SIGSEGV);
        std::string text;
        QVERIFY(read_file(log, text));
        QVERIFY(text.starts_with("earlier line\n"));
        QVERIFY(text.find("Fatal signal 11") != std::string::npos);
        QVERIFY(text.find("test_crash_handler") != std::string::npos);
    }

    void failure_description_names_type_and_message() {
        auto failure = std::make_exception_ptr(std::runtime_error("disk gone"));
        QCOMPARE(QString::fromStdString(describe_failure(failure)),
                 QString("std::runtime_error: disk gone"));
    }

    void unhandled_failure_is_logged() {
        qputenv("TALVORO_LOG", "1");
        report_unhandled_failure(std::make_exception_ptr(std::logic_error("bad state")));
        qunsetenv("TALVORO_LOG");
        std::string text;
        QVERIFY(read_file((testing::test_home() + "/.talvoro/app.log").toStdString(), text));
        QVERIFY(text.find("] Unhandled exception:\nstd::logic_error: bad state") !=
                std::string::npos);
    }
};

TALVORO_TEST_MAIN(CrashHandlerTest)
#include "test_crash_handler.moc"
