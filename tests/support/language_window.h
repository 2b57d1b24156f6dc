#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/config.h"
#include "support/test_core.h"
#include "support/window_answers.h"
#include "ui/main_window.h"

namespace talvoro::testing {

// The real window in `language` over a scripted engine, without timers; its menus and
// dialogs run for real unless `answers` says otherwise.
struct LanguageWindow {
    explicit LanguageWindow(const std::string& language) : config(with_language(language)) {
        MainWindowOptions options;
        options.timers = false;
        options.outlets = std::make_unique<AnsweringOutlets>(answers);
        window = std::make_unique<MainWindow>(config, std::make_unique<TestCore>(), std::string(),
                                              std::move(options));
    }

    static Json with_language(const std::string& language) {
        Json tree = default_config();
        tree["ui"]["language"] = language;
        return tree;
    }

    Config config;
    Answers answers;
    std::unique_ptr<MainWindow> window;
};

}  // namespace talvoro::testing
