/*
 * Shows the catalog's plugin files as table rows and passes switch, install, remove and
 * open-folder requests on to PluginCatalog. The table is only a view: reload() refills it from
 * _catalog.files() and carries over nothing but the chosen file name. Actions identify their file
 * by the name in the File column, not by a row number, because rows move when the folder changes.
 * Questions and errors go through prompts. plugins_changed follows a switch or removal attempt,
 * even a failed one, but an install only when it succeeded.
 */
#include "ui/dialogs/plugin_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "client/plugin_catalog.h"
#include "core/paths.h"
#include "ui/dialogs/dialog_localization.h"

namespace talvoro {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

PluginDialog::PluginDialog(PluginCatalog& catalog, Translator tr, QWidget* parent)
    : QDialog(parent), _catalog(catalog), _t(tr) {
    setWindowTitle(qs(_t("plugin_dialog_title")));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowModality(Qt::WindowModal);
    resize(760, 380);

    auto* layout = new QVBoxLayout(this);
    _table = new QTableWidget(0, ColumnCount, this);
    // Same order as the Column enum: the position here decides which column a header stands over,
    // so a new column needs an entry in both places.
    const char* headers[ColumnCount] = {"plugin_header_on", "header_name", "plugin_header_file",
                                        "plugin_header_type", "plugin_header_state"};
    QStringList labels;
    for (const char* key : headers)
        labels << qs(_t(key));
    _table->setHorizontalHeaderLabels(labels);
    _table->verticalHeader()->setVisible(false);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    _table->horizontalHeader()->setSectionResizeMode(State, QHeaderView::Stretch);
    layout->addWidget(_table, 1);

    auto* row = new QHBoxLayout();
    _install_btn = new QPushButton(qs(_t("plugin_install")), this);
    connect(_install_btn, &QPushButton::clicked, this, &PluginDialog::install_from_file);
    row->addWidget(_install_btn);
    _remove_btn = new QPushButton(qs(_t("plugin_remove")), this);
    _remove_btn->setEnabled(false);
    connect(_remove_btn, &QPushButton::clicked, this, &PluginDialog::remove_chosen);
    // Remove follows the selection; reload() also sets the button itself, because refilling the
    // table need not change the selection and so may emit no signal.
    connect(_table, &QTableWidget::itemSelectionChanged, this,
            [this] { _remove_btn->setEnabled(!_chosen_file().isEmpty()); });
    row->addWidget(_remove_btn);
    _folder_btn = new QPushButton(qs(_t("plugin_open_folder")), this);
    connect(_folder_btn, &QPushButton::clicked, this, &PluginDialog::open_folder);
    row->addWidget(_folder_btn);
    row->addStretch(1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    _localize_dialog_buttons(buttons, &_t);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    row->addWidget(buttons);
    layout->addLayout(row);

    // The default hooks are set here, so a caller can replace them only after construction. A
    // cancelled file dialog gives an empty string, which install_from_file takes as "do nothing".
    prompts.open_file = [this](const QString& title, const QString& filter) {
        return QFileDialog::getOpenFileName(this, title, QDir::homePath(), filter);
    };
    // Built by hand so that its Yes and No buttons can be relabelled before it runs. Closing the
    // box any other way than by Yes counts as a refusal.
    prompts.confirm = [this](const QString& text) {
        QMessageBox box(QMessageBox::Question, windowTitle(), text,
                        QMessageBox::Yes | QMessageBox::No, this);
        _localize_message_box_buttons(&box, [this](std::string_view key) { return _t(key); });
        return box.exec() == QMessageBox::Yes;
    };
    prompts.error = [this](const QString& text) {
        QMessageBox::critical(this, qs(_t("dialog_error")), text);
    };
    connect(&_catalog, &PluginCatalog::folder_changed, this, &PluginDialog::reload);
    reload();
}

// Rereads the folder and refills each row from scratch. Cell widgets are replaced too, so a
// QCheckBox pointer obtained from switch_of() must not be kept across a call.
void PluginDialog::reload() {
    std::vector<PluginFile> files = _catalog.files();
    std::sort(files.begin(), files.end(), [](const PluginFile& a, const PluginFile& b) {
        return a.path.filename() < b.path.filename();
    });
    // Read before the rows change: afterwards the selected row number may belong to another file.
    const QString chosen = _chosen_file();
    _table->setRowCount(static_cast<int>(files.size()));
    for (int r = 0; r < static_cast<int>(files.size()); ++r) {
        const PluginFile& file = files[static_cast<size_t>(r)];
        const QString file_name = qs(utf8_of(file.path.filename()));
        auto* cell = new QWidget(_table);
        auto* cell_layout = new QHBoxLayout(cell);
        cell_layout->setContentsMargins(0, 0, 0, 0);
        cell_layout->setAlignment(Qt::AlignCenter);
        auto* on = new QCheckBox(cell);
        on->setObjectName("pluginSwitch");
        on->setProperty("pluginFile", file_name);
        // State is set before toggled is connected. The other way round, filling in a loaded
        // plugin would call _switch and queue another reload, which would do the same again.
        on->setChecked(file.state == PluginFileState::loaded);
        on->setEnabled(PluginCatalog::switchable(file));
        // The name is captured by value, since `file` refers into the local vector, which is gone
        // by the time the user clicks.
        connect(on, &QCheckBox::toggled, this,
                [this, file_name](bool checked) { _switch(file_name, checked); });
        cell_layout->addWidget(on);
        _table->setCellWidget(r, On, cell);
        _table->setItem(r, Name, new QTableWidgetItem(qs(file.name)));
        _table->setItem(r, File, new QTableWidgetItem(file_name));
        _table->setItem(r, Type, new QTableWidgetItem(qs(file.type)));
        // A file that can be switched, or that is disabled in the file itself, shows the catalog's
        // state text alone. For the others that text is the reason, wrapped in the "not loaded"
        // message.
        const bool works =
            PluginCatalog::switchable(file) || file.state == PluginFileState::disabled_in_file;
        const std::string state = _catalog.state_text(file);
        auto* state_item = new QTableWidgetItem(
            qs(works ? state : _t("plugin_state_not_loaded", {{"reason", state}})));
        state_item->setToolTip(state_item->text());
        _table->setItem(r, State, state_item);
    }
    // The file chosen before stays chosen while it is there; no other row takes its place.
    const QList<QTableWidgetItem*> same = _table->findItems(chosen, Qt::MatchExactly);
    // findItems searches all columns, so a plugin whose display name equals the chosen file name
    // would match as well; only a hit in the File column counts.
    auto row = std::find_if(same.begin(), same.end(),
                            [](const QTableWidgetItem* item) { return item->column() == File; });
    if (!chosen.isEmpty() && row != same.end()) {
        _table->selectRow((*row)->row());
    } else {
        _table->clearSelection();
        _table->setCurrentItem(nullptr);
    }
    _remove_btn->setEnabled(!_chosen_file().isEmpty());
}

// Runs from the toggled signal of a row's check box. set_enabled returns an error text, empty on
// success. The reload follows in both cases, so after a failure the box goes back to the state the
// catalog reports.
void PluginDialog::_switch(const QString& file_name, bool enabled) {
    const std::string error = _catalog.set_enabled(file_name.toStdString(), enabled);
    if (!error.empty() && prompts.error)
        prompts.error(qs(error));
    // Rebuilt after the toggle has finished: this call runs inside the box being replaced.
    QMetaObject::invokeMethod(this, &PluginDialog::reload, Qt::QueuedConnection);
    emit plugins_changed();
}

QCheckBox* PluginDialog::switch_of(const QString& file_name) const {
    for (QCheckBox* box : _table->findChildren<QCheckBox*>("pluginSwitch"))
        if (box->property("pluginFile").toString() == file_name)
            return box;
    return nullptr;
}

// Tries the install without replacing first, and repeats it with replacing allowed only after the
// user agrees. With a.ext already in the folder, the first call gives `exists`, the question names
// a.ext, and Yes leads to install(source, true). Saying No leaves everything as it was.
void PluginDialog::install_from_file() {
    const QString path =
        prompts.open_file(qs(_t("plugin_install")), qs(_t("plugin_install_filter")));
    if (path.isEmpty())
        return;
    const std::filesystem::path source = path_from_utf8(path.toStdString());
    PluginCatalog::InstallResult result = _catalog.install(source, false);
    if (result.outcome == PluginCatalog::InstallResult::exists) {
        if (!prompts.confirm(qs(_t("plugin_install_exists", {{"name", result.file_name}}))))
            return;
        result = _catalog.install(source, true);
    }
    // Only `installed` changes the list. A refusal and a failure have separate messages, each
    // carrying the catalog's reason. A second `exists` ends quietly, as the question has been
    // asked already.
    switch (result.outcome) {
        case PluginCatalog::InstallResult::installed:
            reload();
            emit plugins_changed();
            return;
        case PluginCatalog::InstallResult::refused:
            prompts.error(qs(_t("plugin_install_refused", {{"reason", result.reason}})));
            return;
        case PluginCatalog::InstallResult::failed:
            prompts.error(qs(_t("plugin_install_failed", {{"reason", result.reason}})));
            return;
        case PluginCatalog::InstallResult::exists:
            return;
    }
}

QString PluginDialog::_chosen_file() const {
    const QList<QTableWidgetItem*> chosen = _table->selectedItems();
    if (chosen.isEmpty())
        return {};
    // Selection works by whole rows, so whichever selected item comes first leads to the right
    // row; the name is then taken from its File column.
    const QTableWidgetItem* file = _table->item(chosen.first()->row(), File);
    return file ? file->text() : QString();
}

// File name and display name are copied before the question is asked. The list can reload while
// that box is open, and the answer must still apply to the file that was named in it.
void PluginDialog::remove_chosen() {
    const QString file_name = _chosen_file();
    if (file_name.isEmpty())
        return;
    // Safe to take the first item: a non-empty _chosen_file() means that something is selected.
    const int row = _table->selectedItems().first()->row();
    const QString shown = _table->item(row, Name)->text();
    // A file without a plugin name is shown to the user by its file name.
    const std::string name = (shown.isEmpty() ? file_name : shown).toStdString();
    if (!prompts.confirm(
            qs(_t("plugin_remove_question", {{"name", name}, {"file", file_name.toStdString()}}))))
        return;
    const std::string error = _catalog.remove(file_name.toStdString());
    if (!error.empty())
        prompts.error(qs(_t("plugin_remove_failed", {{"reason", error}})));
    // Also done after a failed removal, so the table shows what is really in the folder.
    reload();
    emit plugins_changed();
}

void PluginDialog::open_folder() {
    if (!_catalog.open_folder())
        prompts.error(qs(_t("plugin_folder_failed")));
}

}  // namespace talvoro
