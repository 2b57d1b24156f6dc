/*
 * Checks that dialog buttons, message box buttons and text-field context menus get their texts in
 * the interface language. A test that needs a language builds a config for it, hands the
 * localizing function a translator, either directly or through a parent window, and then reads the
 * texts back from the widget. None of the widgets is ever shown. The last test is different: it
 * switches Qt's own translations, which are shared by the whole process, so the order of its calls
 * matters and it ends on English.
 */
#include <QAction>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "i18n/i18n.h"
#include "support/test_home.h"
#include "ui/dialogs/dialog_localization.h"

using namespace talvoro;

namespace {

Json with_language(const char* language) {
    // Starts from the full default tree, so the language is the one setting a test changes.
    Json tree = default_config();
    tree["ui"]["language"] = language;
    return tree;
}

// A window that carries its translator, as the main window does.
class TranslatingWindow : public QWidget, public HasTranslator {
public:
    explicit TranslatingWindow(const Config& config) : _translator(config) {}
    // Returns a reference into the window itself, so it is valid only as long as the window lives.
    const Translator& translator() const override { return _translator; }

private:
    Translator _translator;
};

// button() gives null for a standard button the box does not have. The placeholder turns that into
// an ordinary text mismatch instead of a crash, and lets a test assert that a button is absent.
QString text_of(QDialogButtonBox& box, QDialogButtonBox::StandardButton which) {
    return box.button(which) ? box.button(which)->text() : QString("<none>");
}

}  // namespace

class DialogLocalizationTest : public QObject {
    Q_OBJECT
private slots:
    // The source column is a plain string that dialog_buttons() matches against its own list, so a
    // new row needs a matching branch there.
    void dialog_buttons_data() {
        QTest::addColumn<QString>("source");  // where the translator comes from
        QTest::addColumn<QString>("ok");
        QTest::addColumn<QString>("cancel");
        QTest::newRow("window ru") << "window ru"
                                   << "ОК"
                                   << "Отмена";
        QTest::newRow("window en") << "window en"
                                   << "OK"
                                   << "Cancel";
        QTest::newRow("translator ru") << "translator ru"
                                       << "ОК"
                                       << "Отмена";
        // Neither a plain widget nor a missing parent can supply a translator, so this row and the
        // next expect the English texts.
        QTest::newRow("plain parent") << "plain"
                                      << "OK"
                                      << "Cancel";
        QTest::newRow("no parent") << "none"
                                   << "OK"
                                   << "Cancel";
    }
    void dialog_buttons() {
        QFETCH(QString, source);
        QFETCH(QString, ok);
        QFETCH(QString, cancel);
        Config ru(with_language("ru"));
        Config en(with_language("en"));
        Translator ru_translator(ru);
        TranslatingWindow ru_window(ru);
        TranslatingWindow en_window(en);
        QWidget plain;
        // A new box for each row, so no text set for an earlier row can satisfy a later one.
        QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        // Exactly one of these branches runs per row. The windows are passed as parents and offer
        // their translator through HasTranslator, while the third branch passes the translator
        // itself.
        if (source == "window ru")
            _localize_dialog_buttons(&box, &ru_window);
        if (source == "window en")
            _localize_dialog_buttons(&box, &en_window);
        if (source == "translator ru")
            _localize_dialog_buttons(&box, &ru_translator);
        if (source == "plain")
            _localize_dialog_buttons(&box, &plain);
        // The cast makes this the case of a missing parent widget. The function also accepts a
        // translator pointer, so a bare nullptr would not say which of the two is meant.
        if (source == "none")
            _localize_dialog_buttons(&box, static_cast<QWidget*>(nullptr));
        QCOMPARE(text_of(box, QDialogButtonBox::Ok), ok);
        QCOMPARE(text_of(box, QDialogButtonBox::Cancel), cancel);
    }

    void dialog_buttons_only_where_present() {
        Config ru(with_language("ru"));
        Translator translator(ru);
        QDialogButtonBox box(QDialogButtonBox::Cancel | QDialogButtonBox::Apply);
        // Read before localizing, because the test wants this text left as it was, whatever Qt
        // chose for it.
        const QString apply = box.button(QDialogButtonBox::Apply)->text();
        _localize_dialog_buttons(&box, &translator);
        QCOMPARE(text_of(box, QDialogButtonBox::Cancel), QString("Отмена"));
        // Ok was never put into this box, and localizing must not add it.
        QCOMPARE(text_of(box, QDialogButtonBox::Ok), QString("<none>"));
        QCOMPARE(box.button(QDialogButtonBox::Apply)->text(), apply);
        _localize_dialog_buttons(nullptr, &translator);  // nothing to do, no failure
    }

    void message_box_buttons() {
        Config ru(with_language("ru"));
        QMessageBox box(QMessageBox::Question, "t", "q", QMessageBox::Yes | QMessageBox::No);
        // Qt's own texts are the expected values for the call without a translator, so they are
        // read before any localizing.
        const QString qt_yes = box.button(QMessageBox::Yes)->text();
        const QString qt_no = box.button(QMessageBox::No)->text();
        // The empty argument stands for no translator, which must leave both buttons alone.
        _localize_message_box_buttons(&box, {});
        QCOMPARE(box.button(QMessageBox::Yes)->text(), qt_yes);
        QCOMPARE(box.button(QMessageBox::No)->text(), qt_no);
        _localize_message_box_buttons(&box, Translator(ru));
        QCOMPARE(box.button(QMessageBox::Yes)->text(), QString("ДА"));
        QCOMPARE(box.button(QMessageBox::No)->text(), QString("НЕТ"));

        QMessageBox only_yes(QMessageBox::Question, "t", "q", QMessageBox::Yes);
        _localize_message_box_buttons(&only_yes, Translator(ru));
        // Asking to localize Yes and No must not create the missing No button. The cast is there
        // because QCOMPARE wants both sides to have the same type.
        QCOMPARE(only_yes.buttons().size(), qsizetype(1));
        QCOMPARE(only_yes.button(QMessageBox::Yes)->text(), QString("ДА"));
    }

    void edit_menu_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("russian");
        // Qt's texts carry a mnemonic mark and, after a tab, the shortcut. The expected Russian
        // text has neither, so the whole text is replaced and not just the word.
        QTest::newRow("undo") << "&Undo\tCtrl+Z"
                              << "Отменить";
        QTest::newRow("redo") << "&Redo\tCtrl+Shift+Z"
                              << "Повторить";
        // The mnemonic mark sits inside the word here, so a plain search for "Cut" in the raw text
        // would miss it.
        QTest::newRow("cut") << "Cu&t\tCtrl+X"
                             << "Вырезать";
        QTest::newRow("copy") << "&Copy\tCtrl+C"
                              << "Копировать";
        QTest::newRow("paste") << "&Paste\tCtrl+V"
                               << "Вставить";
        QTest::newRow("delete") << "Delete"
                                << "Удалить";
        QTest::newRow("select all") << "Select All\tCtrl+A"
                                    << "Выделить всё";
        // This text holds two known words, copy and paste. The expected result fixes which one
        // decides.
        QTest::newRow("first match wins") << "Copy and paste"
                                          << "Копировать";
        // A text without a known word has to come back unchanged.
        QTest::newRow("other") << "Insert Unicode control character"
                               << "Insert Unicode control character";
    }
    void edit_menu() {
        QFETCH(QString, text);
        QFETCH(QString, russian);
        QMenu menu;
        QAction* action = menu.addAction(text);
        _localize_edit_menu(&menu);
        QCOMPARE(action->text(), russian);
    }

    void standard_menu_of_a_text_field() {
        QLineEdit field("magnet:?xt=urn:btih:abc");
        field.selectAll();
        // Qt hands ownership of this menu to the caller, so the unique_ptr deletes it at the end
        // of the test.
        std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
        _localize_edit_menu(menu.get());
        QStringList texts;
        for (QAction* action : menu->actions())
            if (!action->isSeparator())
                texts << action->text();
        // Looks for each text anywhere in the menu instead of comparing whole lists, so further
        // entries or another order do not fail the test. On failure the message lists what the
        // menu really held.
        for (const char* russian : {"Отменить", "Повторить", "Вырезать", "Копировать", "Вставить",
                                    "Удалить", "Выделить всё"})
            QVERIFY2(texts.contains(QString::fromUtf8(russian)), qPrintable(texts.join("|")));
    }

    // Qt's own texts follow the interface language, and switch back with it.
    void qt_translations_follow_the_language() {
        // Builds a new box on each call, so the text comes from the translations installed at that
        // moment.
        auto save_text = [] {
            QDialogButtonBox box(QDialogButtonBox::Save | QDialogButtonBox::Discard);
            return box.button(QDialogButtonBox::Save)->text();
        };
        QCOMPARE(save_text(), QString("Save"));
        QVERIFY(install_qt_translations("ru"));
        QCOMPARE(save_text(), QString::fromUtf8("Сохранить"));
        // Asks for a file dialog text by its context and source, which covers a second Qt class
        // without opening a dialog.
        QCOMPARE(QCoreApplication::translate("QFileDialog", "&Open"),
                 QString::fromUtf8("&Открыть"));
        // Languages the interface shows in English keep Qt in English too.
        QVERIFY(install_qt_translations("de"));
        // Russian was installed just before, so this passes only if the switch to "de" also took
        // the Russian texts away.
        QCOMPARE(save_text(), QString("Save"));
        // Russian goes in again so that the switch to English has something to undo. Coming
        // straight from "de", the last comparison would prove nothing.
        QVERIFY(install_qt_translations("ru"));
        QVERIFY(install_qt_translations("en"));
        QCOMPARE(save_text(), QString("Save"));
    }
};

TALVORO_TEST_MAIN(DialogLocalizationTest)
#include "test_dialog_localization.moc"
