/*
 * Tests loading and saving of the JSON settings file against the real file system. Before each
 * test function init() clears the data directory and the relative data folder, so the tests share
 * paths but start without stored settings. Most cases follow one path: write_text() puts a
 * prepared file at config_path(), load_config() merges it over the defaults, set() changes the
 * tree, save_config() writes it back, and read_text() then shows the raw bytes. The damaged-copy
 * listener outlives a single Config and init() does not reset it, so the tests that install one
 * also clear it at their end.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QRegularExpression>
#include <QtTest>
#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/damaged_file.h"
#include "core/paths.h"
#include "support/test_home.h"

using namespace talvoro;
namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
    std::string text;
    read_file(path, text);
    return text;
}

// Creates the parent folder first because init() has removed it. An empty string from
// write_file_atomically() means success. A failing QCOMPARE marks the test as failed but returns
// from this helper alone, so the caller still carries on.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    QCOMPARE(write_file_atomically(path, text), std::string());
}

}  // namespace

class ConfigTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        fs::remove_all(data_dir());
        // This path is relative to the working directory. The legacy test puts a file there, and a
        // leftover one could be migrated by a later load in place of the defaults.
        fs::remove_all("data");
    }

    void fresh_start_writes_exact_defaults() {
        Config config = load_config();
        std::string golden =
            read_text(fs::path(qEnvironmentVariable("TALVORO_TEST_DATA").toStdString()) /
                      "fresh_config.json");
        // The default save path differs between machines, so the golden file holds a marker
        // instead. The marker must be present in it: without a match, find() gives npos and
        // replace() throws.
        const std::string marker = "@SAVE_PATH@";
        golden.replace(golden.find(marker), marker.size(), utf8_of(default_save_path()));
        QCOMPARE(read_text(config_path()), golden);
        QVERIFY(fs::is_directory(default_save_path()));
        QCOMPARE(config.get_string({"ui", "theme"}, ""), std::string("dark"));
        QVERIFY(!config.contains({"queue"}));
        struct stat info {};
        QCOMPARE(::stat(config_path().c_str(), &info), 0);
        // The mask drops the file type bits and keeps the permissions: 0600 lets the owner read
        // and write and gives group and others nothing.
        QCOMPARE(info.st_mode & 0777, 0600u);
    }

    void non_ascii_is_escaped_and_read_back() {
        Config config = load_config();
        const std::string path = "/home/user/Загрузки 🎬";
        config.set({"save_path"}, path);
        QCOMPARE(save_config(config), std::string());
        const std::string text = read_text(config_path());
        // Characters outside the basic plane need two escapes. U+1F3AC minus 0x10000 is 0xF3AC;
        // its upper ten bits are 0x3C and its lower ten 0x3AC, which gives d83c and dfac.
        QVERIFY(text.find("\"save_path\": "
                          "\"/home/user/\\u0417\\u0430\\u0433\\u0440\\u0443\\u0437\\u043a\\u0438 "
                          "\\ud83c\\udfac\"") != std::string::npos);
        // The unsigned type matters: where plain char is signed, bytes above 0x7F would be
        // negative and pass the comparison.
        for (unsigned char c : text)
            QVERIFY(c < 0x80);
        Config reloaded = load_config();
        QCOMPARE(reloaded.get_string({"save_path"}, ""), path);
    }

    void merge_rules_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        // The stored object names just the theme, so the language comes from the defaults. An
        // array, by contrast, is taken whole: the empty quiet_hours in the next row is not filled
        // up from the default one.
        QTest::newRow("objects merge") << R"({"ui": {"theme": "light"}})"
                                       << "/ui"
                                       << R"({"theme":"light","language":"ru"})";
        QTest::newRow("arrays replace") << R"({"scheduler": {"quiet_hours": []}})"
                                        << "/scheduler"
                                        << R"({"enabled":false,"quiet_hours":[]})";
        QTest::newRow("other type replaces") << R"({"network": 5})"
                                             << "/network"
                                             << "5";
        QTest::newRow("stored version wins") << R"({"app_version": "9.9"})"
                                             << "/app_version"
                                             << R"("9.9")";
    }

    void merge_rules() {
        QFETCH(QString, stored);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        write_text(config_path(), stored.toStdString());
        Config config = load_config();
        Json tree = config.copy();
        // The key column is a JSON pointer into the merged tree. Comparing the compact dump as
        // text also checks key order, so "theme" has to stay ahead of "language".
        QCOMPARE(QString::fromStdString(tree.at(Json::json_pointer(key.toStdString())).dump()),
                 expected);
    }

    void unknown_keys_stay_in_place() {
        write_text(config_path(), R"({"dht": false, "extra": {"a": 1}, "ui": {"x": 2}})");
        Config config = load_config();
        config.set({"ui", "menu_compact"}, true);
        save_config(config);
        Json tree = Json::parse(read_text(config_path()));
        std::vector<std::string> keys;
        for (auto& [k, v] : tree.items())
            keys.push_back(k);
        // A key the defaults lack goes after the known ones, while "dht" keeps its default
        // position although it comes first in the stored file. Inside "ui" the same rule puts "x"
        // after the defaults, and "menu_compact" follows because set() adds it after the merge.
        QCOMPARE(keys.back(), std::string("extra"));
        QCOMPARE(tree["ui"].dump(),
                 std::string(R"({"theme":"dark","language":"ru","x":2,"menu_compact":true})"));
        QCOMPARE(tree["dht"].get<bool>(), false);
    }

    void invalid_file_is_kept_as_a_copy_before_the_first_save() {
        std::vector<std::pair<fs::path, fs::path>> told;
        set_damaged_copy_listener([&](const fs::path& file, const fs::path& copy, bool moved) {
            QVERIFY(!moved);
            told.emplace_back(file, copy);
        });
        // The brackets balance, so this is well-formed JSON; it has to be treated as damaged for
        // its nesting depth alone.
        const std::string too_deep =
            "{\"x\": " + std::string(150000, '[') + std::string(150000, ']') + "}";
        // The four inputs are unusable in different ways: a syntax error, valid JSON whose root is
        // not an object, an empty file, and extreme nesting.
        for (std::string broken :
             {std::string("{not json"), std::string("[1, 2]"), std::string(""), too_deep}) {
            // init() runs once per test function, not per loop pass, so each input needs its own
            // clean folder and an empty list of notices.
            fs::remove_all(data_dir());
            told.clear();
            write_text(config_path(), broken);
            Config config = load_config();
            // Loading must leave the broken bytes where they are; the defaults are used in memory
            // until a save.
            QCOMPARE(read_text(config_path()), broken);
            QCOMPARE(config.get_string({"encryption"}, ""), std::string("prefer"));
            // Told when found, with the name of the copy the first save will make.
            QCOMPARE(told.size(), size_t(1));
            QVERIFY(!fs::exists(told[0].second));

            config.set({"ui", "theme"}, "light");
            QCOMPARE(save_config(config), std::string());
            QCOMPARE(told.size(), size_t(1));
            QCOMPARE(told[0].first, config_path());
            const std::string copy_name = told[0].second.filename().string();
            QVERIFY2(QRegularExpression("^config\\.json\\.damaged-\\d{8}-\\d{6}$")
                         .match(QString::fromStdString(copy_name))
                         .hasMatch(),
                     copy_name.c_str());
            // The copy must hold the original bytes, while the settings file already has the new
            // theme.
            QCOMPARE(read_text(told[0].second), broken);
            QVERIFY(read_text(config_path()).find("\"light\"") != std::string::npos);

            // Only the first write moves a file aside, and only once.
            QCOMPARE(save_config(config), std::string());
            QCOMPARE(told.size(), size_t(1));
        }
        // The listener holds a reference to the local list, so it has to be cleared before that
        // list goes away.
        set_damaged_copy_listener({});
    }

    void copies_made_before_a_listener_are_told_to_it() {
        write_text(config_path(), "{oops");
        Config config = load_config();
        QCOMPARE(save_config(config), std::string());
        int told = 0;
        set_damaged_copy_listener([&](const fs::path&, const fs::path&, bool) { ++told; });
        // No load or save happens after the listener is installed, so this one call must come from
        // set_damaged_copy_listener() passing on the earlier notice.
        QCOMPARE(told, 1);
        set_damaged_copy_listener({});
    }

    void symlinked_file_is_written_through_to_its_target() {
        const fs::path elsewhere = fs::path(testing::test_workdir().toStdString()) / "dotfiles";
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        write_text(elsewhere / "talvoro.json", R"({"ui": {"theme": "light"}})");
        fs::create_directories(data_dir());
        // Renaming a new file onto the link itself would turn the link into a regular file. The
        // save therefore has to resolve the link and replace its target, which the is_symlink
        // checks below confirm.
        fs::create_symlink(elsewhere / "talvoro.json", config_path());

        Config config = load_config();
        QCOMPARE(config.get_string({"ui", "theme"}, ""), std::string("light"));
        config.set({"dht"}, false);
        QCOMPARE(save_config(config), std::string());
        QVERIFY(fs::is_symlink(config_path()));
        Json stored = Json::parse(read_text(elsewhere / "talvoro.json"));
        QCOMPARE(stored["dht"], Json(false));
        QCOMPARE(stored["ui"]["theme"], Json("light"));
        // The temporary file lived beside the target, and is gone.
        QCOMPARE(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);

        // A damaged target is kept beside itself; the link still names the new content.
        write_text(elsewhere / "talvoro.json", "{broken");
        Config again = load_config();
        QCOMPARE(save_config(again), std::string());
        QVERIFY(fs::is_symlink(config_path()));
        QVERIFY(Json::parse(read_text(config_path())).is_object());
        // Two entries are expected: the rewritten target and the damaged copy next to it.
        QCOMPARE(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 2);
    }

    void leftover_temporaries_are_removed() {
        fs::create_directories(data_dir());
        for (const char* name : {".config.json.tmp4242_0", ".session.json.tmp1_17"})
            write_text(data_dir() / name, "half");
        // Each name misses the removable form, a leading dot and then .json.tmp, digits, an
        // underscore and digits, in one way: a letter for the number, no leading dot, no number
        // part, or an ordinary file.
        const std::vector<std::string> kept{".config.json.tmpx_1", "config.json.tmp1_1",
                                            ".notes.tmp", "session.json"};
        for (const std::string& name : kept)
            write_text(data_dir() / name, "keep");
        remove_leftover_temporaries(data_dir());
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(data_dir()))
            left.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, so both lists are sorted before they are
        // compared.
        std::sort(left.begin(), left.end());
        std::vector<std::string> expected = kept;
        std::sort(expected.begin(), expected.end());
        QCOMPARE(left, expected);
    }

    void old_relative_save_path_is_replaced_and_written() {
        // The doubled backslash is a JSON escape, so the first value is data\downloads. Both old
        // relative spellings, the empty string and null all give way to the default path.
        for (std::string stored :
             {R"({"save_path": "data\\downloads"})", R"({"save_path": "data/downloads"})",
              R"({"save_path": ""})", R"({"save_path": null})"}) {
            write_text(config_path(), stored);
            Config config = load_config();
            QCOMPARE(config.get_string({"save_path"}, ""), utf8_of(default_save_path()));
            // No save_config() call comes before this, so load_config() itself must have written
            // the repaired path.
            QVERIFY(read_text(config_path()).find(utf8_of(default_save_path())) !=
                    std::string::npos);
        }
    }

    void legacy_file_is_migrated_without_save_path_repair() {
        write_text(fs::path("data") / "config.json",
                   R"({"save_path": "data/downloads", "dht": false})");
        Config config = load_config();
        QCOMPARE(config.get_string({"save_path"}, ""), std::string("data/downloads"));
        Json stored = Json::parse(read_text(config_path()));
        QCOMPARE(stored["dht"].get<bool>(), false);
        // The first load copies the legacy value unchanged into the new location. The second finds
        // it in config_path(), where the repair of old relative paths applies.
        Config next = load_config();
        QCOMPARE(next.get_string({"save_path"}, ""), utf8_of(default_save_path()));
    }

    void missing_save_folder_does_not_stop_loading() {
        // Folders cannot be created under /proc, so making the save folder fails for certain. The
        // configured path must survive that instead of falling back to the default.
        write_text(config_path(), R"({"save_path": "/proc/no-such-drive/x"})");
        Config config = load_config();
        QCOMPARE(config.get_string({"save_path"}, ""), std::string("/proc/no-such-drive/x"));
        QVERIFY(!fs::exists("/proc/no-such-drive/x"));
    }

    void unwritable_config_keeps_tree_in_memory() {
        Config config = load_config();
        const std::string before = read_text(config_path());
        fs::remove(config_path());
        fs::create_directory(config_path());  // a folder in the way: rename must fail
        config.set({"ui", "theme"}, "light");
        // A non-empty result is the error text. The failed write must not undo the change already
        // made in memory.
        QVERIFY(!save_config(config).empty());
        QCOMPARE(config.get_string({"ui", "theme"}, ""), std::string("light"));
        fs::remove(config_path());
        QVERIFY(before.size() > 0);
    }

    void readers_fall_back_on_missing_or_mistyped() {
        Config config(Json::parse(R"({"a": {"b": "text"}, "n": 2.7, "z": 0})"));
        // The path ends at a string, so the fallback 5 comes back; the next call tries to go
        // through that string and gets 6. The number 2.7 is cut to 2, and 0 reads as false even
        // though the fallback is true, which shows that it was converted.
        QCOMPARE(config.get_int({"a", "b"}, 5), 5LL);
        QCOMPARE(config.get_int({"a", "b", "c"}, 6), 6LL);
        QCOMPARE(config.get_int({"n"}, 0), 2LL);
        QCOMPARE(config.get_bool({"z"}, true), false);
        QCOMPARE(config.get_string({"missing"}, "d"), std::string("d"));
        // set() creates the missing objects on the way to the last key.
        config.set({"new", "deep", "key"}, 1);
        QCOMPARE(config.get_int({"new", "deep", "key"}, 0), 1LL);
    }

    void home_without_variable_comes_from_the_account() {
        const QByteArray saved = qgetenv("HOME");
        qunsetenv("HOME");
        const fs::path home = home_dir();
        // Restored before the checks, because QSKIP and a failing QCOMPARE return early and would
        // leave later tests without HOME.
        qputenv("HOME", saved);
        const passwd* account = ::getpwuid(::getuid());
        if (!account || !account->pw_dir || !*account->pw_dir)
            QSKIP("this account has no entry in the user database");
        QCOMPARE(QString::fromStdString(utf8_of(home)), QString::fromUtf8(account->pw_dir));
    }
};

TALVORO_TEST_MAIN(ConfigTest)
#include "test_config.moc"
