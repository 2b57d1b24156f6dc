/*
 * Asks whether the program should be registered for torrents, carries out a yes and keeps the
 * outcome in the config under "file_assoc". A stored yes ends the call before any box appears,
 * while a stored no does not prevent the question. Registration runs through `registrar` if one is
 * given, else through the platform function.
 */
#include "ui/dialogs/file_assoc_prompt.h"

#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "core/config.h"
#include "core/log.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "ui/dialogs/dialog_localization.h"

namespace talvoro {

namespace {

// Changes A to Z only, whatever the locale, so a stored "YES" or "Yes" also counts as "yes".
std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

void remember(Config& config, Json answer) {
    config.set({"file_assoc"}, std::move(answer));
    save_config(config);
}

}  // namespace

void _prompt_file_association(QWidget* parent, Config& config,
                              const AssociationRegistrar& registrar) {
    Json answer = config.get({"file_assoc"}, Json::object());
    // A stored value of another type is dropped, as the key lookups and assignments below need an
    // object. Other keys of a valid object are kept.
    if (!answer.is_object())
        answer = Json::object();
    const auto choice = answer.find("choice");
    if (choice != answer.end() && choice->is_string() &&
        lower_ascii(choice->get<std::string>()) == "yes")
        return;

    const Translator tr(config);
    bool accepted = false;
    try {
        QMessageBox box(QMessageBox::Question, QString::fromStdString(tr("assoc_title")),
                        QString::fromStdString(tr("assoc_prompt")),
                        QMessageBox::Yes | QMessageBox::No, parent);
        // Closing the box, Escape and a quit land on this unseen button: no answer, so the
        // question comes again at the next start.
        QPushButton* unanswered = box.addButton(QMessageBox::Cancel);
        unanswered->hide();
        box.setEscapeButton(unanswered);
        _localize_message_box_buttons(&box, tr);
        box.exec();
        QAbstractButton* clicked = box.clickedButton();
        // This also covers a null `clicked`. The config stays untouched on this path.
        if (clicked != box.button(QMessageBox::Yes) && clicked != box.button(QMessageBox::No)) {
            _log("Association question closed without an answer");
            return;
        }
        accepted = clicked == box.button(QMessageBox::Yes);
    } catch (const std::exception&) {
        log_caught("_prompt_file_association");
        return;
    }

    if (!accepted) {
        answer["prompted"] = false;
        answer["choice"] = "no";
        answer["last_error"] = nullptr;
        remember(config, std::move(answer));
        return;
    }

    // An empty `failure` stands for success from here on, which is why an exception without a
    // message gets a substitute text.
    std::string failure;
    try {
        if (registrar)
            registrar();
        else
            register_torrent_association();
    } catch (const std::exception& error) {
        failure = error.what();
        if (failure.empty())
            failure = "unknown error";
    }
    // If registering throws "denied", the record holds prompted false, choice "yes" and last_error
    // "denied"; on success it holds true, "yes" and null.
    answer["prompted"] = failure.empty();
    answer["choice"] = "yes";
    answer["last_error"] = failure.empty() ? Json(nullptr) : Json(failure);
    // Saved before the warning, which blocks until it is closed, so the answer is not lost if the
    // program ends meanwhile.
    remember(config, std::move(answer));
    if (failure.empty())
        return;
    _log("Association failed: " + failure);
    QMessageBox::warning(parent, QString::fromStdString(tr("dialog_error")),
                         QString::fromStdString(failure));
}

}  // namespace talvoro
