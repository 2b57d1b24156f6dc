/*
 * Brings the texts of Qt's own widgets into the interface language in two ways.
 * install_qt_translations swaps application-wide translators, which stay in place until its next
 * call. The _localize functions relabel one given button box, message box or menu, so they must
 * run after its buttons or actions exist. Dialogs reach the translator through a parent that
 * implements HasTranslator.
 */
#include "ui/dialogs/dialog_localization.h"

#include <QAction>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <QTranslator>
#include <exception>
#include <memory>
#include <utility>

#include "core/log.h"
#include "i18n/i18n.h"

namespace talvoro {

namespace {

// The kinds Qt's file chooser lists entries under, which the system's Qt translations lack.
class FileKindTranslator : public QTranslator {
public:
    // No file is ever loaded into this object, so the base class would report it as empty; its
    // content is the table in translate().
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override {
        // A null string means "not known here", and Qt goes on to the next installed translator.
        if (qstrcmp(context, "QAbstractFileIconProvider") != 0)
            return {};
        static const std::pair<const char*, const char*> kinds[] = {
            {"Folder", "Папка"}, {"File", "Файл"},          {"%1 File", "Файл %1"},
            {"Drive", "Диск"},   {"Unknown", "Неизвестно"},
        };
        // The whole source text must match, so "File" does not catch "%1 File". The %1 stays in
        // the result for Qt to fill in.
        for (const auto& [english, russian] : kinds)
            if (qstrcmp(source, english) == 0)
                return QString::fromUtf8(russian);
        return {};
    }
};

// Takes the old translator out of Qt while it still exists, because the assignment destroys it,
// and installs the new one once the slot owns it. A null `next` just empties the slot.
void replace_translator(std::unique_ptr<QTranslator>& slot, std::unique_ptr<QTranslator> next) {
    if (slot)
        QCoreApplication::removeTranslator(slot.get());
    slot = std::move(next);
    if (slot)
        QCoreApplication::installTranslator(slot.get());
}

}  // namespace

bool install_qt_translations(const std::string& lang) {
    // Qt keeps only a pointer to an installed translator, so the owners must outlive this call.
    static std::unique_ptr<QTranslator> qt_texts;
    static std::unique_ptr<QTranslator> file_kinds;
    // Both slots are emptied first, so a change from "ru" to "en" leaves no Russian texts behind.
    replace_translator(qt_texts, nullptr);
    replace_translator(file_kinds, nullptr);
    const bool russian = lang == "ru";
    // File kinds come from the system's type database in the default locale's language.
    // Every other code shows the English texts of the table, so Qt's own stay English too.
    QLocale::setDefault(russian ? QLocale(QLocale::Russian, QLocale::Russia)
                                : QLocale(QLocale::English, QLocale::UnitedStates));
    // English needs no file and counts as success; Russian without an application object has
    // nothing to install into and returns false.
    if (!russian || !QCoreApplication::instance())
        return !russian;
    // Installed even if no Qt file is found below. Qt asks the latest translator first, so a
    // qtbase file installed afterwards takes precedence over this table.
    replace_translator(file_kinds, std::make_unique<FileKindTranslator>());
    auto translator = std::make_unique<QTranslator>();
    const QLocale locale(QString::fromStdString(lang));
    // The system's Qt translations first, then a "translations" folder beside the program,
    // where a self-contained installation keeps them.
    const QString folders[] = {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                               QCoreApplication::applicationDirPath() + "/translations"};
    for (const QString& folder : folders) {
        // For "ru" this finds a file such as qtbase_ru.qm. Returning right after the move matters,
        // since `translator` is null from then on.
        if (translator->load(locale, "qtbase", "_", folder)) {
            replace_translator(qt_texts, std::move(translator));
            return true;
        }
    }
    _log("No Qt translation for language " + lang);
    return false;
}

std::string language_of(const QWidget* parent) {
    // Only `parent` itself is examined, not its ancestors. A null parent gives a null cast and so
    // "en".
    const auto* carrier = dynamic_cast<const HasTranslator*>(parent);
    return carrier ? get_language(carrier->translator().config()) : "en";
}

void _localize_dialog_buttons(QDialogButtonBox* buttons, QWidget* parent) {
    const auto* carrier = dynamic_cast<const HasTranslator*>(parent);
    _localize_dialog_buttons(buttons, carrier ? &carrier->translator() : nullptr);
}

void _localize_dialog_buttons(QDialogButtonBox* buttons, const Translator* translator) {
    if (!buttons)
        return;
    QString ok_text = "OK";
    QString cancel_text = "Cancel";
    if (translator) {
        try {
            // Both lookups finish before either text is replaced, so a throw in the second leaves
            // "OK" and "Cancel" rather than a mix of languages.
            QString ok = QString::fromStdString((*translator)("dialog_ok"));
            QString cancel = QString::fromStdString((*translator)("dialog_cancel"));
            ok_text = ok;
            cancel_text = cancel;
        } catch (const std::exception&) {
            log_caught("Translating the dialog buttons");
        }
    }
    // button() returns null for a standard button the box was not given, and that one is skipped.
    if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok))
        ok->setText(ok_text);
    if (QPushButton* cancel = buttons->button(QDialogButtonBox::Cancel))
        cancel->setText(cancel_text);
}

void _localize_message_box_buttons(QMessageBox* box, const TranslateFn& translator) {
    if (!box || !translator)
        return;
    try_logged("Naming the Yes button", [&] {
        if (QAbstractButton* yes = box->button(QMessageBox::Yes))
            yes->setText(QString::fromStdString(translator("dialog_yes")));
    });
    try_logged("Naming the No button", [&] {
        if (QAbstractButton* no = box->button(QMessageBox::No))
            no->setText(QString::fromStdString(translator("dialog_no")));
    });
}

void _localize_edit_menu(QMenu* menu, const TranslateFn&) {
    if (!menu)
        return;
    // Order matters: the first substring found decides.
    static const std::pair<const char*, const char*> texts[] = {
        {"undo", "Отменить"},           {"redo", "Повторить"}, {"cut", "Вырезать"},
        {"copy", "Копировать"},         {"paste", "Вставить"}, {"delete", "Удалить"},
        {"select all", "Выделить всё"},
    };
    for (QAction* action : menu->actions()) {
        // The mnemonic mark would split the word: "Cu&t" becomes "cut". Searching for a substring
        // also copes with a shortcut after the word, as in "cut\tctrl+x". An action that matches
        // nothing keeps its text.
        const QString plain = action->text().remove('&').toLower();
        for (const auto& [needle, russian] : texts) {
            if (plain.contains(QLatin1String(needle))) {
                action->setText(QString::fromUtf8(russian));
                break;
            }
        }
    }
}

}  // namespace talvoro
