#pragma once

// Translated texts for Qt's standard dialog buttons and a text field's standard edit menu,
// which Qt itself would show in English.

#include <functional>
#include <string>
#include <string_view>

class QDialogButtonBox;
class QMenu;
class QMessageBox;
class QWidget;

namespace talvoro {

class Translator;

// A widget (the main window) that carries the interface's translator. Dialogs parented to
// it take their button texts from it.
class HasTranslator {
public:
    virtual ~HasTranslator() = default;
    virtual const Translator& translator() const = 0;
};

// The interface language of the window `parent` (a HasTranslator); "en" for any other.
std::string language_of(const QWidget* parent);

// Key to text; empty means "no translator".
using TranslateFn = std::function<std::string(std::string_view key)>;

// Sets the standard OK and Cancel buttons of `buttons` to dialog_ok and dialog_cancel when
// `parent` carries a translator (HasTranslator), else to "OK" and "Cancel".
void _localize_dialog_buttons(QDialogButtonBox* buttons, QWidget* parent);
// The same with the translator given directly (nullptr: "OK" and "Cancel").
void _localize_dialog_buttons(QDialogButtonBox* buttons, const Translator* translator);

// Sets the standard Yes and No buttons to dialog_yes and dialog_no; without a translator
// the box keeps Qt's own texts.
void _localize_message_box_buttons(QMessageBox* box, const TranslateFn& translator);

// Loads Qt's own texts (standard buttons, the file chooser, text fields' edit menus) for
// the interface language `lang` from the system's Qt translations, in place of the ones
// loaded before; English, and codes the interface shows in English, need none. False when
// no translation was found.
bool install_qt_translations(const std::string& lang);

// Replaces the texts of a standard edit menu (undo, redo, cut, copy, paste, delete,
// select all) by their Russian texts, whatever the interface language. `translator` is
// accepted for symmetry and not used.
void _localize_edit_menu(QMenu* menu, const TranslateFn& translator = {});

}  // namespace talvoro
