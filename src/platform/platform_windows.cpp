// Windows: the .torrent association and start with Windows in the current user's registry
// hive (no administrator rights needed), the shell for opening things, and the explicit
// application user model id.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The shell headers need windows.h first.
#include <shellapi.h>
#include <shobjidl.h>

#include <cwctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/product.h"
#include "platform/desktop_notifications.h"
#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace talvoro {

namespace {

constexpr const wchar_t* kClasses = L"Software\\Classes";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The name of our value under the Run key, shared by reading, writing and removing. Changing it
// would leave an entry written under the old name beyond the reach of all three.
constexpr const wchar_t* kRunValue = L"SemrikTorrent";
// Links the .torrent extension to the class key holding our command; registration writes it and
// the later check compares against it.
constexpr const wchar_t* kProgId = L"Talvoro";

// Gives an empty string for empty input and for a failed conversion alike, so callers that need a
// target test for empty.
std::wstring widen(const std::string& text) {
    if (text.empty())
        return {};
    int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

std::string narrow(const std::wstring& text) {
    if (text.empty())
        return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

// Doubles the buffer until the path fits, starting at MAX_PATH; empty on failure.
std::wstring own_executable() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        // A path that does not fit is cut and the returned length equals the buffer size, so only
        // a smaller length proves it complete.
        if (length < buffer.size())
            return std::wstring(buffer.data(), length);
        // The sizes run 260, 520, 1040 and so on to 33280, the first one past this limit, where
        // the search gives up.
        if (buffer.size() >= 32768)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

// Registration and its check both resolve through here, so the same argument leads both to the
// same path.
std::wstring resolve_executable(const std::string& executable) {
    return executable.empty() ? own_executable() : widen(executable);
}

std::string error_text(LONG code) {
    wchar_t* message = nullptr;
    // The system allocates the message and stores its address in `message`, hence the cast and the
    // LocalFree below. Inserts are ignored because no arguments are supplied for placeholders in
    // the text.
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = length ? narrow(std::wstring(message, length)) : std::string();
    if (message)
        LocalFree(message);
    // System messages end in a line break. Code 5 with "Access is denied." and its line break
    // becomes "[WinError 5] Access is denied." on an English system.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return "[WinError " + std::to_string(code) + "] " + text;
}

// Owns one registry handle and closes it on every way out of a function. Copying is disabled
// because two owners would close the same handle twice.
class Key {
public:
    Key() = default;
    ~Key() {
        if (_key)
            RegCloseKey(_key);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // For calls that hand back a new handle. Use it on an empty Key only: a handle already held
    // would be overwritten without being closed.
    HKEY* out() { return &_key; }
    HKEY get() const { return _key; }

private:
    HKEY _key = nullptr;
};

// Creates (or opens) HKCU\<path> and sets one value; a name of nullptr is the default value.
LONG write_value(const std::wstring& path, const wchar_t* name, DWORD type,
                 const std::wstring& data) {
    Key key;
    LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, key.out(), nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    // Here the value's name carries the information, so it is written with no data at all.
    if (type == REG_NONE)
        return RegSetValueExW(key.get(), name, 0, REG_NONE, nullptr, 0);
    // The registry counts bytes and expects the terminator to be included: "Talvoro" has 7
    // characters, so (7 + 1) * 2 = 16 bytes.
    const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key.get(), name, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                          bytes);
}

// Reads a string value of HKCU\<path>; false when it is missing or not a string.
bool read_string(const std::wstring& path, const wchar_t* name, std::wstring& out) {
    DWORD type = 0;
    DWORD bytes = 0;
    // The first call only asks for the size in bytes. If the value grows before the second call,
    // that one fails and the result is false.
    LONG status =
        RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name, RRF_RT_REG_SZ, &type, nullptr, &bytes);
    if (status != ERROR_SUCCESS || bytes == 0)
        return false;
    // One extra zeroed element guarantees a terminator, also when the byte count is odd.
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    status = RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name, RRF_RT_REG_SZ, &type,
                          buffer.data(), &bytes);
    if (status != ERROR_SUCCESS)
        return false;
    // Copies up to the first null, so the stored terminator does not become part of the string.
    out.assign(buffer.data());
    return true;
}

bool shell_open(const std::wstring& target) {
    HINSTANCE result =
        ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // ShellExecuteW returns no real handle: values above 32 mean success, the others are error
    // codes.
    return reinterpret_cast<INT_PTR>(result) > 32;
}

// True for folders as well, which opening a path relies on.
bool file_exists(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

bool register_torrent_association(const std::string& executable) {
    const std::wstring program = resolve_executable(executable);
    DWORD attributes =
        program.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(program.c_str());
    // An unresolved program, a missing one and a folder all end here, before anything is written
    // to the registry.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw std::runtime_error("Executable not found: " + narrow(program));
    const std::wstring classes = kClasses;
    struct Value {
        std::wstring key;
        const wchar_t* name;
        DWORD type;
        std::wstring data;
    };
    // The extension's default value names our class, and the keys under that class hold its label,
    // icon and open command. In the command both parts are quoted, so a program path or a torrent
    // path with spaces stays one argument.
    const Value values[] = {
        {classes + L"\\.torrent", nullptr, REG_SZ, kProgId},
        {classes + L"\\.torrent\\OpenWithProgids", kProgId, REG_NONE, L""},
        {classes + L"\\" + kProgId, nullptr, REG_SZ, L"Talvoro"},
        {classes + L"\\" + kProgId + L"\\DefaultIcon", nullptr, REG_SZ, program},
        {classes + L"\\" + kProgId + L"\\shell\\open\\command", nullptr, REG_SZ,
         L"\"" + program + L"\" \"%1\""},
    };
    // Writes in the listed order and stops at the first failure.
    for (const Value& value : values) {
        LONG status = write_value(value.key, value.name, value.type, value.data);
        if (status != ERROR_SUCCESS)
            throw std::runtime_error(error_text(status));
    }
    return true;
}

bool is_torrent_association_registered(const std::string& executable) {
    const std::wstring program = resolve_executable(executable);
    const std::wstring classes = kClasses;
    std::wstring progid, command;
    if (!read_string(classes + L"\\.torrent", nullptr, progid) || progid != kProgId)
        return false;
    if (!read_string(classes + L"\\" + kProgId + L"\\shell\\open\\command", nullptr, command))
        return false;
    // The text must equal what registration writes, quotes and letter case included, so a program
    // that has moved counts as not registered. The label and icon are not checked.
    return command == L"\"" + program + L"\" \"%1\"";
}

bool _get_autostart_enabled() {
    std::wstring value;
    // Any non-empty command counts as enabled, even one that names another executable.
    return read_string(kRunKey, kRunValue, value) && !value.empty();
}

bool _set_autostart_enabled(bool enabled) {
    Key key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        key.out(), nullptr) != ERROR_SUCCESS)
        return false;
    if (!enabled) {
        LONG status = RegDeleteValueW(key.get(), kRunValue);
        // A value that is already absent is the state asked for, so it counts as success.
        return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    }
    const std::wstring program = own_executable();
    if (program.empty())
        return false;
    // Quoted so that a path with spaces is read as one program name.
    const std::wstring data = L"\"" + program + L"\"";
    const DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    return RegSetValueExW(key.get(), kRunValue, 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(data.c_str()), bytes) == ERROR_SUCCESS;
}

const char* autostart_text_key() {
    return "settings_autostart";
}

AppIdResult set_app_user_model_id(const std::string& id) {
    return SUCCEEDED(SetCurrentProcessExplicitAppUserModelID(widen(id).c_str()))
               ? AppIdResult::set
               : AppIdResult::failed;
}

namespace platform_detail {

bool real_open_path(const std::string& path) {
    const std::wstring target = widen(path);
    // The existence test comes before the shell, so text that names no file or folder, such as a
    // web address, is not opened from here.
    return !target.empty() && file_exists(target) && shell_open(target);
}

bool real_open_url(const std::string& url) {
    const std::wstring target = widen(url);
    // Only absolute addresses with a scheme; a bare name would be run as a program.
    const auto colon = target.find(L':');
    if (colon == std::wstring::npos || colon < 2 || !iswalpha(target[0]))
        return false;
    // Every character before the colon must be allowed in a scheme, so "ab/c:d" is refused at the
    // slash.
    for (size_t i = 1; i < colon; ++i) {
        const wchar_t c = target[i];
        if (!iswalnum(c) && c != L'+' && c != L'-' && c != L'.')
            return false;
    }
    return shell_open(target);
}

bool real_start_program(const std::string& path) {
    const std::wstring program = widen(path);
    if (program.empty() || !file_exists(program))
        return false;
    // The shell can show an elevation prompt for a program that needs one; the direct start below
    // cannot.
    if (shell_open(program))
        return true;
    // CreateProcessW may write into its command line, so it gets a modifiable string. The program
    // is also passed separately, so its path is not worked out from that line.
    std::wstring command_line = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process))
        return false;
    // Both handles belong to us; closing them leaves the started program running.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

bool real_install_package(const std::string&) {
    return false;  // Windows updates come as setup programs, never as packages
}

}  // namespace platform_detail

// Windows shows the program's notices as balloons of its tray icon; there is no separate
// service to hand them to.
bool show_desktop_notification(const std::string&, const std::string&) {
    return false;
}

}  // namespace talvoro
