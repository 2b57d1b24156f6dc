/*
 * Carries out the user's actions on one torrent and wires the details panel into the window's
 * splitter. The actions reach the engine through TorrentControls and mostly run inside
 * run_details_action, which turns an exception into an error box, so the steps themselves need no
 * error handling. The context menu works in two halves: add_details_menu_entries stores a key in
 * each action, and run_details_menu_entry maps such a key back to a step. After a handled key the
 * panel's refresher is invalidated, so that its data is not left as it was before the action.
 */
#include "ui/details/details_actions.h"

#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QSplitter>
#include <nlohmann/json.hpp>

#include "client/details/overview_fields.h"
#include "client/details/torrent_controls.h"
#include "core/config.h"
#include "core/log.h"
#include "platform/platform.h"
#include "ui/details/details_panel.h"
#include "ui/details/limits_dialog.h"
#include "ui/dialogs/plain_message.h"
#include "ui/table/torrent_shortcuts.h"

namespace talvoro {

// The step runs before this returns, so callers may capture their locals by reference. Only
// failures derived from std::exception are caught; another thrown type passes through to the
// caller.
void run_details_action(QWidget* parent, const Translator& t, const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception& failure) {
        _log(std::string("details action failed: ") + failure.what());
        show_plain_message(parent, QMessageBox::Critical, QString::fromStdString(t("dialog_error")),
                           QString::fromStdString(failure.what()));
    }
}

void ask_torrent_limits(QWidget* parent, const Translator& t, TorrentControls& controls,
                        const std::string& info_hash) {
    // The current limits are read before the dialog exists, so a failing read throws out of here
    // and the user sees the error box without an empty dialog first.
    const TorrentControls::Limits now = controls.limits(info_hash);
    LimitsDialog dialog(t, now.name, now.dl_kb, now.ul_kb, parent);
    if (dialog.exec() == QDialog::Accepted)
        controls.set_limits(info_hash, dialog.dl_kb(), dialog.ul_kb());
}

// `now` only supplies the folder where the chooser starts; without it the chooser gets an empty
// start path.
void ask_move_target(QWidget* parent, const Translator& t, TorrentControls& controls,
                     const std::string& info_hash, const std::optional<TorrentDetails>& now) {
    const QString folder =
        QFileDialog::getExistingDirectory(parent, QString::fromStdString(t("dialog_move_title")),
                                          now ? QString::fromStdString(now->save_path) : QString());
    // A cancelled chooser returns an empty string, and then no move is begun.
    if (!folder.isEmpty())
        controls.move_data(info_hash, folder.toStdString());
}

void open_or_warn(QWidget* parent, const Translator& t, const std::string& path) {
    // The empty check comes first, so an unknown path goes straight to the warning and open_path
    // is not called with it.
    if (!path.empty() && open_path(path))
        return;
    QMessageBox::warning(parent, QString::fromStdString(t("dialog_error")),
                         QString::fromStdString(t("dialog_open_failed")));
}

bool copy_magnet(TorrentControls& controls, const std::string& info_hash) {
    const std::string link = controls.magnet(info_hash);
    // Leaves the clipboard as it was when there is no link, rather than replacing its content with
    // empty text.
    if (link.empty())
        return false;
    QGuiApplication::clipboard()->setText(QString::fromStdString(link));
    return true;
}

// Expects the splitter to hold exactly one widget, the table, when called: the panel is appended,
// and both the stretch factors and sizes[1] below take index 1 to be the panel.
void keep_details_height(QSplitter* splitter, DetailsPanel* panel, Config& config) {
    splitter->addWidget(panel);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    splitter->setChildrenCollapsible(false);
    const int height = static_cast<int>(config.get_int({"ui", "details_height"}, 240));
    // QSplitter spreads a difference between these sizes and the real height in proportion, so 600
    // is a weight rather than a fixed height. A stored height of 40 is raised to 80, while the
    // default of 240 passes unchanged.
    splitter->setSizes({600, std::max(height, 80)});
    // Connected after setSizes, with the panel as context, so the connection ends with the panel.
    // `config` is captured by reference and must outlive it.
    QObject::connect(splitter, &QSplitter::splitterMoved, panel, [splitter, &config] {
        const QList<int> sizes = splitter->sizes();
        // A hidden panel has size 0 in the splitter; storing that would lose the height the user
        // chose.
        if (sizes.size() < 2 || sizes[1] <= 0)
            return;
        config.set({"ui", "details_height"}, Json(sizes[1]));
        try_logged("save details height", [&] { save_config(config); });
    });
}

void add_details_menu_entries(QMenu& menu, const Translator& t, TorrentControls& controls,
                              const std::string& info_hash, const DetailsPanel* panel) {
    menu.addSeparator();
    auto entry = [&](const char* key) {
        QAction* action = menu.addAction(QString::fromStdString(t(key)));
        // The key travels with the action because its visible text changes with the language;
        // run_details_menu_entry compares against these same strings.
        action->setData(QString::fromLatin1(key));
        return action;
    };
    entry("ctx_limits");
    QAction* sequential = entry("ctx_sequential");
    sequential->setCheckable(true);
    // A failed read leaves the entry unchecked, and the menu is still built with the remaining
    // entries.
    try_logged("read sequential state",
               [&] { sequential->setChecked(controls.sequential(info_hash)); });
    entry("ctx_recheck")->setShortcut(menu_entry_shortcut("ctx_recheck"));
    entry("ctx_move");
    entry("ctx_copy_magnet");
    menu.addSeparator();
    QAction* show = entry("ctx_details");
    show->setCheckable(true);
    show->setChecked(panel && panel->switched_on());
}

bool run_details_menu_entry(const std::string& key, QWidget* parent, const Translator& t,
                            TorrentControls& controls, const std::string& info_hash,
                            DetailsPanel* panel) {
    // Details are at hand only when the panel shows this very torrent. A menu opened on another
    // one leaves `now` empty, so the move dialog does not start in the wrong torrent's folder. It
    // is a copy, independent of later refreshes while the dialog is open.
    std::optional<TorrentDetails> now;
    if (panel && panel->selected() == info_hash)
        now = panel->refresher().details();
    if (key == "ctx_limits") {
        run_details_action(parent, t, [&] { ask_torrent_limits(parent, t, controls, info_hash); });
    } else if (key == "ctx_sequential") {
        run_details_action(parent, t, [&] {
            // Flips the state read from the engine at this moment, not the check mark, which dates
            // from when the menu was built.
            controls.set_sequential(info_hash, !controls.sequential(info_hash));
        });
    } else if (key == "ctx_recheck") {
        run_details_action(parent, t, [&] { controls.force_recheck(info_hash); });
    } else if (key == "ctx_move") {
        run_details_action(parent, t,
                           [&] { ask_move_target(parent, t, controls, info_hash, now); });
    } else if (key == "ctx_copy_magnet") {
        run_details_action(parent, t, [&] { copy_magnet(controls, info_hash); });
    } else if (key == "ctx_details") {
        if (panel)
            panel->set_switched_on(!panel->switched_on());
    } else {
        return false;
    }
    // Reached for each handled key, also after a cancelled dialog or a failure already shown by
    // run_details_action. Nothing is redrawn here; that is left to the panel's next refresh.
    if (panel)
        panel->refresher().invalidate();
    return true;
}

}  // namespace talvoro
