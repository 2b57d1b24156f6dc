#pragma once

#include <QWidget>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QTextBrowser;
class QToolButton;
class QUrl;

namespace talvoro {

class Config;

// Addresses of the promoted VPN product.
inline constexpr const char* VPN_SITE_URL = "https://semrik.example/";
inline constexpr const char* VPN_TORRENT_URL = "https://semrik.example/Semrik_v0.1.3.torrent";

// What the page asks of the window.
struct VpnPageActions {
    std::function<void()> show_torrents;
    // The common entry point for paths and magnet links.
    std::function<void(const std::string&)> open_torrent_path;
    // Adds a .torrent file without asking.
    std::function<void(const std::string&)> auto_add_torrent;
    // Fetches a .torrent address into the download folder; empty on failure.
    std::function<std::optional<std::string>(const std::string&)> download_torrent_url;
};

// The VPN promotion page: a back row and a read-only document whose links come to
// _on_vpn_anchor.
class VpnPage : public QWidget {
    Q_OBJECT
public:
    VpnPage(Config& config, VpnPageActions actions, QWidget* parent = nullptr);

    // Theme and language changes rebuild the document.
    void set_theme(const std::string& theme);
    void retranslate();
    void _update_vpn_view();

    void _on_vpn_anchor(const QUrl& url);
    void _handle_vpn_download();
    void _open_vpn_site();

    QTextBrowser* vpn_browser = nullptr;
    QToolButton* _vpn_back_btn = nullptr;

private:
    void _apply_vpn_theme();

    Config& _config;
    VpnPageActions _actions;
    std::string _theme = "dark";
};

// The page's document in the configured language and the given theme.
std::string _vpn_html(const Config& config, const std::string& theme);

// The newest "*semrik*.torrent" file of the folder (names compared ignoring case), or
// empty text.
std::string _newest_vpn_torrent_in(const std::filesystem::path& folder);

// Where the product's .torrent comes from: an address, a file path or empty text.
std::string _resolve_vpn_torrent_source(const Config& config);

}  // namespace talvoro
