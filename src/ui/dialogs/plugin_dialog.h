#pragma once

#include <QDialog>
#include <QString>
#include <functional>

#include "i18n/i18n.h"

class QCheckBox;
class QPushButton;
class QTableWidget;

namespace talvoro {

class PluginCatalog;

// The plugin folder's files with their type and state, a switch per plugin, installing a
// checked file, removing the chosen one and opening the folder. The list follows the
// folder while the dialog is open.
class PluginDialog : public QDialog {
    Q_OBJECT
public:
    enum Column { On, Name, File, Type, State, ColumnCount };

    // Hooks so that tests can answer them; defaults are the toolkit's boxes.
    struct Prompts {
        std::function<QString(const QString& title, const QString& filter)> open_file;
        std::function<bool(const QString& text)> confirm;  // Yes / No
        std::function<void(const QString& text)> error;
    };

    PluginDialog(PluginCatalog& catalog, Translator tr, QWidget* parent = nullptr);

    void reload();
    void install_from_file();
    // Asks first; deletes the chosen row's file from the plugin folder.
    void remove_chosen();
    void open_folder();

    Prompts prompts;
    QTableWidget* table() const { return _table; }
    QPushButton* install_button() const { return _install_btn; }
    QPushButton* remove_button() const { return _remove_btn; }
    QPushButton* folder_button() const { return _folder_btn; }
    // The switch in the row of a file, or null.
    QCheckBox* switch_of(const QString& file_name) const;

signals:
    void plugins_changed();

private:
    void _switch(const QString& file_name, bool enabled);
    // The file name of the chosen row; empty when none is chosen.
    QString _chosen_file() const;

    PluginCatalog& _catalog;
    Translator _t;
    QTableWidget* _table;
    QPushButton* _install_btn;
    QPushButton* _remove_btn;
    QPushButton* _folder_btn;
};

}  // namespace talvoro
