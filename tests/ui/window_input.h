#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QHeaderView>
#include <QMenu>
#include <QPointer>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/session_keeper.h"
#include "core/config.h"
#include "support/test_core.h"
#include "support/test_home.h"
#include "support/window_answers.h"
#include "support/window_driver.h"
#include "ui/main_window.h"
#include "ui/shell/left_menu.h"
#include "ui/table/active_table_view.h"
#include "ui/table/torrent_table.h"

namespace talvoro::testing {

// Keys and text as the keyboard sends them: to the focused widget, through the shortcuts.
inline void press_key(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(static_cast<QWidget*>(nullptr), key, modifiers);
}
inline void type_text(const QString& text) {
    QTest::keyClicks(static_cast<QWidget*>(nullptr), text);
}

// Answers, in order, the widgets a modal run (dialogs, menus) opens: each step waits
// until `find` returns a visible widget other than the one answered last, and clicks and
// types in it as a person would.
class WhenOpen {
public:
    using Find = std::function<QWidget*()>;
    using Answer = std::function<void(QWidget&)>;
    struct Step {
        Find find;
        Answer answer;
    };
    WhenOpen(Find find, Answer answer) : WhenOpen({{std::move(find), std::move(answer)}}) {}
    explicit WhenOpen(std::vector<Step> steps) : _steps(std::move(steps)) {
        QObject::connect(&_timer, &QTimer::timeout, [this] { _poll(); });
        _timer.start(10);
    }
    bool done() const { return _next == _steps.size(); }

private:
    void _poll() {
        if (done())
            return;
        QWidget* widget = _steps[_next].find();
        // Clicks land only once the window system shows the widget where it stands.
        if (!widget || !widget->isVisible() || widget == _last || !widget->windowHandle() ||
            !widget->windowHandle()->isExposed())
            return;
        _last = widget;
        _steps[_next++].answer(*widget);
        if (done())
            _timer.stop();
    }
    std::vector<Step> _steps;
    size_t _next = 0;
    QPointer<QWidget> _last;
    QTimer _timer;
};

template <typename T>
WhenOpen::Find modal_of_type() {
    return [] { return qobject_cast<T*>(QApplication::activeModalWidget()); };
}

inline WhenOpen::Find open_menu() {
    return [] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); };
}

// Clicks the entry of an open menu whose data (or, without data, text) is `key`, after
// the release of the right button that opened the menu.
inline bool click_menu_entry(QMenu& menu, const QString& key) {
    QTest::mouseRelease(menu.windowHandle(), Qt::RightButton, {}, QPoint(1, 1));
    for (QAction* action : menu.actions()) {
        if (action->data().toString() != key && action->text() != key)
            continue;
        window_click(&menu, menu.actionGeometry(action).center());
        return true;
    }
    menu.close();
    return false;
}

// The desktop answers of window_answers.h, and the window's update controller for the
// offers a finished check makes.
struct InputOutlets : AnsweringOutlets {
    InputOutlets(Answers& answers, UpdateController*& updates)
        : AnsweringOutlets(answers), updates(updates) {}
    void check_updates(UpdateController& controller, bool force) override {
        AnsweringOutlets::check_updates(controller, force);
        updates = &controller;
    }
    UpdateController*& updates;
};

// The real window over a scripted engine, shown, with rows added as the user left them
// and the start-up restore finished. Passes run by hand.
struct InputWindow {
    Config config;
    TestCore* core = nullptr;
    Answers answers;
    UpdateController* updates = nullptr;
    std::unique_ptr<MainWindow> window;
    double now = 0.0;

    explicit InputWindow(const std::vector<std::string>& names = {},
                         Json overrides = Json::object()) {
        Json tree = default_config();
        tree["ui"]["language"] = "en";
        tree["save_path"] =
            (std::filesystem::path(test_home().toStdString()) / "Downloads").string();
        _deep_merge(tree, overrides);
        config.replace(tree);
        auto engine = std::make_unique<TestCore>();
        core = engine.get();
        MainWindowOptions options;
        options.timers = false;
        options.outlets = std::make_unique<InputOutlets>(answers, updates);
        window = std::make_unique<MainWindow>(config, std::move(engine), std::string(),
                                              std::move(options));
        now = window->client().now();
        window->client().set_clock([this] { return now; });
        bool restored = false;
        QObject::connect(window.get(), &MainWindow::restore_finished,
                         [&restored] { restored = true; });
        for (const std::string& name : names) {
            core->statuses.push_back(make_status(name));
            window->client().session()._remember_torrent(hash_for(name), {},
                                                         "magnet:?xt=urn:btih:" + hash_for(name));
        }
        pass();
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get()))
            qWarning("window not exposed");
        if (!QTest::qWaitFor([&restored] { return restored; }))
            qWarning("restore did not finish");
        QObject::disconnect(window.get(), &MainWindow::restore_finished, nullptr, nullptr);
        core->clear_calls();
    }

    void pass(double step = 1.0) {
        now += step;
        window->refresh();
    }
    ActiveTableView& table() { return *window->findChild<ActiveTableView*>("active_table"); }
    LeftMenu& menu() { return *window->findChild<LeftMenu*>(); }
    QTabWidget& pages() { return *window->findChild<QTabWidget*>("pages"); }
    QWidget* page() { return pages().currentWidget(); }
    bool on_active_page() { return pages().currentIndex() == 0; }

    void click_menu(const char* key) { window_click(menu().button(key)); }

    // Sorts by Name, Z to A, with clicks on its header as the user does before choosing
    // rows: an order that neither the engine's list nor the default ranking gives.
    void sort_by_name() {
        QHeaderView* header = table().horizontalHeader();
        const int column = TorrentTableModel::Name;
        const QPoint point(
            header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
            header->height() / 2);
        for (int clicks = 0; clicks < 3; ++clicks) {
            if (header->isSortIndicatorShown() && header->sortIndicatorSection() == column &&
                header->sortIndicatorOrder() == Qt::DescendingOrder)
                return;
            window_click(header->viewport(), point);
        }
    }
    int shown_row(const std::string& name) {
        TorrentTableModel& model = table().table_model();
        for (int row = 0; row < model.rowCount(); ++row)
            if (model.data(model.index(row, 0), TorrentTableModel::InfoHashRole).toString() ==
                QString::fromStdString(hash_for(name)))
                return row;
        return -1;
    }
    QPoint row_centre(const std::string& name) {
        return table().visualRect(table().table_model().index(shown_row(name), 0)).center();
    }
    void click_row(const std::string& name) { window_click(table().viewport(), row_centre(name)); }
    // The menu opens on the press, as on the desktop; click_menu_entry releases the button.
    void right_click_row(const std::string& name) {
        QWidget* top = window.get();
        QTest::mousePress(top->windowHandle(), Qt::RightButton, {},
                          table().viewport()->mapTo(top, row_centre(name)));
    }
};

}  // namespace talvoro::testing
