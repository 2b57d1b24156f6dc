#pragma once

#include <QHash>
#include <QIcon>
#include <QList>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "i18n/i18n.h"

class QScrollArea;
class QSpacerItem;
class QToolButton;
class QVBoxLayout;

namespace talvoro {

class Config;

// The command panel on the window's left edge: emoji buttons, collapsible to a strip of
// icons (ui.menu_compact) with a 240 ms width animation.
class LeftMenu : public QWidget {
    Q_OBJECT
public:
    static constexpr int EXPANDED_WIDTH = 170;
    static constexpr int COMPACT_WIDTH = 78;
    static constexpr int ANIMATION_MS = 240;

    // One row of the panel: a command button, a separator or the stretch that pushes the
    // following buttons to the bottom.
    struct Entry {
        enum Kind { Button, Separator, Stretch } kind;
        const char* key;
        const char* emoji;  // UTF-8
    };
    static const std::vector<Entry>& entries();

    LeftMenu(Config& config, Translator tr, QWidget* parent = nullptr);

    // The command run when the button of `key` is clicked; a failure in it is ignored.
    void set_action(const QString& key, std::function<void()> action);

    const QList<QToolButton*>& menu_buttons() const { return _menu_buttons; }
    QToolButton* button(const QString& key) const;
    QToolButton* menu_toggle() const { return _menu_toggle; }
    QScrollArea* menu_scroll() const { return _menu_scroll; }
    bool is_compact() const { return _menu_compact; }
    // The running width animation, or null.
    QParallelAnimationGroup* running_animation() const { return _menu_anim; }

    void _toggle_menu();
    void _set_menu_compact(bool compact, bool animate);
    void _apply_menu_button_style(bool compact);
    void _update_menu_toggle_icon();
    QIcon _menu_icon(const QString& key) const;
    // Expanded mode: the emoji at 20 pixels with transparent room on its right, so that the
    // text keeps 8 pixels from the icon (the style itself leaves only 4).
    static constexpr int ICON_TEXT_GAP = 8;
    static QSize expanded_icon_size() { return QSize(20 + ICON_TEXT_GAP - 4, 20); }

    // Re-labels the buttons from their menuKey and refreshes the collapse button.
    void apply_language();

    // The gaps between entries and the buttons' height for a scroll area of `height`
    // pixels: the designed 8-pixel gaps and 46-pixel buttons when they fit, else the gaps
    // shrink to 2 pixels and then the buttons to 38, before a scroll bar is needed.
    struct EntryFit {
        int spacing;
        int button_height;
        bool operator==(const EntryFit&) const = default;
    };
    static EntryFit fit_for_height(int height);
    // The height the entries take with `fit`.
    static int height_for(EntryFit fit);
    EntryFit entry_fit() const { return _entry_fit; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    // After a command button's action ran.
    void triggered(const QString& key);

private:
    void _on_menu_button_clicked(QToolButton* btn);
    void _animate_menu_width(int target_width, std::function<void()> on_finished);
    void _fit_entries(int height);

    Config& _config;
    Translator _t;
    bool _menu_compact;
    QToolButton* _menu_toggle = nullptr;
    QScrollArea* _menu_scroll = nullptr;
    QVBoxLayout* _entries_layout = nullptr;
    QList<QSpacerItem*> _separator_spaces;  // above and below each separator line
    EntryFit _entry_fit{8, 46};
    QList<QToolButton*> _menu_buttons;
    QHash<QString, QString> _menu_icon_set;
    QHash<QString, QIcon> _compact_icons;
    QHash<QString, QIcon> _expanded_icons;
    QHash<QString, std::function<void()>> _actions;
    QPointer<QParallelAnimationGroup> _menu_anim;
};

}  // namespace talvoro
