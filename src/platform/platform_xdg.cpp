// Linux and other XDG desktops: the installed desktop entry, or for a program without one a
// copy in the user's applications folder, made the default in the user's mimeapps.list,
// and an autostart entry. Only the user's own XDG
// folders are written, each file replaced atomically.
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/product.h"
#include "core/text.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <unistd.h>

namespace talvoro {

namespace {

constexpr const char* kDesktopId = "talvoro.desktop";
constexpr const char* kTorrentMime = "application/x-bittorrent";
constexpr const char* kMagnetMime = "x-scheme-handler/magnet";
constexpr const char* kDebianPackageMime = "application/vnd.debian.binary-package";
// The installed icon's theme name, and the window class Qt gives our windows (the application
// name), by which launchers tie a running window to its entry.
constexpr const char* kIconName = "talvoro";
constexpr const char* kWindowClass = INSTANCE_NAME;
constexpr const char* kDefaultsSection = "Default Applications";
constexpr const char* kAddedSection = "Added Associations";
constexpr const char* kRemovedSection = "Removed Associations";

// An XDG base folder: the variable when it holds an absolute path, else HOME/fallback.
fs::path xdg_dir(const char* variable, const char* fallback) {
    const std::string value = env_value(variable);
    if (!value.empty() && path_from_utf8(value).is_absolute())
        return path_from_utf8(value);
    const fs::path home = home_dir();
    if (home.empty() || !home.is_absolute())
        return {};
    return home / fallback;
}

fs::path applications_dir() {
    fs::path base = xdg_dir("XDG_DATA_HOME", ".local/share");
    return base.empty() ? base : base / "applications";
}

fs::path config_home() {
    return xdg_dir("XDG_CONFIG_HOME", ".config");
}

fs::path mimeapps_path() {
    fs::path base = config_home();
    return base.empty() ? base : base / "mimeapps.list";
}

fs::path autostart_path() {
    fs::path base = config_home();
    return base.empty() ? base : base / "autostart" / kDesktopId;
}

std::string own_executable() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !path.empty())
        return utf8_of(path);
    if (QCoreApplication::instance())
        return QCoreApplication::applicationFilePath().toStdString();
    return {};
}

// One argument of an Exec line. Quoted only when it holds a reserved character: the
// generic code of xdg-open takes the line's first word as it stands, quotes and all.
// "%" is doubled so it is never read as a field code.
std::string exec_argument(const std::string& argument) {
    constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quoted = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
    std::string out = quoted ? "\"" : "";
    for (char c : argument) {
        if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\'))
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    if (quoted)
        out += '"';
    return out;
}

// The value escapes of desktop entry files, so no text can start a new key or section.
std::string escape_value(const std::string& value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> split_list(const std::string& value, char separator = ';') {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(separator, start);
        if (end == std::string::npos)
            end = value.size();
        std::string item = trim(std::string_view(value).substr(start, end - start));
        if (!item.empty())
            items.push_back(item);
        start = end + 1;
    }
    return items;
}

std::string join_list(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items)
        out += item + ";";
    return out;
}

bool is_section_header(const std::string& line, std::string* name = nullptr) {
    const std::string text = trim(line);
    if (text.size() < 2 || text.front() != '[' || text.back() != ']')
        return false;
    if (name)
        *name = text.substr(1, text.size() - 2);
    return true;
}

// Key of a "key=value" line (locale suffix included), empty for other lines.
std::string line_key(const std::string& line, std::string* value = nullptr) {
    const std::string text = trim(line);
    if (text.empty() || text.front() == '#')
        return {};
    const auto eq = text.find('=');
    if (eq == std::string::npos)
        return {};
    if (value)
        *value = trim(std::string_view(text).substr(eq + 1));
    return trim(std::string_view(text).substr(0, eq));
}

// A key file kept as lines, so editing one key leaves every other line as it was.
class KeyFile {
public:
    explicit KeyFile(const std::string& text) : _lines(split_lines(text)) {}

    std::string text() const {
        std::string out;
        for (const auto& line : _lines)
            out += line + "\n";
        return out;
    }

    // Index range [begin, end) of the section's key lines; begin is npos when missing.
    std::pair<size_t, size_t> section(const std::string& name) const {
        for (size_t i = 0; i < _lines.size(); ++i) {
            std::string found;
            if (!is_section_header(_lines[i], &found) || found != name)
                continue;
            size_t end = i + 1;
            while (end < _lines.size() && !is_section_header(_lines[end]))
                ++end;
            return {i + 1, end};
        }
        return {std::string::npos, std::string::npos};
    }

    bool get(const std::string& section_name, const std::string& key, std::string& value) const {
        auto [begin, end] = section(section_name);
        if (begin == std::string::npos)
            return false;
        for (size_t i = begin; i < end; ++i) {
            std::string found_value;
            if (line_key(_lines[i], &found_value) == key) {
                value = found_value;
                return true;
            }
        }
        return false;
    }

    // Sets the key in place; a new key goes after the section's last non-blank line, a
    // new section to the end of the file.
    void set(const std::string& section_name, const std::string& key, const std::string& value) {
        const std::string line = key + "=" + value;
        auto [begin, end] = section(section_name);
        if (begin == std::string::npos) {
            if (!_lines.empty() && !trim(_lines.back()).empty())
                _lines.emplace_back();
            _lines.push_back("[" + section_name + "]");
            _lines.push_back(line);
            return;
        }
        for (size_t i = begin; i < end; ++i) {
            if (line_key(_lines[i]) == key) {
                _lines[i] = line;
                return;
            }
        }
        size_t insert_at = end;
        while (insert_at > begin && trim(_lines[insert_at - 1]).empty())
            --insert_at;
        _lines.insert(_lines.begin() + static_cast<std::ptrdiff_t>(insert_at), line);
    }

    void remove(const std::string& section_name, const std::string& key) {
        auto [begin, end] = section(section_name);
        if (begin == std::string::npos)
            return;
        for (size_t i = begin; i < end; ++i) {
            if (line_key(_lines[i]) == key) {
                _lines.erase(_lines.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
    }

private:
    std::vector<std::string> _lines;
};

std::string read_text(const fs::path& path) {
    std::string text;
    if (!read_file(path, text))
        return {};
    return text;
}

void write_or_throw(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        throw std::runtime_error("Cannot create folder " + utf8_of(path.parent_path()) + ": " +
                                 ec.message());
    const std::string error = write_file_atomically(path, text);
    if (!error.empty())
        throw std::runtime_error(error);
}

// The packaged entry with its Exec and TryExec naming `executable`, so that a copy the user
// gets carries every name, comment and keyword of the installed one.
std::string association_entry(const std::string& executable) {
    QFile packaged(":/desktop/talvoro.desktop");
    if (!packaged.open(QIODevice::ReadOnly))
        throw std::runtime_error("The program's desktop entry is missing from its resources");
    std::string text;
    for (const std::string& line : split_lines(packaged.readAll().toStdString())) {
        const std::string key = line_key(line);
        // The launcher hands each file or link over as one argument, so paths with spaces
        // arrive whole; the field code itself must stay unquoted.
        if (key == "Exec")
            text += "Exec=" + escape_value(exec_argument(executable)) + " %U\n";
        else if (key == "TryExec")
            text += "TryExec=" + escape_value(executable) + "\n";
        else
            text += line + "\n";
    }
    return text;
}

// The program an entry's Exec line starts: its first word unquoted, looked up in PATH when
// it has no folder.
fs::path exec_program(const std::string& exec) {
    std::string word;
    if (!exec.empty() && exec.front() == '"') {
        for (size_t i = 1; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size())
                ++i;
            word += exec[i];
        }
    } else {
        word = exec.substr(0, exec.find_first_of(" \t"));
    }
    if (word.empty() || word.find('/') != std::string::npos)
        return path_from_utf8(word);
    for (const std::string& folder : split_list(env_value("PATH"), ':')) {
        const fs::path candidate = path_from_utf8(folder) / word;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

bool entry_starts(const fs::path& entry, const std::string& program) {
    std::string text;
    if (!read_file(entry, text))
        return false;
    std::string exec;
    if (!KeyFile(text).get("Desktop Entry", "Exec", exec))
        return false;
    std::error_code ec;
    const fs::path started = exec_program(exec);
    return !started.empty() && fs::equivalent(started, path_from_utf8(program), ec);
}

// Whether an entry of the system's data folders (XDG_DATA_DIRS, as xdg-open reads them)
// starts `program`: an installed program needs no entry of the user's own.
bool installed_entry_starts(const std::string& program) {
    std::string dirs = env_value("XDG_DATA_DIRS");
    if (dirs.empty())
        dirs = "/usr/local/share:/usr/share";
    for (const std::string& dir : split_list(dirs, ':')) {
        const fs::path folder = path_from_utf8(dir);
        if (folder.is_absolute() && entry_starts(folder / "applications" / kDesktopId, program))
            return true;
    }
    return false;
}

std::string resolve_executable(const std::string& executable) {
    return executable.empty() ? own_executable() : executable;
}

// Puts our id first in a preference list, keeping the other entries in their order.
std::string with_us_first(const std::string& value) {
    std::vector<std::string> items = split_list(value);
    items.erase(std::remove(items.begin(), items.end(), kDesktopId), items.end());
    items.insert(items.begin(), kDesktopId);
    return join_list(items);
}

std::string first_item(const std::string& value) {
    auto items = split_list(value);
    return items.empty() ? std::string() : items.front();
}

bool spawn_detached(const QString& program, const QStringList& arguments,
                    const QString& workdir = {}) {
    return QProcess::startDetached(program, arguments, workdir);
}

bool have_gui_application() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

bool open_with_desktop(const QUrl& url) {
    if (have_gui_application() && QDesktopServices::openUrl(url))
        return true;
    return spawn_detached(
        "xdg-open", {url.isLocalFile() ? url.toLocalFile() : url.toString(QUrl::FullyEncoded)});
}

// The desktop entry that opens `mime` by default; empty when none is set or xdg-mime is missing.
QString default_handler(const char* mime) {
    QProcess query;
    query.start("xdg-mime", {"query", "default", mime});
    if (!query.waitForFinished(5000) || query.exitStatus() != QProcess::NormalExit ||
        query.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(query.readAllStandardOutput()).trimmed();
}

// An absolute path, so a name such as "-x" is never taken for an option.
QString absolute_local(const std::string& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path_from_utf8(path), ec);
    if (ec)
        return {};
    return QString::fromStdString(utf8_of(absolute));
}

// An installed program finds its icon in the theme of its prefix; one run from its build
// folder puts the compiled-in renderings into the user's own icon theme instead, so that
// the entries' Icon= name finds them.
void provide_user_icon(const std::string& program) {
    const fs::path prefix = path_from_utf8(program).parent_path().parent_path();
    std::error_code ec;
    if (fs::exists(prefix / "share/icons/hicolor/scalable/apps" / (std::string(kIconName) + ".svg"),
                   ec))
        return;
    const fs::path data_home = xdg_dir("XDG_DATA_HOME", ".local/share");
    if (data_home.empty())
        return;
    const QString pattern = QString::fromUtf8(kIconName) + "_*.png";
    for (const QFileInfo& rendering : QDir(":/icons").entryInfoList({pattern}, QDir::Files)) {
        const QString size = rendering.completeBaseName().section('_', -1);
        const fs::path target = data_home / "icons/hicolor" / (size + "x" + size).toStdString() /
                                "apps" / (std::string(kIconName) + ".png");
        QFile source(rendering.filePath());
        if (!source.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = source.readAll();
        std::string error;
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            error = ec.message();
        else
            error =
                write_file_atomically(target, std::string_view(bytes.constData(), bytes.size()));
        if (!error.empty()) {
            _log("User icon not written: " + utf8_of(target) + ": " + error);
            return;
        }
    }
}

// The absolute form of `path` when it names an existing regular file, else empty.
QString absolute_regular_file(const std::string& path) {
    std::error_code ec;
    if (path.empty() || !fs::is_regular_file(path_from_utf8(path), ec))
        return {};
    return absolute_local(path);
}

}  // namespace

bool register_torrent_association(const std::string& executable) {
    const std::string program = resolve_executable(executable);
    std::error_code ec;
    if (program.empty() || !fs::is_regular_file(path_from_utf8(program), ec))
        throw std::runtime_error("Executable not found: " + program);
    const fs::path entry_dir = applications_dir();
    const fs::path mimeapps = mimeapps_path();
    if (entry_dir.empty() || mimeapps.empty())
        throw std::runtime_error("No home folder to register the association in");

    const fs::path user_entry = entry_dir / kDesktopId;
    if (installed_entry_starts(program)) {
        // A copy of our own would hide the installed entry and outlive the package.
        if (entry_starts(user_entry, program)) {
            fs::remove(user_entry, ec);
            if (ec)
                throw std::runtime_error("Cannot remove " + utf8_of(user_entry) + ": " +
                                         ec.message());
        }
    } else {
        write_or_throw(user_entry, association_entry(program));
        provide_user_icon(program);
    }

    KeyFile list(read_text(mimeapps));
    for (const char* mime : {kTorrentMime, kMagnetMime}) {
        std::string value;
        list.get(kDefaultsSection, mime, value);
        list.set(kDefaultsSection, mime, with_us_first(value));
        value.clear();
        list.get(kAddedSection, mime, value);
        list.set(kAddedSection, mime, with_us_first(value));
        // A removal of our own entry would hide the association again.
        value.clear();
        if (list.get(kRemovedSection, mime, value)) {
            auto items = split_list(value);
            items.erase(std::remove(items.begin(), items.end(), kDesktopId), items.end());
            if (items.empty())
                list.remove(kRemovedSection, mime);
            else
                list.set(kRemovedSection, mime, join_list(items));
        }
    }
    write_or_throw(mimeapps, list.text());
    return true;
}

bool is_torrent_association_registered(const std::string& executable) {
    const fs::path entry_dir = applications_dir();
    const fs::path mimeapps = mimeapps_path();
    if (entry_dir.empty() || mimeapps.empty())
        return false;
    const std::string program = resolve_executable(executable);
    if (program.empty())
        return false;
    std::string entry_text;
    const bool has_copy = read_file(entry_dir / kDesktopId, entry_text);
    if (has_copy ? entry_text != association_entry(program) : !installed_entry_starts(program))
        return false;
    KeyFile list(read_text(mimeapps));
    for (const char* mime : {kTorrentMime, kMagnetMime}) {
        std::string value;
        if (!list.get(kDefaultsSection, mime, value) || first_item(value) != kDesktopId)
            return false;
    }
    return true;
}

bool _get_autostart_enabled() {
    const fs::path path = autostart_path();
    if (path.empty())
        return false;
    std::string text;
    if (!read_file(path, text))
        return false;
    KeyFile entry(text);
    std::string exec, hidden, enabled;
    if (!entry.get("Desktop Entry", "Exec", exec) || exec.empty())
        return false;
    if (entry.get("Desktop Entry", "Hidden", hidden) && hidden == "true")
        return false;
    if (entry.get("Desktop Entry", "X-GNOME-Autostart-enabled", enabled) && enabled == "false")
        return false;
    return true;
}

bool _set_autostart_enabled(bool enabled) {
    const fs::path path = autostart_path();
    if (path.empty())
        return false;
    std::error_code ec;
    if (!enabled) {
        fs::remove(path, ec);
        return !ec;
    }
    const std::string program = own_executable();
    if (program.empty())
        return false;
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += std::string("Name=") + INSTANCE_NAME + "\n";
    text += "Exec=" + escape_value(exec_argument(program)) + "\n";
    text += "TryExec=" + escape_value(program) + "\n";
    text += std::string("Icon=") + kIconName + "\n";
    text += "Terminal=false\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return false;
    provide_user_icon(program);
    return write_file_atomically(path, text).empty();
}

const char* autostart_text_key() {
    return "settings_autostart_login";
}

AppIdResult set_app_user_model_id(const std::string&) {
    return AppIdResult::not_applicable;
}

namespace platform_detail {

bool real_open_path(const std::string& path) {
    std::error_code ec;
    if (path.empty() || !fs::exists(path_from_utf8(path), ec))
        return false;
    const QString local = absolute_local(path);
    if (local.isEmpty())
        return false;
    return open_with_desktop(QUrl::fromLocalFile(local));
}

bool real_open_url(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.isRelative() || parsed.scheme().isEmpty())
        return false;
    return open_with_desktop(parsed);
}

bool real_start_program(const std::string& path) {
    const QString local = absolute_regular_file(path);
    if (local.isEmpty())
        return false;
    const QString folder =
        QString::fromStdString(utf8_of(path_from_utf8(local.toStdString()).parent_path()));
    // The desktop's handler for an executable (an AppImage, say) is at best a file viewer.
    const QUrl url = QUrl::fromLocalFile(local);
    if (::access(local.toLocal8Bit().constData(), X_OK) == 0)
        return spawn_detached(local, {}, folder) || open_with_desktop(url);
    return open_with_desktop(url);
}

bool real_install_package(const std::string& path) {
    const QString local = absolute_regular_file(path);
    // Without a handler for packages, opening the file would start nothing that installs it.
    if (local.isEmpty() || default_handler(kDebianPackageMime).isEmpty())
        return false;
    return open_with_desktop(QUrl::fromLocalFile(local));
}

}  // namespace platform_detail

}  // namespace talvoro
