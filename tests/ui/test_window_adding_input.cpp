// Torrents entering the window and the table's right-click menu, used with the mouse and
// the keyboard through the real window, with the torrent table sorted.
#include <QClipboard>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <fstream>
#include <set>

#include "message_box_catcher.h"
#include "platform/platform.h"
#include "support/torrent_file.h"
#include "ui/adding/add_torrent_dialog.h"
#include "ui/adding/file_selection_dialog.h"
#include "ui/adding/magnet_dialog.h"
#include "window_input.h"

using namespace talvoro;
using namespace talvoro::testing;

namespace {

// Not in alphabetical order, so sorting by name moves rows away from the engine's order and a
// table row mistaken for an engine index can hit another torrent.
const std::vector<std::string> kNames = {"b-two", "a-one", "c-three"};

// The QFile is closed by its destructor on return, so the content is on disk by the time a caller
// uses the path.
QString make_file(const QString& name, const QByteArray& content = "payload") {
    const QString path = test_workdir() + "/" + name;
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(content);
    return path;
}

// A torrent of one small file, as a user would have downloaded it.
QString make_torrent(const QString& name) {
    // The payload has to exist before the torrent that describes it. For "new-one" this leaves
    // new-one.bin and new-one.torrent side by side in the work directory.
    make_file(name + ".bin");
    const QString path = test_workdir() + "/" + name + ".torrent";
    if (!write_test_torrent(path, test_workdir(), {name + ".bin"}))
        qWarning("could not write the test torrent");
    return path;
}

// The toolkit's file chooser: the path typed into its name field, then Return.
WhenOpen::Step choose_in_file_dialog(const QString& path) {
    // A step pairs a finder for the awaited window with what to do in it. The path is captured by
    // value because the action runs long after this function has returned.
    return {modal_of_type<QFileDialog>(), [path](QWidget& dialog) {
                // The name belongs to Qt's own file dialog; a native chooser has no such child
                // widget to type into.
                auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
                window_click(name);
                // Selecting everything first makes the typed path replace a name the dialog may
                // have filled in.
                press_key(Qt::Key_A, Qt::ControlModifier);
                type_text(path);
                press_key(Qt::Key_Return);
            }};
}

void click_ok(QWidget& dialog) {
    for (auto* buttons : dialog.findChildren<QDialogButtonBox*>())
        if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok)) {
            // Returning straight after the click matters: it may close the dialog and take its
            // children along, so the rest of the list must not be touched.
            window_click(ok);
            return;
        }
    qWarning("no OK button");
}

// Takes whichever modal window is active, for places where the dialog's type does not matter.
WhenOpen::Step click_ok_in_modal() {
    return {[] { return QApplication::activeModalWidget(); }, click_ok};
}

// The torrents an operation reached; the client repeats some calls (holds every pass).
std::set<std::string> torrents_of(const TestCore& core, const std::string& op) {
    // Repeated calls collapse, so {a, a} becomes {a}. Comparing with a set of one hash thus proves
    // that this torrent was reached and no other, but says nothing about how often.
    const std::vector<std::string> hashes = core.hashes_of(op);
    return {hashes.begin(), hashes.end()};
}

// Key presses go to the focused widget, so focus is put on the table first, as if the user had
// just clicked there.
void press_shortcut(InputWindow& w, Qt::Key key) {
    w.table().setFocus(Qt::MouseFocusReason);
    press_key(key, Qt::ControlModifier);
}

}  // namespace

// Modal dialogs and popup menus run event loops of their own, so the click that opens one may
// return only after it has closed. That is why a WhenOpen is set up before the click: created
// afterwards, it would come too late to answer, and the test would hang.
class WindowAddingInputTest : public QObject {
    Q_OBJECT
private slots:
    // QtTest calls init() before each test row. The clipboard is shared by the whole process, so
    // text left by one row could otherwise be pasted in another.
    void init() { QApplication::clipboard()->clear(); }

    void open_torrent_from_the_menu_or_its_key_data() {
        QTest::addColumn<bool>("by_key");
        QTest::newRow("menu button") << false;
        QTest::newRow("Ctrl+O") << true;
    }
    void open_torrent_from_the_menu_or_its_key() {
        QFETCH(bool, by_key);
        InputWindow w(kNames);
        w.sort_by_name();
        w.click_row("a-one");
        // Prepared before the dialog opens, as the answer the test core gives about the torrent.
        // Its 7 and 1 agree with the single file make_torrent() writes, whose default content
        // "payload" has 7 bytes.
        w.core->summary = TorrentSummary{"new-one", 7, 1, {}, hash_for("new-one")};
        const QString torrent = make_torrent("new-one");
        // The steps are answered in this order: the file chooser first, then the dialog that
        // confirms adding the chosen torrent.
        WhenOpen answers(
            {choose_in_file_dialog(torrent), {modal_of_type<AddTorrentDialog>(), click_ok}});
        if (by_key)
            press_shortcut(w, Qt::Key_O);
        else
            w.click_menu("menu_add");
        QTRY_VERIFY(answers.done());
        // For this operation the recorded value is the path of the torrent file, not an info hash.
        QTRY_COMPARE(w.core->hashes_of("add_torrent_file"),
                     std::vector<std::string>{torrent.toStdString()});
    }

    void a_magnet_typed_or_pasted_data() {
        QTest::addColumn<bool>("by_key");
        QTest::addColumn<bool>("pasted");
        // Two rows cover both values of each way in: opening by menu or key, entering by typing or
        // pasting, and confirming by OK or Return.
        QTest::newRow("menu button, typed, OK clicked") << false << false;
        QTest::newRow("Ctrl+U, pasted, Return") << true << true;
    }
    void a_magnet_typed_or_pasted() {
        QFETCH(bool, by_key);
        QFETCH(bool, pasted);
        InputWindow w(kNames);
        w.sort_by_name();
        w.click_row("c-three");
        const QString magnet = QString("magnet:?xt=urn:btih:") + hash_for("fresh").c_str();
        if (pasted)
            QApplication::clipboard()->setText(magnet);
        // The lambda may capture by reference because the dialog is answered while this function
        // is still running.
        WhenOpen answer(modal_of_type<MagnetDialog>(), [&](QWidget& dialog) {
            window_click(dialog.findChild<QLineEdit*>());
            if (pasted) {
                press_key(Qt::Key_V, Qt::ControlModifier);
                press_key(Qt::Key_Return);
            } else {
                type_text(magnet);
                click_ok(dialog);
            }
        });
        if (by_key)
            press_shortcut(w, Qt::Key_U);
        else
            w.click_menu("menu_magnet");
        QVERIFY(answer.done());
        QTRY_COMPARE(w.core->hashes_of("add_magnet"),
                     std::vector<std::string>{magnet.toStdString()});
    }

    void a_torrent_file_dropped_on_the_table() {
        InputWindow w(kNames);
        w.sort_by_name();
        w.core->summary = TorrentSummary{"dropped", 7, 1, {}, hash_for("dropped")};
        const QString torrent = make_torrent("dropped");
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(torrent)});
        // row_centre() is relative to the table's viewport but the events below go to the window
        // itself, so the point has to be translated.
        const QPoint at = w.table().viewport()->mapTo(w.window.get(), w.row_centre("a-one"));
        // Drag and drop is imitated with events sent straight to the window. The enter event comes
        // first, as in a real drag, where a target that refuses it gets no drop.
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(w.window.get(), &enter);
        QVERIFY(enter.isAccepted());
        // Must stand before the drop is sent: sendEvent() delivers at once, and the dialog is
        // expected to be answered by the time it returns.
        WhenOpen answer(modal_of_type<AddTorrentDialog>(), click_ok);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(w.window.get(), &drop);
        QVERIFY(answer.done());
        QCOMPARE(w.core->hashes_of("add_torrent_file"),
                 std::vector<std::string>{torrent.toStdString()});
    }

    void create_a_torrent_from_the_menu() {
        InputWindow w(kNames);
        // Created before the menu click so that the closing message is caught instead of waiting
        // for a user.
        MessageBoxCatcher boxes;
        const QString source = make_file("made.bin", QByteArray(40000, 'm'));
        const QString output = test_workdir() + "/made.torrent";
        // Three dialogs in a row: source, settings, output. The middle finder accepts any QDialog,
        // and a file chooser is one too, so the action looks for the plain text field to be sure
        // it has the settings form.
        WhenOpen answers({choose_in_file_dialog(source),
                          {modal_of_type<QDialog>(),
                           [](QWidget& dialog) {
                               QVERIFY(dialog.findChild<QPlainTextEdit*>() != nullptr);
                               click_ok(dialog);
                           }},
                          choose_in_file_dialog(output)});
        w.click_menu("menu_create");
        QVERIFY(answers.done());
        QCOMPARE(w.core->hashes_of("create_torrent"),
                 std::vector<std::string>{source.toStdString()});
        // The message may appear after the last dialog has closed, hence the wait. Exactly one box
        // of the information kind means success was reported and no error beside it.
        QTRY_COMPARE(boxes.seen().size(), size_t(1));
        QCOMPARE(boxes.seen().front().icon, QMessageBox::Information);
    }

    // Each entry of the right-click menu acts on the row under the cursor, in a table
    // sorted otherwise than the engine lists the torrents.
    void the_right_click_menu_data() {
        // Each row pairs the name of a menu entry with the operation the core must then have
        // recorded.
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("operation");
        QTest::newRow("stop") << "ctx_stop"
                              << "stop_torrent";
        QTest::newRow("pause") << "ctx_pause"
                               << "pause_torrent";
        QTest::newRow("remove") << "ctx_remove"
                                << "remove_torrent";
        QTest::newRow("sequential") << "ctx_sequential"
                                    << "set_sequential";
        QTest::newRow("recheck") << "ctx_recheck"
                                 << "force_recheck";
        QTest::newRow("copy magnet") << "ctx_copy_magnet"
                                     << "make_magnet";
        QTest::newRow("limits") << "ctx_limits"
                                << "replace_torrent_limits";
    }
    void the_right_click_menu() {
        QFETCH(QString, entry);
        QFETCH(QString, operation);
        InputWindow w(kNames);
        w.sort_by_name();
        // Another row is selected first, so an entry that acted on the earlier selection instead
        // of the row under the cursor would reach c-three and fail.
        w.click_row("c-three");
        // Drops what start-up and the selection caused, so the loop at the end judges only calls
        // made from here on.
        w.core->clear_calls();
        // The second step is for entries that open a dialog after the menu, such as the limits.
        WhenOpen answers(
            {{open_menu(),
              [&](QWidget& menu) { QVERIFY(click_menu_entry(static_cast<QMenu&>(menu), entry)); }},
             click_ok_in_modal()});
        w.right_click_row("a-one");
        // Only the limits row has to use both steps; for the others the second may stay unanswered
        // because no dialog came up.
        QVERIFY(answers.done() || entry != "ctx_limits");
        QCOMPARE(torrents_of(*w.core, operation.toStdString()),
                 std::set<std::string>{hash_for("a-one")});
        // Calls beginning with "get_" only read, and the window may make them for any torrent.
        // Whatever else was called must concern a-one.
        for (const TestCore::Call& call : w.core->calls)
            QVERIFY2(call.op.starts_with("get_") || call.info_hash == hash_for("a-one"),
                     call.op.c_str());
    }

    void resume_from_the_right_click_menu_after_a_pause() {
        InputWindow w(kNames);
        w.sort_by_name();
        // The order counts: the torrent has to be paused before it can be resumed, and each round
        // needs a fresh WhenOpen for its own menu.
        for (const char* entry : {"ctx_pause", "ctx_resume"}) {
            WhenOpen answer(open_menu(), [&](QWidget& menu) {
                QVERIFY(click_menu_entry(static_cast<QMenu&>(menu), entry));
            });
            w.right_click_row("b-two");
            QVERIFY(answer.done());
            // Lets the window work through a pass between the two clicks, so the second menu is
            // opened after the pause has been handled.
            w.pass();
        }
        QCOMPARE(torrents_of(*w.core, "pause_torrent"), std::set<std::string>{hash_for("b-two")});
        QCOMPARE(torrents_of(*w.core, "resume_torrent"), std::set<std::string>{hash_for("b-two")});
    }

    void file_and_folder_from_the_right_click_menu_open_that_torrents_data_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("opened");
        QTest::newRow("folder") << "ctx_open_folder"
                                << "c-three";
        QTest::newRow("file") << "ctx_open_file"
                              << "c-three/data.bin";
    }
    void file_and_folder_from_the_right_click_menu_open_that_torrents_data() {
        QFETCH(QString, entry);
        QFETCH(QString, opened);
        std::vector<std::string> targets;
        ScopedDesktopOpener opener([&](DesktopAction, const std::string& target) {
            targets.push_back(target);
            return true;
        });
        InputWindow w(kNames);
        const std::filesystem::path save = w.config.get_string({"save_path"}, "");
        for (const std::string& name : kNames) {
            std::filesystem::create_directories(save / name);
            std::ofstream(save / name / "data.bin") << "0123456789";
            w.core->files[hash_for(name)] = {{0, name + "/data.bin", 10}};
        }
        w.sort_by_name();
        WhenOpen answer(open_menu(), [&](QWidget& menu) {
            QVERIFY(click_menu_entry(static_cast<QMenu&>(menu), entry));
        });
        w.right_click_row("c-three");
        QVERIFY(answer.done());
        QCOMPARE(targets, std::vector<std::string>{(save / opened.toStdString()).string()});
    }

    // The Files button: in the real list of the chosen torrent, a click on a file and Space
    // leave it out.
    void files_button_chooses_files_of_the_chosen_row() {
        InputWindow w(kNames);
        // The torrents get lists of the same shape with their own folder names, so only the hash
        // recorded at the end tells whose files were chosen.
        for (const std::string& name : kNames)
            w.core->files[hash_for(name)] = {{0, name + "/one.bin", 10},
                                             {1, name + "/two.bin", 10}};
        w.sort_by_name();
        // Unlike the right-click menu, this button has no row under the cursor and depends on the
        // selection made here.
        w.click_row("b-two");
        WhenOpen answer(modal_of_type<FileSelectionDialog>(), [](QWidget& dialog) {
            auto* list = dialog.findChild<QListWidget*>();
            // visualItemRect() is in viewport coordinates, so the click goes to the viewport and
            // not to the list. It makes the item current, which Space needs to act on it.
            window_click(list->viewport(), list->visualItemRect(list->item(1)).center());
            press_key(Qt::Key_Space);
            // Priorities follow file order: one.bin keeps 1 and two.bin, just unticked, drops to
            // 0. They are read before OK, while the dialog is sure to exist.
            QCOMPARE(static_cast<FileSelectionDialog&>(dialog).priorities(),
                     (std::vector<int>{1, 0}));
            click_ok(dialog);
        });
        w.click_menu("menu_files");
        QVERIFY(answer.done());
        // A vector, not a set, is compared here, so the priorities must have been sent exactly
        // once.
        QCOMPARE(w.core->hashes_of("set_file_priorities"),
                 std::vector<std::string>{hash_for("b-two")});
    }
};

TALVORO_TEST_MAIN(WindowAddingInputTest)
#include "test_window_adding_input.moc"
