/*
 * Checks when the question about opening .torrent files is asked and what each answer leaves
 * behind. Every test starts from a default config saved to disk, runs the prompt with a box
 * answered by a catcher or a timer, and compares the number of boxes and the stored answer. The
 * stored entry decides whether a later prompt shows a box, so several tests call the prompt twice
 * on the same config.
 */
#include <QAbstractButton>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/paths.h"
#include "platform/platform.h"
#include "support/test_home.h"
#include "ui/dialogs/file_assoc_prompt.h"
#include "ui/message_box_catcher.h"

using namespace talvoro;
using talvoro::testing::MessageBoxCatcher;

namespace {

// Reads the file again instead of the config in memory, so it shows what was really saved. Text
// that does not parse, or a missing entry, gives a null value.
Json stored_answer() {
    std::string text;
    read_file(config_path(), text);
    return parse_json(text).value_or(Json::object()).value("file_assoc", Json());
}

}  // namespace

class FileAssocPromptTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Config> config;

private slots:
    // QtTest runs this before each test and each data row, so an answer saved by one does not
    // reach the next.
    void init() {
        config = std::make_unique<Config>(default_config());
        ensure_dirs(*config);
        QCOMPARE(save_config(*config), std::string());
    }

    void no_is_asked_again() {
        MessageBoxCatcher catcher(QMessageBox::No);
        int registrations = 0;
        // Counts its calls and reports success, so the zero below shows that No does not register
        // anything.
        auto registrar = [&] { return ++registrations > 0; };
        _prompt_file_association(nullptr, *config, registrar);
        QCOMPARE(catcher.seen().size(), size_t(1));
        const auto& box = catcher.seen()[0];
        QCOMPARE(box.icon, QMessageBox::Question);
        QCOMPARE(box.title, QString("Программа по умолчанию"));
        QCOMPARE(box.text, QString("Сделать Talvoro клиентом по умолчанию для .torrent файлов?"));
        QVERIFY(box.buttons.contains("ДА") && box.buttons.contains("НЕТ"));
        QCOMPARE(registrations, 0);
        // Comparing the dumps checks the entry as a whole, so an extra or missing key fails too.
        QCOMPARE(stored_answer().dump(),
                 Json::parse(R"({"prompted": false, "choice": "no", "last_error": null})").dump());

        // "prompted" stayed false and the choice is not yes, so the box comes up a second time.
        _prompt_file_association(nullptr, *config, registrar);
        QCOMPARE(catcher.seen().size(), size_t(2));
    }

    // Only the first row answers by a button; the other three dismiss the box and must leave the
    // stored entry as it was.
    void only_a_click_on_yes_or_no_is_an_answer_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("recorded");
        QTest::newRow("click on No") << "no" << true;
        QTest::newRow("box closed") << "close" << false;
        QTest::newRow("Escape") << "escape" << false;
        QTest::newRow("quit cancels it") << "quit" << false;
    }

    void only_a_click_on_yes_or_no_is_an_answer() {
        QFETCH(QString, how);
        QFETCH(bool, recorded);
        const Json before = stored_answer();
        QWidget window;
        window.show();
        bool acted = false;
        // The prompt blocks until its box is closed, so the answer has to come from a timer that
        // fires inside the box's own event loop.
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Ticks before the box is up are passed over, and after the first action the rest do
            // nothing.
            if (!box || acted)
                return;
            acted = true;
            if (how == "no") {
                QAbstractButton* no = box->button(QMessageBox::No);
                QTest::mouseClick(no, Qt::LeftButton, {}, no->rect().center());
            } else if (how == "close") {
                box->close();
            } else if (how == "escape") {
                QTest::keyClick(box, Qt::Key_Escape);
            } else {
                box->reject();
            }
        });
        poll.start(10);
        _prompt_file_association(&window, *config, [] { return true; });
        QVERIFY(acted);
        const std::string choice = config->get_string({"file_assoc", "choice"}, "");
        if (recorded) {
            QCOMPARE(choice, std::string("no"));
            QCOMPARE(stored_answer()["choice"], Json("no"));
        } else {
            QCOMPARE(choice, std::string());
            QCOMPARE(stored_answer().dump(), before.dump());
        }
    }

    // Passes no registrar, so the default one runs, within the home folder isolated by the test's
    // main.
    void yes_registers_for_real_and_is_not_asked_again() {
        MessageBoxCatcher catcher(QMessageBox::Yes);
        _prompt_file_association(nullptr, *config);
        QCOMPARE(catcher.seen().size(), size_t(1));  // no box after a success
        QCOMPARE(stored_answer().dump(),
                 Json::parse(R"({"prompted": true, "choice": "yes", "last_error": null})").dump());
        QVERIFY(is_torrent_association_registered());
        _prompt_file_association(nullptr, *config);
        QCOMPARE(catcher.seen().size(), size_t(1));
    }

    void failed_registration_is_remembered_and_shown() {
        MessageBoxCatcher catcher(QMessageBox::Yes);
        // The return type is written out because a body that only throws would be deduced as void.
        _prompt_file_association(nullptr, *config, []() -> bool {
            throw std::runtime_error("cannot write the association");
        });
        QCOMPARE(catcher.seen().size(), size_t(2));
        QCOMPARE(catcher.seen()[1].icon, QMessageBox::Warning);
        QCOMPARE(catcher.seen()[1].title, QString("Ошибка"));
        QCOMPARE(catcher.seen()[1].text, QString("cannot write the association"));
        QCOMPARE(stored_answer().dump(), Json::parse(R"({"prompted": false, "choice": "yes",
                                 "last_error": "cannot write the association"})")
                                             .dump());
        // The stored "yes" is enough to keep the box away, although "prompted" is false and the
        // registration failed.
        _prompt_file_association(nullptr, *config);
        QCOMPARE(catcher.seen().size(), size_t(2));
    }

    void stored_yes_in_any_case_is_not_asked() {
        // The choice alone has to stop the question here, whatever its case, as "prompted" is
        // false.
        config->set({"file_assoc"}, Json{{"prompted", false}, {"choice", "YES"}});
        MessageBoxCatcher catcher(QMessageBox::No);
        _prompt_file_association(nullptr, *config);
        QVERIFY(catcher.seen().empty());
    }

    void damaged_answer_counts_as_not_asked() {
        // A string where an object belongs: the question is asked, and the answer replaces the
        // string with a readable entry.
        config->set({"file_assoc"}, "garbage");
        MessageBoxCatcher catcher(QMessageBox::No);
        _prompt_file_association(nullptr, *config);
        QCOMPARE(catcher.seen().size(), size_t(1));
        QCOMPARE(config->get_string({"file_assoc", "choice"}, ""), std::string("no"));
    }
};

TALVORO_TEST_MAIN(FileAssocPromptTest)
#include "test_file_assoc_prompt.moc"
