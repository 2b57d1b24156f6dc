/*
 * Hands the main window several torrent paths that cannot be opened, all in one call, and checks
 * that the failures come up in one list box instead of a message box each. The call is expected to
 * stay in the box's modal loop until it is answered, so each test starts a repeating timer first;
 * its lambda finds the box, copies what it shows into local variables and clicks OK. The checks
 * follow once the call has returned and the timer is stopped.
 */
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <QtTest>
#include <filesystem>

#include "support/language_window.h"
#include "support/test_home.h"
#include "ui/shell/list_message_box.h"

using namespace talvoro;
namespace fs = std::filesystem;

class OpeningManyTest : public QObject {
    Q_OBJECT
private slots:
    void failures_of_one_start_share_one_box_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("headline");
        QTest::newRow("en") << "en"
                            << "36 files or links could not be opened:";
        QTest::newRow("ru") << "ru"
                            << "Не удалось открыть файлов и ссылок: 36";
    }
    // A start with 36 relative paths that name nothing here: one box lists them all, and
    // its OK, clicked, lets the window go on.
    void failures_of_one_start_share_one_box() {
        QFETCH(QString, language);
        QFETCH(QString, headline);
        talvoro::testing::LanguageWindow shown(language.toStdString());
        MainWindow& window = *shown.window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        std::vector<std::string> paths;
        for (int i = 1; i <= 36; ++i)
            paths.push_back(fs::absolute("episode " + std::to_string(i) + ".torrent").string());
        int plain_boxes = 0;
        QStringList lines;
        QString seen_headline;
        bool on_screen = false;
        QTimer answer;
        // Runs inside the modal loop of whatever box is up. It fills the locals by reference and
        // leaves the checks to the code after the call, since a failed check in here would return
        // before OK is clicked.
        connect(&answer, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            // A plain box is counted and dismissed, so that the test fails on the count below and
            // does not hang in that box.
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                ++plain_boxes;
                box->reject();
            }
            auto* list_box = qobject_cast<ListMessageBox*>(modal);
            if (!list_box || !list_box->isVisible())
                return;
            seen_headline = list_box->headline()->text();
            // Rows are appended and not cleared between ticks, so a second list box would push the
            // count past 36.
            for (int row = 0; row < list_box->list()->count(); ++row)
                lines << list_box->list()->item(row)->text();
            on_screen = list_box->screen()->availableGeometry().contains(list_box->frameGeometry());
            QTest::mouseClick(list_box->ok_button(), Qt::LeftButton);
        });
        answer.start(20);
        window.open_torrent_paths(paths);
        answer.stop();

        QCOMPARE(plain_boxes, 0);
        QCOMPARE(seen_headline, headline);
        QCOMPARE(lines.size(), qsizetype(36));
        // Row i must quote path i, so the order counts too. The size check above keeps lines[i] in
        // range.
        for (size_t i = 0; i < paths.size(); ++i)
            QVERIFY2(lines[i].contains(QString::fromStdString(paths[i])), qPrintable(lines[i]));
        QVERIFY(on_screen);
    }

    // A few failures with long paths wrap, and every line of them shows without scrolling.
    void a_few_long_failures_show_whole() {
        talvoro::testing::LanguageWindow shown("ru");
        MainWindow& window = *shown.window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        std::vector<std::string> paths;
        for (int i = 1; i <= 3; ++i)
            paths.push_back(fs::absolute(std::string(120, 'a' + i) + ".torrent").string());
        // A scroll bar with nothing to scroll has a maximum of 0, so -1 tells a box that was never
        // read from one that fits.
        int hidden_range = -1;
        int rows = 0;
        QTimer answer;
        connect(&answer, &QTimer::timeout, [&] {
            auto* list_box = qobject_cast<ListMessageBox*>(QApplication::activeModalWidget());
            if (!list_box || !list_box->isVisible())
                return;
            rows = list_box->list()->count();
            hidden_range = list_box->list()->verticalScrollBar()->maximum();
            QTest::mouseClick(list_box->ok_button(), Qt::LeftButton);
        });
        answer.start(20);
        window.open_torrent_paths(paths);
        answer.stop();
        QCOMPARE(rows, 3);
        QCOMPARE(hidden_range, 0);
    }
};

TALVORO_TEST_MAIN(OpeningManyTest)
#include "test_opening_many.moc"
