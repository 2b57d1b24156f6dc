/*
 * Keeps message boxes readable and on the screen. An event filter on the application catches each
 * QMessageBox as it is shown, fit_message_box puts zero-width spaces into runs too wide for the
 * label, and a zero-delay timer calls keep_on_screen after the show has sized and placed the box.
 * keep_on_screen takes other top-level windows as well.
 */
#include "ui/shell/message_box_fit.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMargins>
#include <QMessageBox>
#include <QScreen>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <algorithm>

namespace talvoro {

namespace {

constexpr QChar kZeroWidthSpace(0x200B);

// The widest a label line gets before the box wraps its text: about half the screen, less
// the icon and the margins.
int label_width_budget(const QWidget& box) {
    const QScreen* screen = box.screen() ? box.screen() : QGuiApplication::primaryScreen();
    const int screen_width = screen ? screen->availableGeometry().width() : 800;
    // A screen 1920 wide gives 500 - 120 = 380, one 800 wide gives 400 - 120 = 280; 200 is the
    // floor for small ones.
    return std::max(200, std::min(screen_width / 2, 500) - 120);
}

// Walks the run grapheme by grapheme, so a break never parts a letter from its combining accent,
// and breaks before the one that would pass max_width. With max_width 100 and graphemes 30 wide, a
// break follows every third one that has a successor.
QString broken_run(const QString& run, const QFontMetrics& metrics, int max_width) {
    QString out;
    int line_width = 0;
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, run);
    qsizetype start = 0;
    for (qsizetype end = graphemes.toNextBoundary(); end != -1; end = graphemes.toNextBoundary()) {
        const QString grapheme = run.mid(start, end - start);
        const int width = metrics.horizontalAdvance(grapheme);
        // The line_width > 0 test keeps a break from opening the run and lets a grapheme wider
        // than max_width stand alone.
        if (line_width > 0 && line_width + width > max_width) {
            out += kZeroWidthSpace;
            line_width = 0;
        }
        out += grapheme;
        line_width += width;
        start = end;
    }
    return out;
}

// The window frame's margins; until the desktop has framed the box, those of its parent
// window, which the same desktop framed alike.
QMargins frame_margins(const QWidget& window) {
    auto margins_of = [](const QWidget& widget) {
        const QRect frame = widget.frameGeometry();
        const QRect inner = widget.geometry();
        return QMargins(inner.left() - frame.left(), inner.top() - frame.top(),
                        frame.right() - inner.right(), frame.bottom() - inner.bottom());
    };
    const QMargins own = margins_of(window);
    if (!own.isNull() || !window.parentWidget())
        return own;
    return margins_of(*window.parentWidget()->window());
}

class MessageBoxFitter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* box = qobject_cast<QMessageBox*>(watched))
                fit_message_box(*box);
        // False lets the show event go on to the box, which then works with the new text.
        return false;
    }
};

}  // namespace

QString with_break_chances(const QString& text, const QFontMetrics& metrics, int max_width) {
    QString out;
    QTextBoundaryFinder lines(QTextBoundaryFinder::Line, text);
    qsizetype start = 0;
    for (qsizetype end = lines.toNextBoundary(); end != -1; end = lines.toNextBoundary()) {
        const QString run = text.mid(start, end - start);
        out +=
            metrics.horizontalAdvance(run) > max_width ? broken_run(run, metrics, max_width) : run;
        start = end;
    }
    return out;
}

void fit_message_box(QMessageBox& box) {
    auto* label = box.findChild<QLabel*>("qt_msgbox_label");
    if (!label)
        return;
    const QString text = label->text();
    const bool plain = label->textFormat() == Qt::PlainText ||
                       (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(text));
    // In markup an inserted character could land inside a tag or a link address, so rich text
    // stays untouched.
    if (!plain)
        return;
    // Polishing applies the style's font first; metrics taken earlier could measure another one.
    label->ensurePolished();
    // From here on box.text() contains the inserted spaces, which matters to code that compares or
    // copies it.
    box.setText(with_break_chances(text, label->fontMetrics(), label_width_budget(box)));
    // Qt places the box once the show has sized it, from a guess of the frame.
    QTimer::singleShot(0, &box, [&box] { keep_on_screen(box); });
}

void keep_on_screen(QWidget& window) {
    const QScreen* screen = window.screen();
    if (!screen)
        return;
    const QRect room = screen->availableGeometry();
    const QRect outer = window.geometry().marginsAdded(frame_margins(window));
    // On a screen from 0 to 1919, a frame from 100 to 2299 first gets a shift of -380 for its
    // right edge; then max(-380, -100) = -100 puts its left edge at 0.
    QPoint shift;
    if (outer.right() > room.right())
        shift.rx() = room.right() - outer.right();
    if (outer.bottom() > room.bottom())
        shift.ry() = room.bottom() - outer.bottom();
    // The top left corner wins when the box is larger than the screen.
    shift.rx() = std::max(shift.x(), room.left() - outer.left());
    shift.ry() = std::max(shift.y(), room.top() - outer.top());
    if (!shift.isNull())
        window.move(window.pos() + shift);
}

void install_message_box_fitting() {
    static MessageBoxFitter* fitter = nullptr;
    // Without an application object fitter stays null, so a later call can still install it.
    if (fitter || !qApp)
        return;
    fitter = new MessageBoxFitter(qApp);
    qApp->installEventFilter(fitter);
}

}  // namespace talvoro
