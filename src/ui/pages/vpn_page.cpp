/*
 * Shows a promotional page as generated HTML in a text browser and handles clicks on its links.
 * _vpn_html builds the document from translated texts and a colour set, and is run again whenever
 * the theme or language changes, since both are baked into the markup. Clicks arrive in
 * _on_vpn_anchor, which treats app: links as commands and passes other addresses to open_url. The
 * download command resolves a source from the settings, a built-in address or the temporary
 * folder, and hands it to the matching window action; where no usable torrent comes out of that,
 * the site is opened instead.
 */
#include "ui/pages/vpn_page.h"

#include <QHBoxLayout>
#include <QStyle>
#include <QTextBrowser>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/config.h"
#include "core/paths.h"
#include "i18n/i18n.h"
#include "platform/platform.h"

namespace talvoro {

namespace fs = std::filesystem;

namespace {

// Colours of one theme as CSS text, pasted unchanged into the style block. The two sets below are
// filled by position, so a new field needs a value at the same place in both.
struct VpnColours {
    const char* text;
    const char* muted;
    const char* card;
    const char* border;
    const char* accent;
    const char* soft_accent;
    const char* glow;
    const char* secondary_text;  // the second call to action, on soft_accent
};

// The sets are static, so the returned reference stays valid. Any name other than "light" gets the
// dark colours.
const VpnColours& colours_for(const std::string& theme) {
    static const VpnColours light{"#0F172A",
                                  "#5B6B80",
                                  "#F3F6FB",
                                  "#E1E7F2",
                                  "#6D4CFF",
                                  "#EEE9FF",
                                  "rgba(109, 76, 255, 0.20)",
                                  "#4B2FA8"};
    static const VpnColours dark{"#EDE7FF",
                                 "#B0A8CB",
                                 "#151524",
                                 "#27263A",
                                 "#8B5CF6",
                                 "#2A1E45",
                                 "rgba(139, 92, 246, 0.25)",
                                 "#EDE7FF"};
    return theme == "light" ? light : dark;
}

// Builds the sheet by string concatenation. Pieces followed by a colour start with std::string,
// because adding two plain character pointers would not compile.
std::string style_block(const VpnColours& c) {
    std::string css = "<style>";
    css += std::string("body { font-family: 'Segoe UI', Manrope, sans-serif; color: ") + c.text +
           "; margin: 0; padding: 0; background: transparent; }";
    css += ".page { padding: 22px 24px 40px 24px; max-width: 1020px; margin: 0 auto; }";
    css += std::string(
               ".hero { text-align: center; padding: 46px 20px 26px 20px; background: "
               "radial-gradient(circle at top, ") +
           c.glow + ", transparent 60%); }";
    css += std::string(
               ".hero-title { font-size: 40px; font-weight: 800; line-height: 1.15; }"
               ".hero-title .accent { color: ") +
           c.accent + "; }";
    css += std::string(".hero-sub { color: ") + c.muted +
           "; font-size: 14px; line-height: 1.7; max-width: 680px; margin: 16px auto 0 auto; }";
    // The browser's rich text knows no inline blocks: each call to action is a table cell
    // with its own background, and a spacer cell keeps the two apart.
    css += ".hero-actions { margin-top: 24px; }";
    css += ".btn { padding: 12px 22px; font-weight: 700; }";
    css += ".btn a { text-decoration: none; font-weight: 700; }";
    css += std::string(".btn-primary { background-color: ") + c.accent + "; }";
    css += ".btn-primary a { color: #FFFFFF; }";
    css += std::string(".btn-secondary { background-color: ") + c.soft_accent + "; }";
    css += std::string(".btn-secondary a { color: ") + c.secondary_text + "; }";
    css += ".section { margin-top: 28px; }";
    css +=
        ".section-title { text-align: center; font-size: 18px; font-weight: 800; margin: 8px 0 6px "
        "0; }";
    css += std::string(".section-sub { text-align: center; color: ") + c.muted +
           "; font-size: 12px; margin-bottom: 16px; line-height: 1.6; }";
    // In rich text a block's background covers only its own lines, and a sized block with a
    // background (a badge) floods the whole cell: the card is the cell itself, in one
    // colour, and the cell spacing keeps the cards apart.
    css += ".grid { width: 100%; }";
    css += ".grid-cell { width: 33%; vertical-align: top; }";
    // Applied to the same table cell as grid-cell: that class gives the width and alignment, this
    // one the colours and padding.
    css += std::string(".card { background-color: ") + c.card + "; border: 1px solid " + c.border +
           "; padding: 16px; }";
    css += ".card-title { font-size: 13px; font-weight: 700; margin-top: 8px; }";
    css += std::string(".card-text { font-size: 12px; color: ") + c.muted +
           "; margin-top: 6px; line-height: 1.5; }";
    css += std::string(".icon-dot { color: ") + c.accent +
           "; font-weight: 800; text-align: center; font-size: 12px; }";
    return css + "</style>";
}

}  // namespace

// Assembles the whole page: the hero with its two calls to action, then the feature grid. The
// translator is built from the config on each call, so a rebuild picks up the current language.
std::string _vpn_html(const Config& config, const std::string& theme) {
    const Translator tr(config);
    // Each name is the middle of two translation keys: "speed" leads to vpn_feature_speed_title
    // and vpn_feature_speed_desc. A new entry needs both texts; the count and the rows adapt by
    // themselves.
    static const char* features[] = {"speed",   "security",  "privacy",
                                     "servers", "unlimited", "support"};
    std::string html =
        "<html><head>" + style_block(colours_for(theme)) + "</head><body><div class=\"page\">";
    html += "<div class=\"hero\"><div class=\"hero-title\">" + tr("vpn_title") + "</div>";
    html += "<div class=\"hero-sub\">" + tr("vpn_desc") + "</div>";
    // The first link uses the app scheme and is answered inside the page by _on_vpn_anchor; the
    // second is an ordinary address that leaves the program.
    html +=
        "<table class=\"hero-actions\" align=\"center\" cellspacing=\"0\" cellpadding=\"0\"><tr>"
        "<td class=\"btn btn-primary\"><a href=\"app://download\">" +
        tr("vpn_cta") +
        "</a></td><td width=\"16\"></td><td class=\"btn btn-secondary\"><a href=\"" + VPN_SITE_URL +
        "\">" + tr("vpn_cta_site") + "</a></td></tr></table></div>";
    html += "<div class=\"section\"><div class=\"section-title\">" + tr("vpn_features_title") +
            "</div>";
    html += "<div class=\"section-sub\">" + tr("vpn_features_sub") + "</div>";
    html += "<table class=\"grid\" cellspacing=\"16\" cellpadding=\"0\">";
    constexpr int kPerRow = 3;
    constexpr int kCount = sizeof features / sizeof *features;
    for (int i = 0; i < kCount; ++i) {
        if (i % kPerRow == 0)
            html += "<tr>";
        const std::string key = std::string("vpn_feature_") + features[i];
        // Two digits and a terminator: i = 0 gives "01" and i = 9 gives "10". The format holds up
        // to 99 features.
        char number[3] = {char('0' + (i + 1) / 10), char('0' + (i + 1) % 10), '\0'};
        html += "<td class=\"grid-cell card\"><div class=\"icon-dot\">" + std::string(number) +
                "</div><div class=\"card-title\">" + tr(key + "_title") +
                "</div><div class=\"card-text\">" + tr(key + "_desc") + "</div></td>";
        // A row closes after its third cell or after the last feature. With six features this
        // happens at i = 2 and i = 5 and nothing is filled up; a seventh would close at i = 6 and
        // add two empty cells, keeping the columns aligned.
        if (i % kPerRow == kPerRow - 1 || i == kCount - 1) {
            for (int fill = i % kPerRow + 1; fill < kPerRow; ++fill)
                html += "<td class=\"grid-cell\"></td>";
            html += "</tr>";
        }
    }
    return html + "</table></div></div></body></html>";
}

// Scans the folder itself, not its subfolders, and returns the UTF-8 path of the matching file
// modified last, or an empty string when the folder is missing or nothing matches.
std::string _newest_vpn_torrent_in(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        return {};
    std::string newest;
    fs::file_time_type newest_time{};
    bool found = false;
    // With the error code, a folder that cannot be opened gives an empty range instead of an
    // exception, and the result stays empty.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
        const QString name = QString::fromStdString(utf8_of(entry.path().filename()));
        // Both conditions must hold, in any letter case: the .torrent ending and the fixed word
        // somewhere in the name.
        if (!name.endsWith(".torrent", Qt::CaseInsensitive) ||
            !name.contains("semrik", Qt::CaseInsensitive)) {
            continue;
        }
        std::error_code time_error;
        fs::file_time_type time = entry.last_write_time(time_error);
        // A file whose time cannot be read stays a candidate with the clock's default time.
        if (time_error)
            time = fs::file_time_type{};
        // The first match is taken whatever its time, as newest_time means nothing until then. The
        // strict comparison keeps the earlier found file when two times are equal.
        if (!found || time > newest_time) {
            newest = utf8_of(entry.path());
            newest_time = time;
            found = true;
        }
    }
    return newest;
}

// Tries three places in order: the configured address, the built-in one, the newest matching file
// in the temporary folder. The result may therefore be a link, a local path or empty, and the
// caller has to tell them apart.
std::string _resolve_vpn_torrent_source(const Config& config) {
    const Json vpn = config.get({"vpn"}, Json::object());
    // Settings of an unexpected shape are passed over: find needs an object here, and
    // get<std::string> would throw on a value that is not a string.
    if (vpn.is_object()) {
        auto url = vpn.find("torrent_url");
        if (url != vpn.end() && url->is_string()) {
            const std::string trimmed =
                QString::fromStdString(url->get<std::string>()).trimmed().toStdString();
            // A value of nothing but spaces counts as not set, and the search goes on with the
            // next place.
            if (!trimmed.empty())
                return trimmed;
        }
    }
    // Tests the first character, so an empty constant is skipped.
    if (*VPN_TORRENT_URL)
        return VPN_TORRENT_URL;
    return _newest_vpn_torrent_in(temp_dir());
}

VpnPage::VpnPage(Config& config, VpnPageActions actions, QWidget* parent)
    : QWidget(parent), _config(config), _actions(std::move(actions)) {
    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout();
    _vpn_back_btn = new QToolButton(this);
    _vpn_back_btn->setIcon(style()->standardIcon(QStyle::SP_ArrowBack));
    _vpn_back_btn->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(_vpn_back_btn, &QToolButton::clicked, this, [this] {
        if (_actions.show_torrents)
            _actions.show_torrents();
    });
    top->addWidget(_vpn_back_btn);
    top->addStretch(1);
    layout->addLayout(top);

    vpn_browser = new QTextBrowser(this);
    // The sheet set in _apply_vpn_theme selects the browser by this name; change both together.
    vpn_browser->setObjectName("vpnBrowser");
    vpn_browser->setFrameShape(QFrame::NoFrame);
    vpn_browser->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The browser must not follow links itself: it would try to load app: addresses as documents.
    // Clicks are still reported through anchorClicked.
    vpn_browser->setOpenLinks(false);
    vpn_browser->setOpenExternalLinks(false);
    connect(vpn_browser, &QTextBrowser::anchorClicked, this, &VpnPage::_on_vpn_anchor);
    layout->addWidget(vpn_browser, 1);

    // Sets the button text and renders the page for the first time; the theme call after it adds
    // just the background.
    retranslate();
    _apply_vpn_theme();
}

// The background belongs to the widget's sheet and the text and card colours to the HTML, so both
// have to be renewed for a theme change to be complete.
void VpnPage::set_theme(const std::string& theme) {
    _theme = theme;
    _apply_vpn_theme();
    _update_vpn_view();
}

void VpnPage::retranslate() {
    _vpn_back_btn->setText(QString::fromStdString(t("vpn_back", _config)));
    _update_vpn_view();
}

// Sets the gradient behind the page, which shows through because the HTML body is transparent. The
// stops replace %1 in the sheet.
void VpnPage::_apply_vpn_theme() {
    const char* gradient = _theme == "light" ? "stop:0 #F6F8FB, stop:1 #EEF2F7"
                                             : "stop:0 #0B0B14, stop:0.6 #121329, stop:1 #1A1230";
    vpn_browser->setStyleSheet(QString("QTextBrowser#vpnBrowser { border: none; background: "
                                       "qlineargradient(x1:0, y1:0, x2:1, y2:1, %1); }")
                                   .arg(gradient));
}

void VpnPage::_update_vpn_view() {
    if (!vpn_browser)
        return;
    vpn_browser->setHtml(QString::fromStdString(_vpn_html(_config, _theme)));
}

void VpnPage::_open_vpn_site() {
    open_url(VPN_SITE_URL);
}

void VpnPage::_on_vpn_anchor(const QUrl& url) {
    if (url.scheme().toLower() == "app") {
        QString target = url.path();
        while (target.startsWith('/'))
            target.remove(0, 1);
        if (target.isEmpty())
            target = url.host();
        target = target.toLower();
        if (target == "download") {
            _handle_vpn_download();
            return;
        }
        if (target == "back") {
            if (_actions.show_torrents)
                _actions.show_torrents();
            return;
        }
    }
    // Also reached by app: links with an unknown command, not just by ordinary addresses.
    open_url(url.toString().toStdString());
}

// Chooses the action by the form of the source: magnet links go to open_torrent_path, web
// addresses are fetched first, and the rest is taken as a local path.
void VpnPage::_handle_vpn_download() {
    const std::string source = _resolve_vpn_torrent_source(_config);
    const QString text = QString::fromStdString(source);
    if (source.empty()) {
        _open_vpn_site();
    } else if (text.startsWith("magnet:", Qt::CaseInsensitive)) {
        if (_actions.open_torrent_path)
            _actions.open_torrent_path(source);
    } else if (text.startsWith("http://", Qt::CaseInsensitive) ||
               text.startsWith("https://", Qt::CaseInsensitive)) {
        // The test looks at the end of the whole address, so one with a query after .torrent leads
        // to the site as well.
        if (!text.endsWith(".torrent", Qt::CaseInsensitive)) {
            _open_vpn_site();
            return;
        }
        // A missing action counts as a failed fetch: both give no value, and the site opens
        // instead.
        std::optional<std::string> fetched =
            _actions.download_torrent_url ? _actions.download_torrent_url(source) : std::nullopt;
        if (!fetched) {
            _open_vpn_site();
            return;
        }
        if (_actions.auto_add_torrent)
            _actions.auto_add_torrent(*fetched);
    } else {
        // The error code makes an unreadable or missing path answer false rather than throw, which
        // leads to the site like a wrong ending does.
        std::error_code ec;
        const fs::path file = path_from_utf8(source);
        if (text.endsWith(".torrent", Qt::CaseInsensitive) && fs::is_regular_file(file, ec)) {
            if (_actions.auto_add_torrent)
                _actions.auto_add_torrent(source);
        } else {
            _open_vpn_site();
        }
    }
}

}  // namespace talvoro
