#pragma once

#include <QStringList>
#include <functional>
#include <string>
#include <vector>

#include "ui/window_outlets.h"

class QAction;
class QDialog;
class QMenu;

namespace talvoro::testing {

// Answers for the user in place of the desktop: records messages, counts questions and
// update checks, and runs menus and dialogs through the test's own handlers.
struct Answers {
    QStringList messages;
    int association_prompts = 0;
    std::vector<bool> update_checks;
    std::function<QAction*(QMenu&)> menu;
    std::function<bool(QDialog&)> dialog;
    bool tray = true;  // the desktop has a notification area
};

struct AnsweringOutlets : talvoro::WindowOutlets {
    explicit AnsweringOutlets(Answers& answers) : answers(answers) {}
    void notify(talvoro::Notifications&, const std::string& title,
                const std::string& message) override {
        answers.messages << QString::fromStdString(title + ": " + message);
    }
    void ask_file_association(QWidget*, talvoro::Config&) override {
        ++answers.association_prompts;
    }
    void check_updates(talvoro::UpdateController&, bool force) override {
        answers.update_checks.push_back(force);
    }
    // Without an answer, the real menu or dialog runs.
    QAction* run_menu(QMenu& menu) override {
        return answers.menu ? answers.menu(menu) : WindowOutlets::run_menu(menu);
    }
    bool run_dialog(QDialog& dialog) override {
        return answers.dialog ? answers.dialog(dialog) : WindowOutlets::run_dialog(dialog);
    }
    bool tray_available() override { return answers.tray; }
    Answers& answers;
};

}  // namespace talvoro::testing
