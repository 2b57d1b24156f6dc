#include "support/test_home.h"

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace talvoro::testing {

namespace {
std::string g_home;
std::string g_workdir;
std::string g_root;

void remove_root() {
    // The error_code overload reports failure without throwing, which matters in an exit handler.
    std::error_code ignored;
    std::filesystem::remove_all(g_root, ignored);
}
}  // namespace

void isolate_home() {
    char pattern[] = "/tmp/talvoro-test-XXXXXX";
    const char* root = ::mkdtemp(pattern);
    if (!root)
        std::abort();
    g_root = root;
    std::atexit(remove_root);
    g_home = std::string(root) + "/home";
    g_workdir = std::string(root) + "/work";
    for (const char* sub : {"/home", "/work", "/home/.config", "/home/.local/share"}) {
        std::filesystem::create_directories(std::string(root) + sub);
    }
    ::setenv("HOME", g_home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (g_home + "/.config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (g_home + "/.local/share").c_str(), 1);
    // The instance socket lives here: programs started by one test never meet another's.
    const std::string runtime = std::string(root) + "/run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Set here, before any thread runs: a later change of the environment races with
    // the threads that read it.
    const std::string temp = g_home + "/tmp";
    std::filesystem::create_directories(temp);
    ::setenv("TMPDIR", temp.c_str(), 1);
    ::unsetenv("TALVORO_LOG");
    // No test reaches the developer's desktop session (its notifications and the like).
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + std::string(root) + "/no-bus").c_str(), 1);
    if (::chdir(g_workdir.c_str()) != 0)
        std::abort();
}

QString test_home() {
    return QString::fromStdString(g_home);
}
QString test_workdir() {
    return QString::fromStdString(g_workdir);
}

}  // namespace talvoro::testing
