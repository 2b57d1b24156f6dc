#include <QtTest/qtestspontaneevent.h>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QToolButton>
#include <QWheelEvent>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "engine/download_manager.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "support/test_core.h"
#include "support/test_home.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/message_box_catcher.h"

using namespace talvoro;
using talvoro::testing::MessageBoxCatcher;

namespace {

// The engine's global limits as the real engine keeps them: apply_updated_settings and
// restore_global_limits go back to the configured values, set_global_limits overrides.
class LimitCore : public talvoro::testing::TestCore {
public:
    // Keeps a reference, not a copy, so later changes by the dialog are visible here. The Config
    // must outlive this object.
    explicit LimitCore(const Config& config) : _config(config) {}

    // Takes the configured limits from the shared Config and puts them in force, dropping an
    // earlier override. If the base call throws, the snapshot and both limit pairs stay as they
    // were.
    void apply_updated_settings() override {
        TestCore::apply_updated_settings();
        // Reading the file here, in the middle of the OK sequence, is what lets a test prove that
        // saving came first. A read after the click could not tell the order.
        config_on_disk_at_apply = read_config_file();
        // A missing key counts as 0.
        configured = {int(_config.get_int({"global_download_limit_kb"}, 0)),
                      int(_config.get_int({"global_upload_limit_kb"}, 0))};
        current = configured;
    }
    // Changes what is in force but leaves the configured pair alone, so a later restore can go
    // back to it.
    void set_global_limits(int dl_kb, int ul_kb) override {
        TestCore::set_global_limits(dl_kb, ul_kb);
        limit_calls.push_back({dl_kb, ul_kb});
        current = {dl_kb, ul_kb};
    }
    // Goes back to the pair from the last apply_updated_settings, or to {0, 0} if there was none.
    // It adds nothing to limit_calls, which therefore holds overrides only.
    void restore_global_limits() override {
        TestCore::restore_global_limits();
        current = configured;
    }

    // Text that does not parse becomes a null Json instead of an error, so a damaged file shows up
    // as a failed comparison in the calling test.
    static Json read_config_file() {
        std::string text;
        read_file(config_path(), text);
        return parse_json(text).value_or(Json());
    }

    // Both pairs hold download first, then upload, in the order of the set_global_limits
    // arguments.
    std::pair<int, int> configured{0, 0};
    std::pair<int, int> current{0, 0};
    std::vector<std::pair<int, int>> limit_calls;
    Json config_on_disk_at_apply;

private:
    const Config& _config;
};

// Equality covers existence, content and modification time, so rewriting a file with identical
// bytes still counts as a change once the clock of the file system has moved on.
struct FileStamp {
    bool exists = false;
    std::string bytes;
    fs::file_time_type time{};
    bool operator==(const FileStamp&) const = default;
};

// A missing file gives a default stamp, and two of those compare equal. Callers that want to prove
// a file was left alone must check exists first.
FileStamp stamp(const fs::path& path) {
    FileStamp result;
    std::error_code ec;
    if (!fs::exists(path, ec))
        return result;
    result.exists = true;
    read_file(path, result.bytes);
    result.time = fs::last_write_time(path, ec);
    return result;
}

// XDG_CONFIG_HOME must be set, because the result of getenv goes straight into the path and a null
// pointer is not a valid argument there.
fs::path autostart_entry() {
    return fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "talvoro.desktop";
}

// click() runs the connected slots before it returns, so results can be checked on the next line.
// Tests that look at messages create their MessageBoxCatcher before calling this, since the box
// appears during the click.
void click_ok(SettingsDialog& dialog) {
    dialog.button_box()->button(QDialogButtonBox::Ok)->click();
}

}  // namespace

// Qt Test runs the private slots as tests, except that init runs before each of them and a slot
// ending in _data supplies the rows for the one it is named after. store is outside that section
// so that it is not run as a test.
class SettingsDialogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Config> config;

    // Writes the configuration as the program would have left it.
    void store(Json tree) {
        // Replaces the Config object itself, so references taken from the earlier one are dangling
        // after this.
        config = std::make_unique<Config>(std::move(tree));
        ensure_dirs(*config);
        // save_config answers an empty string on success. A failed comparison leaves only this
        // helper, not its caller, but the test is still marked as failed.
        QCOMPARE(save_config(*config), std::string());
    }

private slots:
    // Also runs before each data row, so rows cannot see one another's changes.
    void init() {
        std::error_code ignored;
        // Removes the whole folder because a test may leave an autostart entry in it, or a plain
        // file called "autostart" that would block later writes.
        fs::remove_all(fs::path(std::getenv("XDG_CONFIG_HOME")), ignored);
        fs::create_directories(fs::path(std::getenv("XDG_CONFIG_HOME")));
        // remove_all is needed rather than remove: one test puts a non-empty folder at this path,
        // and it would stay behind if that test stopped early.
        fs::remove_all(config_path(), ignored);
        Json tree = default_config();
        tree["save_path"] = talvoro::testing::test_workdir().toStdString() + "/downloads";
        store(tree);
    }

    void sections_and_controls_stand_in_order() {
        SettingsDialog dialog(nullptr, *config, nullptr, nullptr);
        QCOMPARE(dialog.windowTitle(), QString("Настройки"));
        QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
        QCOMPARE(dialog.windowModality(), Qt::WindowModal);
        const QSize available = QGuiApplication::primaryScreen()->availableGeometry().size();
        // Compares with the rule applied to the actual screen, so the check holds on any display.
        // The figures themselves are pinned in size_rule.
        QCOMPARE(dialog.minimumSize(), settings_dialog_minimum(available));
        QCOMPARE(dialog.size(), settings_dialog_size(available));
        QCOMPARE(dialog.scroll_area()->objectName(), QString("settingsScroll"));
        QVERIFY(dialog.scroll_area()->widgetResizable());
        QCOMPARE(dialog.scroll_area()->widget()->objectName(), QString("settingsBody"));
        QVERIFY(qobject_cast<_NoWheelComboBox*>(dialog.language_box()));
        QCOMPARE(dialog.autostart_box()->text(), QString("Запускать при входе в систему"));
        QCOMPARE(dialog.button_box()->button(QDialogButtonBox::Ok)->text(), QString("ОК"));
        QCOMPARE(dialog.button_box()->button(QDialogButtonBox::Cancel)->text(), QString("Отмена"));
        QCOMPARE(dialog.version_label()->text(), QString("Версия приложения: 0.1.1"));
        QCOMPARE(dialog.version_label()->alignment(), Qt::AlignCenter);
        QCOMPARE(dialog.download_limit_box()->maximum(), 1000000);
        QCOMPARE(dialog.max_downloads_box()->maximum(), 9999);
        QVERIFY(dialog.folder_edit()->isReadOnly());

        // Section titles and controls, top to bottom.
        QStringList titles;
        // Section titles are recognised by their exact style sheet. Changing that string in the
        // dialog would leave titles out of this list even if they still look right.
        for (QLabel* label : dialog.scroll_area()->widget()->findChildren<QLabel*>())
            if (label->styleSheet() == "font-weight: 700; font-size: 12pt;")
                titles << label->text();
        QCOMPARE(titles,
                 (QStringList{"Система", "Язык", "Ограничение скорости [0 = без ограничений]",
                              "Торренты", "Папка для загрузки по умолчанию", "Скорость",
                              "Авторские права"}));

        // Nine licence rows; only the two with a link can be opened.
        const auto& rows = dialog.license_rows();
        QCOMPARE(rows.size(), size_t(9));
        QStringList enabled;
        for (auto [label, button] : rows)
            if (button->isEnabled())
                enabled << label->text();
        QCOMPARE(enabled, (QStringList{"libtorrent лицензия", "OpenSSL лицензия"}));
        QCOMPARE(rows.front().first->text(), QString("Boost лицензия"));
        QCOMPARE(rows.back().first->text(), QString("zlib лицензия"));
        std::vector<std::string> opened;
        // Collects the requests to open a URL in opened. It is declared after that vector, so it
        // is destroyed first and the reference in the lambda stays valid.
        ScopedDesktopOpener capture([&](DesktopAction action, const std::string& target) {
            if (action == DesktopAction::open_url)
                opened.push_back(target);
            return true;
        });
        // Indexes 3 and 6 must be the two enabled rows, libtorrent and then OpenSSL. click() does
        // nothing on a disabled button, so a reordered table would show up in the count below.
        rows[3].second->click();
        rows[6].second->click();
        QCOMPARE(opened.size(), size_t(2));
        QVERIFY(opened[0].ends_with("/libtorrent-1_2_1/LICENSE"));
        QVERIFY(opened[1].ends_with("/source/license/index.html"));
    }

    // Each row gives the available area, then the expected size and minimum. In all the rows for
    // screens up to 768 high the expected height is the available height less 48, for example 728
    // - 48 = 680 and 600 - 48 = 552. Where that falls below 700, the minimum height drops to the
    // same value, so the minimum does not exceed the size.
    void size_rule_data() {
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QSize>("minimum");
        QTest::newRow("small screen") << QSize(1024, 768) << QSize(840, 720) << QSize(780, 700);
        QTest::newRow("full hd") << QSize(1920, 1040) << QSize(1382, 811) << QSize(780, 700);
        // Short screens: the frame and the title bar must fit as well.
        QTest::newRow("1366x768 with a panel")
            << QSize(1366, 728) << QSize(983, 680) << QSize(780, 680);
        QTest::newRow("1280x720") << QSize(1280, 720) << QSize(921, 672) << QSize(780, 672);
        QTest::newRow("800x600") << QSize(800, 600) << QSize(784, 552) << QSize(780, 552);
        // A default QSize is invalid (-1 x -1), which size_rule turns into an empty optional to
        // stand for having no screen.
        QTest::newRow("no screen") << QSize() << QSize(840, 820) << QSize(780, 700);
    }
    void size_rule() {
        QFETCH(QSize, available);
        QFETCH(QSize, size);
        QFETCH(QSize, minimum);
        const auto screen = available.isValid() ? std::optional(available) : std::nullopt;
        QCOMPARE(settings_dialog_size(screen), size);
        QCOMPARE(settings_dialog_minimum(screen), minimum);
    }

    // The expected numbers show how the dialog reads unusual values: a stored 0 is shown as the
    // default, 3 downloads or 50 seeds, while 9999 is shown as it is. An unknown language code
    // falls back to "ru".
    void initial_values_data() {
        QTest::addColumn<QString>("patch");  // merged over the stored configuration
        QTest::addColumn<int>("max_downloads");
        QTest::addColumn<int>("max_seeds");
        QTest::addColumn<QString>("language");
        QTest::newRow("defaults") << "{}" << 3 << 50 << "ru";
        QTest::newRow("max_active 0")
            << R"({"queue": {"max_active": 0}, "active_seeds": 0})" << 3 << 50 << "ru";
        QTest::newRow("unlimited") << R"({"queue": {"max_active": 9999}})" << 9999 << 50 << "ru";
        QTest::newRow("set") << R"({"queue": {"max_active": 5}, "active_seeds": 8,
                                   "ui": {"language": "en"}})"
                             << 5 << 8 << "en";
        QTest::newRow("unknown language") << R"({"ui": {"language": "de"}})" << 3 << 50 << "ru";
        // Values of the wrong type must give the defaults instead of an error. "in effect" is a
        // marker, not a language code; the test swaps it for what get_language reports.
        QTest::newRow("broken types")
            << R"({"queue": "x", "active_seeds": "many", "ui": 3})" << 3 << 50 << "in effect";
    }
    void initial_values() {
        QFETCH(QString, patch);
        QFETCH(int, max_downloads);
        QFETCH(int, max_seeds);
        QFETCH(QString, language);
        Json tree = config->copy();
        // The patch must be valid JSON because the result of the parse is dereferenced without a
        // check. Merging keeps the keys the patch does not name, so "{}" leaves the defaults as
        // they are.
        _deep_merge(tree, *parse_json(patch.toStdString()));
        // Only the configuration in memory changes here; the dialog reads from that object.
        config->replace(tree);
        SettingsDialog dialog(nullptr, *config, nullptr, nullptr);
        QCOMPARE(dialog.max_downloads_box()->value(), max_downloads);
        QCOMPARE(dialog.max_seeds_box()->value(), max_seeds);
        if (language == "in effect")
            language = QString::fromStdString(get_language(*config));
        QCOMPARE(dialog.language_box()->currentData().toString(), language);
    }

    void empty_language_shows_the_one_in_effect() {
        config->set({"ui", "language"}, "");
        SettingsDialog dialog(nullptr, *config, nullptr, nullptr);
        QCOMPARE(dialog.language_box()->currentData().toString(),
                 QString::fromStdString(get_language(*config)));
    }

    // Changes each setting once and then follows a single OK through the file, the engine, the
    // callbacks and the message, and finally through a second dialog.
    void ok_stores_every_key_and_applies_in_order() {
        // The expected file is built from this snapshot plus the edited keys, so a key that the
        // dialog drops or alters by mistake also fails the comparison.
        const Json before = LimitCore::read_config_file();
        LimitCore core(*config);
        std::vector<std::string> events;
        SettingsDialogHooks hooks;
        // The added suffix makes the callback's effect visible. It belongs to the path shown on
        // opening; the path stored by OK is expected without it.
        hooks.normalize_save_path = [](std::string_view path) {
            return std::string(path) + "/normalised";
        };
        hooks.apply_language = [&] {
            // Reads the language when the callback runs, so "language:en" in the events proves
            // that the new value was already in the configuration by then.
            events.push_back("language:" + config->get_string({"ui", "language"}, ""));
        };
        hooks.apply_speed_graph_visibility = [&] { events.push_back("speed graph"); };

        SettingsDialog dialog(nullptr, *config, &core, nullptr, hooks);
        QCOMPARE(dialog.folder_edit()->text(),
                 talvoro::testing::test_workdir() + "/downloads/normalised");
        const QString folder = talvoro::testing::test_workdir() + "/new place/sub";
        // The outer spaces must be trimmed before storing, while the one inside "new place" must
        // survive. setText works although the field is read-only, since that blocks only typing by
        // the user.
        dialog.folder_edit()->setText("  " + folder + "  ");
        dialog.language_box()->setCurrentIndex(1);
        dialog.download_limit_box()->setValue(300);
        dialog.upload_limit_box()->setValue(40);
        dialog.show_add_dialog_box()->setChecked(false);
        // 0 goes into two keys differently: active_downloads keeps 0, while queue.max_active
        // becomes 9999. That is why the reopened dialog shows 9999.
        dialog.max_downloads_box()->setValue(0);
        dialog.max_seeds_box()->setValue(7);
        dialog.speed_graph_box()->setChecked(false);
        dialog.autostart_box()->setChecked(true);

        MessageBoxCatcher catcher;
        click_ok(dialog);

        Json expected = before;
        expected["save_path"] = folder.toStdString();
        expected["ui"]["language"] = "en";
        expected["ui"]["show_add_dialog"] = false;
        expected["ui"]["show_speed_graph"] = false;
        expected["global_download_limit_kb"] = 300;
        expected["global_upload_limit_kb"] = 40;
        expected["active_downloads"] = 0;
        expected["active_seeds"] = 7;
        expected["queue"]["max_active"] = 9999;
        QCOMPARE(LimitCore::read_config_file().dump(), expected.dump());
        // Neither "new place" nor "sub" is created by this test, so OK has to create the whole
        // chain of folders.
        QVERIFY(fs::is_directory(folder.toStdString()));
        QVERIFY(_get_autostart_enabled());

        // The file was written before the engine re-read it; then limits, then the window.
        QCOMPARE(core.config_on_disk_at_apply.dump(), expected.dump());
        std::vector<std::string> ops;
        for (const auto& call : core.calls)
            ops.push_back(call.op);
        // No download manager is passed, so the sequence ends with the restore. With a schedule
        // active, another set_global_limits follows, as the engine failure rows show.
        QCOMPARE(ops, (std::vector<std::string>{"apply_updated_settings", "set_global_limits",
                                                "restore_global_limits"}));
        QCOMPARE(core.limit_calls, (std::vector<std::pair<int, int>>{{300, 40}}));
        QCOMPARE(events, (std::vector<std::string>{"language:en", "speed graph"}));
        QCOMPARE(catcher.seen().size(), size_t(1));
        QCOMPARE(catcher.seen()[0].icon, QMessageBox::Information);
        // The dialog was opened in Russian, but the confirmation is already in English because the
        // language changes before the message is shown.
        QCOMPARE(catcher.seen()[0].title, QString("Saved"));
        QCOMPARE(catcher.seen()[0].text, QString("Settings saved."));

        // Reopening shows what was stored; 0 downloads came back as 9999.
        SettingsDialog again(nullptr, *config, nullptr, nullptr);
        QCOMPARE(again.max_downloads_box()->value(), 9999);
        QCOMPARE(again.max_seeds_box()->value(), 7);
        QCOMPARE(again.language_box()->currentData().toString(), QString("en"));
        QCOMPARE(again.download_limit_box()->value(), 300);
        QVERIFY(!again.show_add_dialog_box()->isChecked());
        QVERIFY(!again.speed_graph_box()->isChecked());
        QVERIFY(again.autostart_box()->isChecked());
        QCOMPARE(again.autostart_box()->text(), QString("Start at login"));
        QCOMPARE(again.folder_edit()->text(), folder);
    }

    // click() does not return until the folder chooser is closed, so a timer has to operate the
    // chooser from inside its event loop.
    void change_button_picks_a_folder() {
        const QString start = talvoro::testing::test_workdir() + "/downloads";
        const QString chosen = talvoro::testing::test_workdir() + "/picked";
        fs::create_directories(start.toStdString());
        fs::create_directories(chosen.toStdString());
        SettingsDialog dialog(nullptr, *config, nullptr, nullptr);
        QString title, started_at;
        QTimer chooser;
        QObject::connect(&chooser, &QTimer::timeout, [&] {
            auto* files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            // The timer may fire before the chooser is up; such a tick does nothing and the next
            // one, 10 ms later, tries again.
            if (!files)
                return;
            // Stopped first, so that no further tick can act on the chooser while it is closing.
            chooser.stop();
            title = files->windowTitle();
            started_at = files->directory().absolutePath();
            // A folder chooser with nothing typed answers its current folder; typing a name
            // would race the dialog's directory model on a busy machine.
            files->setDirectory(chosen);
            static_cast<QDialog*>(files)->accept();  // public through the base class
        });
        chooser.start(10);
        dialog.change_folder_button()->click();
        QCOMPARE(title, QString("Папка для загрузки по умолчанию"));
        QCOMPARE(started_at, start);
        QCOMPARE(dialog.folder_edit()->text(), chosen);
        QCOMPARE(config->get_string({"save_path"}, ""), start.toStdString());  // not yet stored
    }

    // A positive number goes unchanged into both keys, unlike 0, which is stored as 0 and 9999.
    void ok_with_positive_max_downloads_stores_it() {
        SettingsDialog dialog(nullptr, *config, nullptr, nullptr);
        dialog.max_downloads_box()->setValue(4);
        MessageBoxCatcher catcher;
        click_ok(dialog);
        QCOMPARE(config->get_int({"queue", "max_active"}, -1), 4LL);
        QCOMPARE(config->get_int({"active_downloads"}, -1), 4LL);
        // The null engine case: nothing to apply, still saved.
        QCOMPARE(catcher.seen().size(), size_t(1));
        QCOMPARE(catcher.seen()[0].title, QString("Сохранено"));
    }

    void cancel_touches_nothing() {
        // The entry has to exist beforehand; otherwise unticking the box and cancelling would
        // leave nothing to compare.
        QVERIFY(_set_autostart_enabled(true));
        const FileStamp config_before = stamp(config_path());
        const FileStamp autostart_before = stamp(autostart_entry());
        // Two missing files would have equal stamps, and the comparisons after Cancel would then
        // prove nothing.
        QVERIFY(config_before.exists && autostart_before.exists);
        const Json tree_before = config->copy();
        QTest::qWait(20);  // a rewrite would now show in the modification time

        LimitCore core(*config);
        bool hook_called = false;
        SettingsDialogHooks hooks;
        // One flag serves both callbacks, since neither may run on Cancel.
        hooks.apply_language = [&] { hook_called = true; };
        hooks.apply_speed_graph_visibility = [&] { hook_called = true; };
        SettingsDialog dialog(nullptr, *config, &core, nullptr, hooks);
        dialog.autostart_box()->setChecked(false);
        dialog.language_box()->setCurrentIndex(1);
        dialog.download_limit_box()->setValue(1);
        dialog.upload_limit_box()->setValue(2);
        dialog.show_add_dialog_box()->setChecked(false);
        dialog.max_downloads_box()->setValue(0);
        dialog.max_seeds_box()->setValue(1);
        dialog.folder_edit()->setText(talvoro::testing::test_workdir() + "/elsewhere");
        dialog.speed_graph_box()->setChecked(false);
        MessageBoxCatcher catcher;
        dialog.button_box()->button(QDialogButtonBox::Cancel)->click();

        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QVERIFY(stamp(config_path()) == config_before);
        QVERIFY(stamp(autostart_entry()) == autostart_before);
        QCOMPARE(config->copy().dump(), tree_before.dump());
        QVERIFY(core.calls.empty());
        QVERIFY(!hook_called);
        QVERIFY(catcher.seen().empty());
        // The typed folder must not be created either; making it is part of OK.
        QVERIFY(!fs::exists((talvoro::testing::test_workdir() + "/elsewhere").toStdString()));
    }

    // Every number box and the language box leave the wheel to the page until they have
    // the focus.
    void wheel_changes_no_box_until_it_has_focus_data() {
        QTest::addColumn<int>("box");
        // The row number is an index into the boxes array of the test, so both must have the same
        // length. Index 0 is the language box, which the last wheel turn treats differently.
        for (int i = 0; i < 5; ++i)
            QTest::addRow("box %d", i) << i;
    }
    void wheel_changes_no_box_until_it_has_focus() {
        QFETCH(int, box);
        SettingsDialog dialog(nullptr, *config, nullptr, nullptr);
        // Small enough that the page does not fit and the scroll bar has a range, which is checked
        // below. Without one, the page could not show that it took the wheel.
        dialog.resize(780, 700);
        dialog.show();
        dialog.activateWindow();
        // hasFocus() is true only in an active window, so the second half of the test depends on
        // this wait.
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QWidget* const boxes[] = {dialog.language_box(), dialog.download_limit_box(),
                                  dialog.upload_limit_box(), dialog.max_downloads_box(),
                                  dialog.max_seeds_box()};
        QWidget* target = boxes[box];
        // Reads the entry index of a combo box or the number of a spin box. Any other kind of
        // widget in the array would end in a null pointer.
        auto value = [&] {
            if (auto* combo = qobject_cast<QComboBox*>(target))
                return combo->currentIndex();
            return qobject_cast<QSpinBox*>(target)->value();
        };
        QScrollBar* bar = dialog.scroll_area()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        dialog.scroll_area()->ensureWidgetVisible(target);
        QCoreApplication::processEvents();
        const int before = value();
        // A wheel turn as the window system delivers it, passed on to parents when ignored.
        // It reaches the widget under the pointer first: the box or its text field.
        auto turn = [&](int delta) {
            // childAt gives the innermost widget at that point, which for a spin box is normally
            // its text field. The check below it makes sure the box is really in view and not
            // covered by something else.
            QWidget* under = dialog.childAt(target->mapTo(&dialog, target->rect().center()));
            QVERIFY(under == target || target->isAncestorOf(under));
            const QPointF local = under->mapFrom(target, target->rect().center());
            QWheelEvent wheel(local, under->mapToGlobal(local), QPoint(), QPoint(0, delta),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            // Qt hands out focus by the wheel only for spontaneous events. Marking this one lets
            // the test notice a box whose focus policy would let it grab focus as the pointer
            // passes.
            QSpontaneKeyEvent::setSpontaneous(&wheel);
            qApp->notify(under, &wheel);  // sendEvent would make it a non-spontaneous one
        };
        const int scrolled = bar->value();
        // Turns down while there is room below, otherwise up. A box near the end of the page may
        // have left the bar at its maximum, where a downward turn moves nothing and the wait below
        // would time out.
        turn(bar->value() < bar->maximum() ? -120 : 120);
        QCOMPARE(value(), before);
        QVERIFY(!target->hasFocus());
        // Retries for a while, because the scroll bar need not have moved by the time turn()
        // returns.
        QTRY_VERIFY(bar->value() != scrolled);  // the page took it

        // Once clicked into (or reached with Tab), the box takes the wheel.
        dialog.scroll_area()->ensureWidgetVisible(target);
        target->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(target->hasFocus());
        // A downward turn takes a combo box to its next entry, while an upward turn raises a spin
        // box, which also works from the bottom of its range.
        turn(box == 0 ? -120 : 120);
        QVERIFY(value() != before);
    }

    // OK puts 500/200 in force through the engine, but the schedule has to impose its 100/30 again
    // before the click returns. The new values remain as the configured pair for when the quiet
    // hours end.
    void quiet_hours_stay_in_force_after_ok() {
        // The range runs past midnight, and the fixed clock at 23:30 falls in the part before it.
        Json quiet =
            Json::array({Json{{"from", "22:00"}, {"to", "06:00"}, {"dl_kb", 100}, {"ul_kb", 30}}});
        config->set({"scheduler", "enabled"}, true);
        config->set({"scheduler", "quiet_hours"}, quiet);
        LimitCore core(*config);
        DownloadManager manager(core, *config, [] { return TimeOfDay{23, 30}; });
        // Makes the schedule active before the dialog opens, so the test covers limits that are
        // already overridden.
        manager.tick();
        QCOMPARE(core.current, std::make_pair(100, 30));

        SettingsDialog dialog(nullptr, *config, &core, &manager);
        dialog.download_limit_box()->setValue(500);
        dialog.upload_limit_box()->setValue(200);
        MessageBoxCatcher catcher;
        click_ok(dialog);

        QCOMPARE(core.configured, std::make_pair(500, 200));
        QCOMPARE(core.current, std::make_pair(100, 30));
        QCOMPARE(core.limit_calls.back(), std::make_pair(100, 30));
        const size_t calls = core.limit_calls.size();
        manager.tick();  // the next pass keeps them without calling again
        QCOMPARE(core.limit_calls.size(), calls);
        QCOMPARE(core.current, std::make_pair(100, 30));
    }

    // A failing apply or set call ends the engine steps there. A failing restore still lets the
    // schedule impose its limits, which is the second set_global_limits in the last row.
    void engine_failures_data() {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QStringList>("ops");
        QTest::addColumn<bool>("schedule_reset");
        QTest::newRow("apply fails")
            << "apply_updated_settings" << QStringList{"apply_updated_settings"} << false;
        QTest::newRow("limits fail")
            << "set_global_limits" << QStringList{"apply_updated_settings", "set_global_limits"}
            << false;
        QTest::newRow("restore fails") << "restore_global_limits"
                                       << QStringList{"apply_updated_settings", "set_global_limits",
                                                      "restore_global_limits", "set_global_limits"}
                                       << true;
    }
    void engine_failures() {
        QFETCH(QString, failing);
        QFETCH(QStringList, ops);
        QFETCH(bool, schedule_reset);
        config->set({"scheduler", "enabled"}, true);
        // The range covers nearly the whole day and the clock stands at 12:00, so the schedule is
        // active in each row.
        config->set(
            {"scheduler", "quiet_hours"},
            Json::array({Json{{"from", "00:00"}, {"to", "23:59"}, {"dl_kb", 9}, {"ul_kb", 9}}}));
        LimitCore core(*config);
        DownloadManager manager(core, *config, [] { return TimeOfDay{12, 0}; });
        manager.tick();
        // Drops the calls made by the tick above, so the list compared later starts with the
        // click. The failure is armed only after that tick, which therefore runs normally.
        core.clear_calls();
        core.failing.insert(failing.toStdString());
        bool language_applied = false;
        SettingsDialogHooks hooks;
        hooks.apply_language = [&] {
            language_applied = true;
            // The exception must not escape from the click. The test expects the dialog to go on
            // and still show its one message.
            throw std::runtime_error("a group of the window failed");
        };
        SettingsDialog dialog(nullptr, *config, &core, &manager, hooks);
        MessageBoxCatcher catcher;
        click_ok(dialog);
        QStringList seen;
        for (const auto& call : core.calls)
            seen << QString::fromStdString(call.op);
        QCOMPARE(seen, ops);
        QCOMPARE(manager.scheduler().active(), true);
        // The first call comes from the dialog's own limits, so a count of 2 means the schedule
        // acted as well.
        QCOMPARE(schedule_reset, seen.count("set_global_limits") == 2);
        QVERIFY(language_applied);
        QCOMPARE(catcher.seen().size(), size_t(1));
        // Engine and callback failures do not change the outcome shown to the user: the settings
        // are in the file, so the title is still the one for a successful save.
        QCOMPARE(catcher.seen()[0].title, QString("Сохранено"));
    }

    void failed_autostart_write_warns_after_saving() {
        // A plain file takes the name of the folder that should hold the entry, so the entry
        // cannot be written. The temporary stream closes at the end of the statement, before the
        // dialog is created.
        std::ofstream(fs::path(std::getenv("XDG_CONFIG_HOME")) / "autostart") << "a file";
        SettingsDialog dialog(nullptr, *config, nullptr, nullptr);
        dialog.autostart_box()->setChecked(true);
        dialog.max_seeds_box()->setValue(11);
        MessageBoxCatcher catcher;
        click_ok(dialog);
        // The failed entry must not hold back the other settings: the file already has 11, and a
        // single warning replaces the usual confirmation.
        QCOMPARE(LimitCore::read_config_file()["active_seeds"].get<int>(), 11);
        QCOMPARE(catcher.seen().size(), size_t(1));
        QCOMPARE(catcher.seen()[0].icon, QMessageBox::Warning);
        QCOMPARE(catcher.seen()[0].title, QString("Ошибка"));
        QCOMPARE(catcher.seen()[0].text, QString("Не удалось открыть выбранный файл или папку."));
    }

    void failed_config_write_is_not_reported_as_saved() {
        fs::remove(config_path());
        // The inner folder matters: a folder with content cannot be replaced by a file, whereas an
        // empty one might be removed on the way.
        fs::create_directories(config_path() / "blocker");  // a folder where the file goes
        SettingsDialog dialog(nullptr, *config, nullptr, nullptr);
        dialog.max_seeds_box()->setValue(12);
        MessageBoxCatcher catcher;
        click_ok(dialog);
        // The configuration in memory keeps the new value although the write failed; nothing is
        // rolled back.
        QCOMPARE(config->get_int({"active_seeds"}, 0), 12LL);
        QCOMPARE(catcher.seen().size(), size_t(1));
        QCOMPARE(catcher.seen()[0].icon, QMessageBox::Warning);
        QCOMPARE(catcher.seen()[0].title, QString("Ошибка"));
        QVERIFY(!catcher.seen()[0].text.isEmpty());
        fs::remove_all(config_path());
    }
};

// Q_OBJECT is used in a .cpp file here, so the moc output has to be included below or the class's
// meta-object code would be missing when linking.
TALVORO_TEST_MAIN(SettingsDialogTest)
#include "test_settings_dialog.moc"
