/*
 * Checks how the program enters itself on a Linux desktop: the torrent and magnet association,
 * autostart, and the calls that open files or start programs. The tests work on real files in the
 * folders named by XDG_CONFIG_HOME and XDG_DATA_HOME, which init empties before each run, so no
 * test relies on what another left there. Most call a platform function and then read the written
 * file back as text; some also run desktop-file-validate or xdg-open, so both tools must be
 * installed. Tests that change an environment variable put it back, since the later tests of the
 * process share it.
 */
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/atomic_file.h"
#include "platform/platform.h"
#include "support/test_home.h"

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

// The variable must be set before any test runs, because building a path from a null pointer is
// undefined. It is read again on each call, so a changed value takes effect at once.
fs::path config_home() {
    return fs::path(std::getenv("XDG_CONFIG_HOME"));
}
fs::path data_home() {
    return fs::path(std::getenv("XDG_DATA_HOME"));
}
// The per-user entry. By the XDG rules it hides an entry of the same file name in the system
// folders, which is why a stale copy here matters to the xdg-open test.
fs::path entry_file() {
    return data_home() / "applications" / "talvoro.desktop";
}
fs::path mimeapps_file() {
    return config_home() / "mimeapps.list";
}
fs::path autostart_file() {
    return config_home() / "autostart" / "talvoro.desktop";
}

// Throws when the file cannot be read, so a missing file is not mistaken for an empty one.
std::string slurp(const fs::path& path) {
    std::string text;
    if (!read_file(path, text))
        throw std::runtime_error("cannot read " + path.string());
    return text;
}

// Creates the parent folders and replaces earlier content. The stream is a temporary that closes
// at the end of the statement, so the file is complete on return and a script written this way can
// be started right after.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// What desktop-file-validate finds wrong with an entry; empty when it passes.
QString validation_errors(const fs::path& entry) {
    QProcess validate;
    validate.start("desktop-file-validate", {QString::fromStdString(entry.string())});
    // This is also false when the tool could not be started, so a machine without it yields a
    // message and not the empty string that means a pass.
    if (!validate.waitForFinished(10000))
        return "desktop-file-validate did not run";
    // Only the exit code decides; whatever the tool prints while exiting with 0 is dropped.
    if (validate.exitCode() == 0)
        return {};
    return QString::fromLocal8Bit(validate.readAllStandardOutput() +
                                  validate.readAllStandardError());
}

// For size 16 this gives icons/hicolor/16x16/apps/talvoro.png below the data folder.
fs::path user_icon(int size) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    return data_home() / "icons/hicolor" / folder / "apps/talvoro.png";
}

// The link leads to the running test binary. Registering without an argument, or switching
// autostart on, is expected to name this path.
std::string own_exe() {
    return fs::read_symlink("/proc/self/exe").string();
}

// Keeps only lines holding an equals sign, so the group header and blank lines drop out and the
// caller can look up each remaining line by itself.
std::vector<std::string> packaged_entry_lines() {
    QFile packaged(":/desktop/talvoro.desktop");
    if (!packaged.open(QIODevice::ReadOnly))
        throw std::runtime_error("no packaged entry in the resources");
    std::vector<std::string> lines;
    for (const QByteArray& line : packaged.readAll().split('\n'))
        if (line.contains('='))
            lines.push_back(line.toStdString());
    return lines;
}

// Sets an environment variable for its lifetime.
class ScopedEnv {
public:
    // Copies the old value before setting the new one, because setenv may invalidate the pointer
    // getenv returned.
    ScopedEnv(const char* name, const std::string& value) : _name(name) {
        if (const char* old = std::getenv(name))
            _old = old;
        ::setenv(name, value.c_str(), 1);
    }
    // A variable that was unset is removed again and not left as an empty string, since programs
    // can tell the two apart. Running in the destructor, this also covers the early return of a
    // failed QVERIFY.
    ~ScopedEnv() {
        if (_old)
            ::setenv(_name, _old->c_str(), 1);
        else
            ::unsetenv(_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass string
    // literals.
    const char* _name;
    // Empty when the variable did not exist before, which differs from holding an empty string.
    std::optional<std::string> _old;
};

// A program that writes each argument it gets as a line of `record`.
void put_recording_program(const fs::path& program, const fs::path& record) {
    // The shell's printf repeats its format for each argument, giving one line apiece, and the
    // append keeps the lines of several runs. The record path stands in single quotes, so it must
    // not contain one itself.
    put(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
    // A file made by put has no execute permission under a usual umask, and without it the script
    // could not be started.
    fs::permissions(program, fs::perms::owner_all);
}

// Runs xdg-open as on a desktop it does not know (openbox, i3): its generic code, which
// reads mimeapps.list and the entries itself. `data_dirs` comes first in XDG_DATA_DIRS.
int run_xdg_open(const QString& target, const fs::path& data_dirs, const fs::path& bin) {
    // Starts from the test's own environment and then takes away what would reveal a desktop or
    // let a browser take the target.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID", "WAYLAND_DISPLAY", "BROWSER"})
        env.remove(name);
    // With no display set, xdg-open would not look for a graphical handler. The recording script
    // draws nothing, so no display server has to answer.
    env.insert("DISPLAY", ":99");
    env.insert("XDG_DATA_DIRS", QString::fromStdString(data_dirs.string()) + ":/usr/share");
    env.insert("PATH", QString::fromStdString(bin.string()) + ":/usr/bin:/bin");
    QProcess open;
    open.setProcessEnvironment(env);
    open.start("xdg-open", {target});
    // Covers both a failed start and a run longer than 20 seconds. The value -1 cannot be confused
    // with an exit code of xdg-open, as those are not negative.
    if (!open.waitForFinished(20000))
        return -1;
    return open.exitCode();
}

}  // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills a table of rows for the
// slot of the same name without that ending, which then runs once per row.
class PlatformTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test and each data row. Both folders are removed and made
    // anew, so a test can take for granted that nothing is registered and autostart is off.
    void init() {
        std::error_code ignored;
        fs::remove_all(config_home(), ignored);
        fs::remove_all(data_home(), ignored);
        fs::create_directories(config_home());
        fs::create_directories(data_home());
    }

    void association_writes_entry_and_default() {
        QVERIFY(!is_torrent_association_registered());
        QVERIFY(register_torrent_association());
        const std::string entry = slurp(entry_file());
        QVERIFY(entry.starts_with("[Desktop Entry]\n"));
        // The line breaks on both sides make the search match a whole line, so a longer value or a
        // key that merely ends in the same letters does not count.
        QVERIFY(entry.find("\nType=Application\n") != std::string::npos);
        QVERIFY(entry.find("\nMimeType=application/x-bittorrent;x-scheme-handler/magnet;\n") !=
                std::string::npos);
        // A plain path goes unquoted: the generic code of xdg-open cannot run a quoted one.
        QVERIFY(entry.find("\nExec=" + own_exe() + " %U\n") != std::string::npos);
        // Every other line is the packaged entry's: names, comments, keywords, translations.
        for (const std::string& line : packaged_entry_lines())
            if (!line.starts_with("Exec=") && !line.starts_with("TryExec="))
                QVERIFY2(entry.find("\n" + line + "\n") != std::string::npos, line.c_str());
        // The same icon and window class as the installed entry, so launchers show our icon.
        for (const std::string& line : {"TryExec=" + own_exe(), std::string("Icon=talvoro"),
                                        std::string("StartupWMClass=Talvoro"),
                                        std::string("Categories=Network;FileTransfer;P2P;Qt;")}) {
            QVERIFY2(entry.find("\n" + line + "\n") != std::string::npos, line.c_str());
        }
        // An entry can hold the right lines and still break the format, so the validator has the
        // last word.
        QCOMPARE(validation_errors(entry_file()), QString());
        // Run from its build folder, the program brings its icon into the user's theme.
        for (int size : {16, 512}) {
            const QImage icon(QString::fromStdString(user_icon(size).string()));
            QCOMPARE(icon.size(), QSize(size, size));
        }
        // Starting with no mimeapps.list, registration writes the two sections it needs and no
        // [Removed Associations]. The comparison is exact, so order, blank line and closing
        // semicolons count too.
        QCOMPARE(slurp(mimeapps_file()), std::string("[Default Applications]\n"
                                                     "application/x-bittorrent=talvoro.desktop;\n"
                                                     "x-scheme-handler/magnet=talvoro.desktop;\n"
                                                     "\n"
                                                     "[Added Associations]\n"
                                                     "application/x-bittorrent=talvoro.desktop;\n"
                                                     "x-scheme-handler/magnet=talvoro.desktop;\n"));
        QVERIFY(is_torrent_association_registered());
        // Another program is not what the entry names.
        QVERIFY(!is_torrent_association_registered("/usr/bin/env"));
    }

    // The first column says whether a packaged entry lies beside the program under the prefix; the
    // second, whether the user's folder already holds an entry from an earlier registration.
    void xdg_open_starts_the_program_data() {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<bool>("old_copy");
        QTest::newRow("installed") << true << false;
        QTest::newRow("installed, copy of an earlier answer") << true << true;
        QTest::newRow("build folder") << false << false;
    }
    // After the answer, xdg-open itself opens a .torrent file and a magnet link with the
    // program, from an installed-looking prefix or from a build folder.
    void xdg_open_starts_the_program() {
        QFETCH(bool, installed);
        QFETCH(bool, old_copy);
        const fs::path work = fs::path(talvoro::testing::test_workdir().toStdString());
        const fs::path prefix = work / "prefix";
        // init does not touch the working folder, so programs left by an earlier row are removed
        // here.
        fs::remove_all(prefix);
        fs::remove_all(work / "build");
        const fs::path program = installed ? prefix / "bin" / "talvoro" : work / "build/talvoro";
        const fs::path record = work / "started.txt";
        // The script appends to the record, so lines from an earlier row would spoil the exact
        // comparison at the end.
        fs::remove(record);
        put_recording_program(program, record);
        if (installed) {
            QFile packaged(":/desktop/talvoro.desktop");
            QVERIFY(packaged.open(QIODevice::ReadOnly));
            put(prefix / "share/applications/talvoro.desktop", packaged.readAll().toStdString());
        }
        // The old copy quotes its Exec path, a form the generic xdg-open code cannot run. If it
        // stayed, it would hide the working entry under the prefix.
        if (old_copy)
            put(entry_file(), "[Desktop Entry]\nType=Application\nName=Talvoro\nExec=\"" +
                                  program.string() + "\" %U\n");

        {
            // The program sees the system it was installed into.
            const ScopedEnv data_dirs("XDG_DATA_DIRS", (prefix / "share").string() + ":/usr/share");
            // bin comes first in PATH, so the bare name talvoro finds the recording script. Both
            // variables go back at the end of this block, and run_xdg_open then sets its own.
            const ScopedEnv path("PATH", (prefix / "bin").string() + ":/usr/bin:/bin");
            QVERIFY(register_torrent_association(program.string()));
            // An installed program needs no entry of its own in the user's folder, and an old copy
            // there must be gone after registering. From a build folder there is no packaged
            // entry, so one has to be written.
            QCOMPARE(fs::exists(entry_file()), !installed);
            QVERIFY(is_torrent_association_registered(program.string()));
        }

        const fs::path torrent = work / "film.torrent";
        put(torrent,
            "d8:announce20:http://127.0.0.1:1/a4:infod6:lengthi1e4:name1:a"
            "12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaaee");
        const QString magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
        QCOMPARE(run_xdg_open(QString::fromStdString(torrent.string()), prefix / "share",
                              prefix / "bin"),
                 0);
        QCOMPARE(run_xdg_open(magnet, prefix / "share", prefix / "bin"), 0);
        // Two lines in this order show that each call started the program once and passed its
        // target as a single unchanged argument, the file as a plain path.
        QCOMPARE(QString::fromStdString(slurp(record)),
                 QString::fromStdString(torrent.string()) + "\n" + magnet + "\n");
        fs::remove_all(prefix);
    }

    // Follows one file through registration. As a default, talvoro.desktop goes in front of
    // other.desktop, which stays. Among the added ones it moves from second to first place without
    // appearing twice. From the removed ones it is taken out: the torrent line keeps junk.desktop,
    // while the magnet line, left with no value, disappears. Missing keys are added at the end of
    // their section, and the user's comment and the custom section stay as they were.
    void mimeapps_keeps_other_entries() {
        put(mimeapps_file(),
            "# user's own comment\n"
            "[Default Applications]\n"
            "text/html=browser.desktop;\n"
            "application/x-bittorrent=other.desktop;\n"
            "\n"
            "[Added Associations]\n"
            "application/x-bittorrent=other.desktop;talvoro.desktop;\n"
            "image/png=viewer.desktop;\n"
            "\n"
            "[Removed Associations]\n"
            "x-scheme-handler/magnet=talvoro.desktop;\n"
            "application/x-bittorrent=talvoro.desktop;junk.desktop;\n"
            "\n"
            "[X-Custom]\n"
            "key=value\n");
        QVERIFY(register_torrent_association());
        const std::string expected =
            "# user's own comment\n"
            "[Default Applications]\n"
            "text/html=browser.desktop;\n"
            "application/x-bittorrent=talvoro.desktop;other.desktop;\n"
            "x-scheme-handler/magnet=talvoro.desktop;\n"
            "\n"
            "[Added Associations]\n"
            "application/x-bittorrent=talvoro.desktop;other.desktop;\n"
            "image/png=viewer.desktop;\n"
            "x-scheme-handler/magnet=talvoro.desktop;\n"
            "\n"
            "[Removed Associations]\n"
            "application/x-bittorrent=junk.desktop;\n"
            "\n"
            "[X-Custom]\n"
            "key=value\n";
        QCOMPARE(slurp(mimeapps_file()), expected);
        QVERIFY(is_torrent_association_registered());
        // Registering again changes nothing.
        QVERIFY(register_torrent_association());
        // A second run must find its own id already in front and leave the file the same to the
        // byte.
        QCOMPARE(slurp(mimeapps_file()), expected);
    }

    void exec_line_quotes_awkward_paths() {
        // A path with a space, quotes, a dollar, a percent and a backslash stays one
        // argument and starts no field code or new key.
        const fs::path folder = fs::path(talvoro::testing::test_workdir().toStdString()) /
                                "my \"apps\" $HOME 100% a\\b";
        const fs::path program = folder / "talvoro";
        // The program has to exist, or registration throws. A plain file is enough here, since
        // nothing starts it.
        put(program, "#!/bin/sh\n");
        QVERIFY(register_torrent_association(program.string()));
        const std::string entry = slurp(entry_file());
        const std::string workdir = talvoro::testing::test_workdir().toStdString();
        // Two layers of escaping meet here. Quoting the argument puts a backslash before a quote,
        // a dollar or a backslash, and the string rules of the entry then double each backslash.
        // So a quote is stored as two backslashes and the quote, and the single backslash of a\b
        // as four. The percent is doubled so that it starts no field code.
        const std::string expected =
            "\nExec=\"" + workdir +
            "/my \\\\\"apps\\\\\" \\\\$HOME 100%% a\\\\\\\\b/talvoro\" %U\n";
        QVERIFY2(entry.find(expected) != std::string::npos, entry.c_str());
        // Checking has to arrive at the same path as writing did, or an awkward path would count
        // as unregistered right after registering.
        QVERIFY(is_torrent_association_registered(program.string()));
        fs::remove_all(folder);
    }

    // With an icon at share/icons beside the program's bin folder, registration must not copy
    // sizes into the user's theme. The association test above covers the opposite case of a build
    // folder.
    void installed_program_uses_the_installed_icon() {
        const fs::path root = fs::path(talvoro::testing::test_workdir().toStdString()) / "usr";
        put(root / "bin" / "talvoro", "#!/bin/sh\n");
        put(root / "share/icons/hicolor/scalable/apps/talvoro.svg", "<svg/>");
        QVERIFY(register_torrent_association((root / "bin" / "talvoro").string()));
        QVERIFY(!fs::exists(user_icon(16)));
        fs::remove_all(root);
    }

    void association_fails_for_missing_program() {
        const std::string missing = talvoro::testing::test_workdir().toStdString() + "/absent";
        try {
            register_torrent_association(missing);
            QFAIL("no failure for a missing program");
        } catch (const std::runtime_error& error) {
            // The message must name the path, so that whoever reads it knows which program was not
            // found.
            QVERIFY(std::string(error.what()).find(missing) != std::string::npos);
        }
        // The failure must leave neither file behind, or the desktop would hold an association
        // with a program that is not there.
        QVERIFY(!fs::exists(entry_file()));
        QVERIFY(!fs::exists(mimeapps_file()));
    }

    void association_fails_when_file_cannot_be_written() {
        // mimeapps.list as a folder: the rename over it fails, and that is reported.
        fs::create_directories(mimeapps_file());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, register_torrent_association());
        // The folder standing in the way must survive the failed write.
        QVERIFY(fs::is_directory(mimeapps_file()));
    }

    void autostart_on_and_off() {
        QVERIFY(!_get_autostart_enabled());
        QVERIFY(_set_autostart_enabled(false));  // never on: still a success
        QVERIFY(!fs::exists(autostart_file()));

        QVERIFY(_set_autostart_enabled(true));
        const std::string entry = slurp(autostart_file());
        QVERIFY(entry.starts_with("[Desktop Entry]\n"));
        // Unlike the association entry, this Exec line ends right after the path, with no %U,
        // because a login passes no files.
        QVERIFY(entry.find("\nExec=" + own_exe() + "\n") != std::string::npos);
        QVERIFY(entry.find("\nTryExec=" + own_exe() + "\n") != std::string::npos);
        QVERIFY(entry.find("\nIcon=talvoro\n") != std::string::npos);
        QCOMPARE(validation_errors(autostart_file()), QString());
        QVERIFY(_get_autostart_enabled());

        // Switching off deletes the entry file rather than marking it as hidden.
        QVERIFY(_set_autostart_enabled(false));
        QVERIFY(!fs::exists(autostart_file()));
        QVERIFY(!_get_autostart_enabled());
    }

    // Autostart counts as on only when [Desktop Entry] has an Exec with a value and neither
    // Hidden=true nor X-GNOME-Autostart-enabled=false stands beside it. The first row shows that
    // Exec need not be the running program's full path.
    void autostart_state_read_from_entry_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("plain") << "[Desktop Entry]\nExec=talvoro\n" << true;
        QTest::newRow("empty exec") << "[Desktop Entry]\nExec=\n" << false;
        QTest::newRow("no exec") << "[Desktop Entry]\nName=Talvoro\n" << false;
        QTest::newRow("hidden") << "[Desktop Entry]\nExec=talvoro\nHidden=true\n" << false;
        QTest::newRow("switched off")
            << "[Desktop Entry]\nExec=talvoro\nX-GNOME-Autostart-enabled=false\n"
            << false;
        QTest::newRow("other section") << "[Other]\nExec=talvoro\n" << false;
    }
    void autostart_state_read_from_entry() {
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        put(autostart_file(), text.toStdString());
        QCOMPARE(_get_autostart_enabled(), enabled);
    }

    void autostart_fails_without_a_place() {
        // The autostart folder is a file: nothing can be written there.
        put(config_home() / "autostart", "not a folder");
        // Autostart reports a failed write by returning false, whereas registering the association
        // throws.
        QVERIFY(!_set_autostart_enabled(true));
        QVERIFY(!_get_autostart_enabled());
    }

    void relative_xdg_folder_falls_back_to_home() {
        const std::string saved = std::getenv("XDG_CONFIG_HOME");
        ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
        // The result is kept and checked only after the variable is restored. A failed QVERIFY
        // returns at once and would leave the relative folder set for the tests that follow.
        const bool written = _set_autostart_enabled(true);
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
        QVERIFY(written);
        const fs::path home = talvoro::testing::test_home().toStdString();
        QVERIFY(fs::exists(home / ".config" / "autostart" / "talvoro.desktop"));
        QVERIFY(!fs::exists(fs::path(talvoro::testing::test_workdir().toStdString()) / "relative"));
        // init clears only the folders the XDG variables name, so this file is removed by hand.
        fs::remove(home / ".config" / "autostart" / "talvoro.desktop");
    }

    void app_id_not_applicable() {
        QCOMPARE(set_app_user_model_id("Talvoro"), AppIdResult::not_applicable);
        QCOMPARE(std::string(autostart_text_key()), std::string("settings_autostart_login"));
    }

    void opener_seam_captures_requests() {
        std::vector<std::pair<DesktopAction, std::string>> seen;
        {
            // While capture lives, requests go to this function and not to the desktop. Its answer
            // becomes the result of the call, so open_url("refuse") returns false.
            ScopedDesktopOpener capture([&](DesktopAction action, const std::string& target) {
                seen.emplace_back(action, target);
                return target != "refuse";
            });
            QVERIFY(open_path("/some/folder"));
            QVERIFY(open_url("https://example.org/x"));
            QVERIFY(start_program("/tmp/setup.exe"));
            QVERIFY(install_package("/tmp/talvoro.deb"));
            QVERIFY(!open_url("refuse"));
        }
        // The refused request is counted too: the function records it before it answers.
        QCOMPARE(seen.size(), size_t(5));
        QCOMPARE(seen[3].first, DesktopAction::install_package);
        QCOMPARE(seen[0].first, DesktopAction::open_path);
        QCOMPARE(seen[1].first, DesktopAction::open_url);
        QCOMPARE(seen[2].first, DesktopAction::start_program);
        QCOMPARE(seen[2].second, std::string("/tmp/setup.exe"));
        // The real desktop is back: a missing file or a bad address never reaches it.
        QVERIFY(!set_desktop_opener({}));
        QVERIFY(!open_path("/nonexistent/talvoro-file"));
        QVERIFY(!start_program("/nonexistent/talvoro-setup"));
        QVERIFY(!open_url("no address"));
        QVERIFY(!open_url("relative/path"));
        QVERIFY(!install_package("/nonexistent/talvoro.deb"));
        // Still five, so none of the calls after the block reached the function, which would have
        // written into seen.
        QCOMPARE(seen.size(), size_t(5));
    }

    void executable_is_started_directly() {
        const fs::path workdir = talvoro::testing::test_workdir().toStdString();
        const fs::path marker = workdir / "started";
        const fs::path program = workdir / "Talvoro-0.2.AppImage";
        put(program, "#!/bin/sh\necho \"$PWD\" > '" + marker.string() + "'\n");
        fs::permissions(program, fs::perms::owner_all);
        QVERIFY(start_program(program.string()));
        // start_program returns without waiting for the script, hence the polling. The shell
        // creates the marker before echo writes to it, so its mere existence is not enough and the
        // size is checked as well.
        QTRY_VERIFY_WITH_TIMEOUT(fs::exists(marker) && fs::file_size(marker) > 0, 10000);
        QCOMPARE(slurp(marker), workdir.string() + "\n");  // started in its own folder
    }

    void package_needs_a_package_installer() {
        // A desktop that knows no program for packages: nothing would install it.
        const fs::path empty = fs::path(talvoro::testing::test_workdir().toStdString()) / "none";
        fs::create_directories(empty);
        const fs::path package = empty.parent_path() / "talvoro_0.2_amd64.deb";
        put(package, "!<arch>\n");
        const char* saved = std::getenv("XDG_DATA_DIRS");
        // Copied because the setenv below may invalidate the pointer. Afterwards saved is only
        // tested for null and not read through.
        const std::string previous = saved ? saved : "";
        ::setenv("XDG_DATA_DIRS", empty.c_str(), 1);
        // Kept in a variable so that the environment is restored before a failing check can
        // return. With an empty system folder, and a user folder emptied by init, no entry can
        // claim the package.
        const bool handed = install_package(package.string());
        if (saved)
            ::setenv("XDG_DATA_DIRS", previous.c_str(), 1);
        else
            ::unsetenv("XDG_DATA_DIRS");
        QVERIFY(!handed);
    }
};

// The moc include below is needed because the Q_OBJECT class is defined in a source file and not
// in a header.
TALVORO_TEST_MAIN(PlatformTest)
#include "test_platform.moc"
