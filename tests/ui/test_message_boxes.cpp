/*
 * Opens real message boxes with translated texts and checks that the text fits its label, that the
 * box stays on the screen and that the wording survives. Each data row gives a language, a
 * translation key and a path. The test turns these into a text, shows a box over a themed window
 * and measures the label with a layout of its own. A second test calls with_break_chances
 * directly, without a window, to see where zero-width spaces go in.
 */
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QScreen>
#include <QTextLayout>
#include <QtTest>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "i18n/i18n.h"
#include "support/test_home.h"
#include "ui/shell/message_box_fit.h"
#include "ui/shell/theme.h"

using namespace talvoro;

namespace {

// The label's text laid out at the label's width the way the label wraps it: whether every
// line fits the width and all lines the height.
QString overflow_of(const QLabel& label) {
    // An empty result means the text fits. Otherwise the string holds the needed and the available
    // size, which the caller prints as the failure message.
    QTextLayout layout(label.text(), label.font());
    QTextOption option;
    option.setWrapMode(label.wordWrap() ? QTextOption::WordWrap : QTextOption::ManualWrap);
    layout.setTextOption(option);
    const QRect room = label.contentsRect();
    qreal height = 0;
    qreal widest = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width has to be set before the line is measured. A word that cannot be broken still
        // reports its full natural width, so it shows up in widest.
        line.setLineWidth(room.width());
        widest = std::max(widest, line.naturalTextWidth());
        height += line.height();
    }
    layout.endLayout();
    // The slack absorbs fractional text metrics: in a room 300 wide, 300.4 passes and 300.6 fails.
    if (widest > room.width() + 0.5 || height > room.height() + 1)
        return QString("text needs %1x%2, label shows %3x%4")
            .arg(widest)
            .arg(height)
            .arg(room.width())
            .arg(room.height());
    return {};
}

}  // namespace

// Qt Test pairs a slot with its _data partner by name and runs it once per row. Because the class
// is declared in a .cpp file, its moc file has to be included at the end.
class MessageBoxesTest : public QObject {
    Q_OBJECT
private slots:
    void boxes_fit_their_text_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("path");
        const QString deep =
            "/home/user/Downloads/Series/Season 1/Extras/Behind the scenes/episode 01.torrent";
        // The repeated part is 35 characters long, so the name runs to 175 characters without a
        // space or slash to wrap at.
        const QString unbroken =
            "/home/user/" + QString("a_very_long_name_without_any_break_").repeated(5) + ".torrent";
        for (const char* language : {"en", "ru"}) {
            const QString lang(language);
            QTest::newRow(qPrintable(lang + " first-start question"))
                << lang << "assoc_prompt" << QString();
            QTest::newRow(qPrintable(lang + " path")) << lang << "dialog_cannot_open_path" << deep;
            QTest::newRow(qPrintable(lang + " unbroken path"))
                << lang << "dialog_cannot_open_path" << unbroken;
            QTest::newRow(qPrintable(lang + " store error"))
                << lang << "store_error_running" << deep;
        }
    }
    // Real boxes over a themed window that sits at the screen's right edge.
    void boxes_fit_their_text() {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(QString, path);
        Config config(default_config());
        config.set({"ui", "language"}, language.toStdString());
        const Translator tr(config);
        const std::string file = path.toStdString();
        const QString text = QString::fromStdString(
            tr(key.toStdString(),
               {{"path", file}, {"file", file}, {"reason", "No space left on device"}}));
        QMainWindow window;
        apply_window_theme(window, "dark");
        const QRect screen = window.screen()->availableGeometry();
        // The window is only 200 wide and touches the right edge, so a box of 320 or more centred
        // on it would stick out. The box has to be moved back onto the screen to pass.
        window.setGeometry(screen.right() - 200, screen.top() + 40, 200, 150);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QMessageBox box(QMessageBox::Question, QString::fromStdString(tr("assoc_title")), text,
                        QMessageBox::Yes | QMessageBox::No, &window);
        box.show();
        // The label has its final size only once the box is shown, so measuring waits for that.
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        // This is the object name Qt gives the text label. Searching by type alone could return
        // the icon's label instead.
        auto* label = box.findChild<QLabel*>("qt_msgbox_label");
        QVERIFY(label);
        const QString overflow = overflow_of(*label);
        QVERIFY2(overflow.isEmpty(), qPrintable(overflow));
        // The frame includes the title bar and borders, which must stay on the screen too.
        const QRect frame = box.frameGeometry();
        QVERIFY2(screen.contains(frame), qPrintable(QString("box at %1,%2, %3x%4")
                                                        .arg(frame.x())
                                                        .arg(frame.y())
                                                        .arg(frame.width())
                                                        .arg(frame.height())));
        // Without a lower bound, a narrow and very tall box could pass the fit check.
        QVERIFY(box.width() >= 320);
        // Only invisible break chances were added: the words read as they were given.
        QCOMPARE(label->text().remove(QChar(0x200B)), text);
    }

    void break_chances_only_in_overlong_runs() {
        const QFontMetrics metrics(QFont("DejaVu Sans", 10));
        const QString words = "Cannot open /home/user/file.torrent now";
        QCOMPARE(with_break_chances(words, metrics, 300), words);
        const QString run(80, 'x');
        const QString broken = with_break_chances("see " + run, metrics, 200);
        QVERIFY(broken.count(QChar(0x200B)) >= 2);
        // mid(4) skips "see ", so only the pieces of the long run are measured. Each must fit the
        // limit of 200 given above.
        for (const QString& piece : broken.mid(4).split(QChar(0x200B)))
            QVERIFY(metrics.horizontalAdvance(piece) <= 200);
    }
};

TALVORO_TEST_MAIN(MessageBoxesTest)
#include "test_message_boxes.moc"
