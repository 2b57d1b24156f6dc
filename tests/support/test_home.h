#pragma once

#include <QApplication>
#include <QString>
#include <QtTest>

namespace talvoro::testing {

// Gives the test process a fresh HOME, XDG folders and working directory of its own, so
// nothing touches the developer's real data. Call before anything reads the environment.
void isolate_home();

// The fresh HOME and working directory made by isolate_home.
QString test_home();
QString test_workdir();

}  // namespace talvoro::testing

#define TALVORO_TEST_MAIN(TestClass)            \
    int main(int argc, char** argv) {           \
        talvoro::testing::isolate_home();       \
        QApplication app(argc, argv);           \
        TestClass test;                         \
        return QTest::qExec(&test, argc, argv); \
    }

// The same without a GUI application, for code that must run without a display.
#define TALVORO_CORE_TEST_MAIN(TestClass)       \
    int main(int argc, char** argv) {           \
        talvoro::testing::isolate_home();       \
        QCoreApplication app(argc, argv);       \
        TestClass test;                         \
        return QTest::qExec(&test, argc, argv); \
    }
