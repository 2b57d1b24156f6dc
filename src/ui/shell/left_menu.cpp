/*
 * Shows a side menu with a fixed toggle button above a scrollable column of buttons, all built
 * from the one table in entries(). The panel switches between a narrow icon strip and a wide form
 * with labels, usually by animating its width, and the toggle stores the choice in the config.
 * When the scroll area changes height, the gaps and buttons are shrunk or grown to fit. A click
 * marks its button, runs the action registered for its key and then emits triggered.
 */
#include "ui/shell/left_menu.h"

#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QSpacerItem>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <exception>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/log.h"
#include "ui/shell/icons.h"
#include "ui/shell/theme.h"

namespace talvoro {

namespace {

// The icon scaled to size.height() square at the left of a transparent image of `size`.
QIcon with_room_on_right(const QIcon& icon, QSize size) {
    // The width beyond the height stays transparent and serves as a gap between the icon and the
    // label beside it.
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const int side = size.height();
    painter.drawPixmap(QRect(0, 0, side, side), icon.pixmap(22, 22));
    painter.end();
    return QIcon(QPixmap::fromImage(image));
}

constexpr int kButtonHeight = 46;
constexpr int kMiddleButtonHeight = 40;
constexpr int kMinButtonHeight = 38;
constexpr int kSpacing = 8;
constexpr int kMinSpacing = 2;
// The top and bottom margins of the button column; they must agree with setContentsMargins in the
// constructor, or height_for miscalculates.
constexpr int kContentMargins = 4 + 4;
constexpr int kSeparatorLine = 1;

}  // namespace

// Gives the height the column needs for a given fit. With 14 buttons and 2 separators, spacing 8
// and button height 46 give 644 + 2 + 8 + 120 + 16 = 790 pixels. The tightest fit, 2 and 38, needs
// 576. The stretch entry counts for nothing, as it can shrink to zero.
int LeftMenu::height_for(EntryFit fit) {
    int buttons = 0, separators = 0;
    for (const Entry& entry : entries()) {
        buttons += entry.kind == Entry::Button;
        separators += entry.kind == Entry::Separator;
    }
    // Layout spacing stands between the visible entries (buttons and separator lines); each
    // separator adds half a gap of space above and below its line.
    const int gaps = buttons + separators - 1;
    // The halving drops the remainder, so spacing 7 gives 3 above and 3 below a line. _fit_entries
    // sizes the spacers with the same division, and the two must stay alike.
    return buttons * fit.button_height + separators * kSeparatorLine + kContentMargins +
           gaps * fit.spacing + 2 * separators * (fit.spacing / 2);
}

// Returns the roomiest fit that these steps reach within the height. For 700 pixels, spacing first
// drops from 8 to 4 (722 pixels), then the buttons drop from 46 to 44 (694 pixels), and there it
// stops. Below 576 pixels the smallest fit is returned although it is too tall, and the scroll
// area takes over.
LeftMenu::EntryFit LeftMenu::fit_for_height(int height) {
    // Gaps and buttons give way in turns, so neither alone ends up squeezed.
    EntryFit fit{kSpacing, kButtonHeight};
    const EntryFit stages[] = {{kSpacing / 2, kButtonHeight},
                               {kSpacing / 2, kMiddleButtonHeight},
                               {kMinSpacing, kMiddleButtonHeight},
                               {kMinSpacing, kMinButtonHeight}};
    // Each stage is a lower limit, not a target: once the height fits, the remaining loops do
    // nothing. The stages must therefore run from roomy to tight.
    for (const EntryFit& stage : stages) {
        while (fit.spacing > stage.spacing && height_for(fit) > height)
            --fit.spacing;
        while (fit.button_height > stage.button_height && height_for(fit) > height)
            --fit.button_height;
    }
    return fit;
}

// The order here is the order on screen. A button's key serves as its translation key, its icon
// key and the name for set_action. Separators and the stretch have null keys, so code walking the
// list must sort them out by kind first.
const std::vector<LeftMenu::Entry>& LeftMenu::entries() {
    static const std::vector<Entry> list = {
        {Entry::Button, "menu_add", "\U0001F4E5"},
        {Entry::Button, "menu_magnet", "\U0001F9F2"},
        {Entry::Button, "menu_create", "\u2728"},
        {Entry::Separator, nullptr, nullptr},
        {Entry::Button, "menu_resume", "\u25B6\uFE0F"},
        {Entry::Button, "menu_pause", "\u23F8\uFE0F"},
        {Entry::Button, "menu_stop", "\u23F9\uFE0F"},
        {Entry::Button, "menu_remove", "\U0001F5D1\uFE0F"},
        {Entry::Separator, nullptr, nullptr},
        {Entry::Button, "menu_files", "\U0001F4C4"},
        {Entry::Button, "menu_folder", "\U0001F4C2"},
        {Entry::Stretch, nullptr, nullptr},
        {Entry::Button, "menu_search", "\U0001F50D"},
        {Entry::Button, "tab_search", "\U0001F6E1\uFE0F"},
        {Entry::Button, "tab_notifications", "\U0001F514"},
        {Entry::Button, "menu_theme", "\U0001F3A8"},
        {Entry::Button, "menu_settings", "\u2699\uFE0F"},
    };
    return list;
}

// The compact state comes from the config and is applied at the very end, once all buttons exist.
LeftMenu::LeftMenu(Config& config, Translator tr, QWidget* parent)
    : QWidget(parent),
      _config(config),
      _t(tr),
      _menu_compact(config.get_bool({"ui", "menu_compact"}, false)) {
    setObjectName("leftMenu");
    // A plain QWidget paints a style-sheet background only with this attribute.
    setAttribute(Qt::WA_StyledBackground, true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 0, 0, 0);
    _menu_toggle = new QToolButton(this);
    _menu_toggle->setFixedSize(44, 44);
    _menu_toggle->setIconSize(QSize(26, 26));
    _menu_toggle->setProperty("menuToggle", true);
    connect(_menu_toggle, &QToolButton::clicked, this, [this] { _toggle_menu(); });
    header->addWidget(_menu_toggle);
    header->addStretch(1);
    layout->addLayout(header);

    _menu_scroll = new QScrollArea(this);
    _menu_scroll->setObjectName("menuScroll");
    _menu_scroll->setFrameShape(QFrame::NoFrame);
    _menu_scroll->setWidgetResizable(true);
    _menu_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget();
    content->setObjectName("menuContent");
    auto* buttons = new QVBoxLayout(content);
    buttons->setContentsMargins(4, 4, 4, 4);
    buttons->setSpacing(kSpacing);
    _entries_layout = buttons;

    for (const Entry& entry : entries()) {
        // The stretch takes up spare height, which pushes the entries after it to the bottom of
        // the panel.
        if (entry.kind == Entry::Stretch) {
            buttons->addStretch(1);
            continue;
        }
        if (entry.kind == Entry::Separator) {
            // The layout owns the spacers; the list only keeps pointers so that _fit_entries can
            // resize them later.
            auto add_space = [&] {
                auto* space =
                    new QSpacerItem(0, kSpacing / 2, QSizePolicy::Minimum, QSizePolicy::Fixed);
                buttons->addSpacerItem(space);
                _separator_spaces.append(space);
            };
            add_space();
            auto* line = new QLabel(content);
            line->setObjectName("menuSeparator");
            line->setFixedHeight(kSeparatorLine);
            buttons->addWidget(line);
            add_space();
            continue;
        }
        const QString key = QString::fromUtf8(entry.key);
        // Must come before _menu_icon below, which looks the emoji up in this map.
        _menu_icon_set.insert(key, QString::fromUtf8(entry.emoji));
        auto* btn = new QToolButton(content);
        btn->setCheckable(true);
        btn->setProperty("menuButton", true);
        btn->setProperty("menuKey", key);
        const QIcon icon = _menu_icon(key);
        // Both variants are made once, so changing modes only swaps icons and paints nothing anew.
        _compact_icons.insert(key, icon);
        _expanded_icons.insert(key, with_room_on_right(icon, expanded_icon_size()));
        btn->setFixedHeight(kButtonHeight);
        // The panel's width decides, not the text: the strip must fit in 78 pixels.
        btn->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        btn->setAutoRaise(false);
        connect(btn, &QToolButton::clicked, this, [this, btn] { _on_menu_button_clicked(btn); });
        buttons->addWidget(btn);
        _menu_buttons.append(btn);
    }
    _menu_scroll->setWidget(content);
    layout->addWidget(_menu_scroll, 1);
    // The scroll area is watched rather than the whole panel, because the toggle row above it does
    // not belong to the height that the entries share.
    _menu_scroll->installEventFilter(this);

    // Besides setting the width at once, this gives the buttons their first icons, labels and
    // tooltips.
    _set_menu_compact(_menu_compact, false);
}

// The event is only observed: the result of the base class is returned, so the scroll area still
// handles its own resize.
bool LeftMenu::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _menu_scroll && event->type() == QEvent::Resize)
        _fit_entries(_menu_scroll->height());
    return QWidget::eventFilter(watched, event);
}

void LeftMenu::_fit_entries(int height) {
    const EntryFit fit = fit_for_height(height);
    // Many resizes end in the same fit, and leaving here spares a new layout for each of them.
    if (fit == _entry_fit)
        return;
    _entry_fit = fit;
    _entries_layout->setSpacing(fit.spacing);
    for (QSpacerItem* space : _separator_spaces)
        space->changeSize(0, fit.spacing / 2, QSizePolicy::Minimum, QSizePolicy::Fixed);
    for (QToolButton* btn : _menu_buttons)
        btn->setFixedHeight(fit.button_height);
    // changeSize on a spacer does not tell the layout, so without this the old spacer heights
    // could stay in use.
    _entries_layout->invalidate();
}

// A second action for the same key replaces the first. The key is not checked against the entries.
void LeftMenu::set_action(const QString& key, std::function<void()> action) {
    _actions.insert(key, std::move(action));
}

// Returns null for a key that has no button.
QToolButton* LeftMenu::button(const QString& key) const {
    for (QToolButton* btn : _menu_buttons)
        if (btn->property("menuKey").toString() == key)
            return btn;
    return nullptr;
}

// The buttons act like a radio group: the clicked one ends up as the only one checked.
void LeftMenu::_on_menu_button_clicked(QToolButton* btn) {
    for (QToolButton* other : _menu_buttons)
        if (other != btn)
            other->setChecked(false);
    // A click on a checkable button toggles it, so a second click would clear the mark; this sets
    // it again. setChecked does not emit clicked, so the handler isn't entered again.
    btn->setChecked(true);
    const QString key = btn->property("menuKey").toString();
    auto it = _actions.find(key);
    if (it != _actions.end() && *it) {
        // Exceptions must not pass through Qt's event handling, so they are logged here. The
        // signal below is emitted even if the action failed or none is registered.
        try {
            (*it)();
        } catch (const std::exception&) {
            log_caught("LeftMenu::_on_menu_button_clicked");
        } catch (...) {
            log_caught("LeftMenu::_on_menu_button_clicked");
        }
    }
    emit triggered(key);
}

void LeftMenu::_toggle_menu() {
    const bool compact = !_menu_compact;
    _set_menu_compact(compact, true);
    // The lock is taken after the panel has been switched and is held for both the change and the
    // save.
    std::lock_guard guard(config_mutex());
    _config.set({"ui", "menu_compact"}, compact);
    save_config(_config);
}

void LeftMenu::_set_menu_compact(bool compact, bool animate) {
    _menu_compact = compact;
    const int target = compact ? COMPACT_WIDTH : EXPANDED_WIDTH;
    // Labels go away before the panel narrows and come back only after it has widened; otherwise
    // the text would be cut off while the width changes.
    if (compact)
        _apply_menu_button_style(true);
    setProperty("compact", compact);
    // Style-sheet rules that depend on a property are not evaluated again when it changes, so the
    // panel and its buttons are repolished after setProperty.
    repolish(this);
    for (QToolButton* btn : _menu_buttons)
        repolish(btn);
    if (animate) {
        _animate_menu_width(target, [this, compact] {
            // The captured value is the state when the animation began, the member is the state
            // now. Labels return only if the panel is still meant to be expanded.
            if (!compact && !_menu_compact)
                _apply_menu_button_style(false);
        });
    } else {
        // A running animation would go on overwriting the width set below.
        if (_menu_anim)
            _menu_anim->stop();
        setMinimumWidth(target);
        setMaximumWidth(target);
    }
    _update_menu_toggle_icon();
    if (!compact && !animate)
        _apply_menu_button_style(false);
}

void LeftMenu::_animate_menu_width(int target_width, std::function<void()> on_finished) {
    if (_menu_anim)
        _menu_anim->stop();  // deletes it: started with DeleteWhenStopped
    // Starting from the actual width lets a toggle in mid-animation turn round smoothly instead of
    // jumping.
    const int current = width();
    // With no distance to cover, the limits are fixed and the callback runs before this method
    // returns.
    if (current == target_width) {
        setMinimumWidth(target_width);
        setMaximumWidth(target_width);
        if (on_finished)
            on_finished();
        return;
    }
    auto* group = new QParallelAnimationGroup(this);
    // Both limits follow the same curve, which pins the width at each step; if only one moved, the
    // other would hold the panel at its old size.
    for (const char* property : {"minimumWidth", "maximumWidth"}) {
        auto* anim = new QPropertyAnimation(this, property, group);
        anim->setDuration(ANIMATION_MS);
        anim->setStartValue(current);
        anim->setEndValue(target_width);
        anim->setEasingCurve(QEasingCurve::InOutCubic);
        group->addAnimation(anim);
    }
    connect(group, &QAbstractAnimation::finished, this, [on_finished = std::move(on_finished)] {
        if (on_finished)
            on_finished();
    });
    _menu_anim = group;
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

// In the strip the name moves to the tooltip, as there is no room for it; in the wide form the
// label shows it and the tooltip is cleared.
void LeftMenu::_apply_menu_button_style(bool compact) {
    for (QToolButton* btn : _menu_buttons) {
        const QString key = btn->property("menuKey").toString();
        const QString text = QString::fromStdString(_t(key.toStdString()));
        if (compact) {
            btn->setToolButtonStyle(Qt::ToolButtonIconOnly);
            btn->setText(QString());
            btn->setToolTip(text);
            btn->setIcon(_compact_icons.value(key));
            btn->setIconSize(QSize(22, 22));
        } else {
            btn->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            btn->setText(text);
            btn->setToolTip(QString());
            btn->setIcon(_expanded_icons.value(key));
            btn->setIconSize(expanded_icon_size());
        }
    }
}

// The arrow and its tooltip tell what a click will do, not the present state, so _menu_compact
// must be set before this runs.
void LeftMenu::_update_menu_toggle_icon() {
    QStyle* s = style();
    if (_menu_compact) {
        _menu_toggle->setIcon(s->standardIcon(QStyle::SP_ArrowRight));
        _menu_toggle->setToolTip(QString::fromStdString(_t("menu_expand")));
    } else {
        _menu_toggle->setIcon(s->standardIcon(QStyle::SP_ArrowLeft));
        _menu_toggle->setToolTip(QString::fromStdString(_t("menu_collapse")));
    }
}

// A key without an entry in the map gives a blank icon.
QIcon LeftMenu::_menu_icon(const QString& key) const {
    return _emoji_icon(_menu_icon_set.value(key), 22);
}

// Renews only the texts, placing them by the same rule as _apply_menu_button_style; icons and
// sizes do not depend on the language.
void LeftMenu::apply_language() {
    for (QToolButton* btn : _menu_buttons) {
        const QString key = btn->property("menuKey").toString();
        if (key.isEmpty())
            continue;
        const QString text = QString::fromStdString(_t(key.toStdString()));
        if (_menu_compact) {
            btn->setText(QString());
            btn->setToolTip(text);
        } else {
            btn->setText(text);
            btn->setToolTip(QString());
        }
    }
    _update_menu_toggle_icon();
}

}  // namespace talvoro
