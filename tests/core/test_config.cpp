#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QtTest>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/config.h"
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
        fs::remove_all("data");
    }

    void fresh_start_writes_exact_defaults() {
        Config config = load_config();
        std::string golden =
            read_text(fs::path(qEnvironmentVariable("TALVORO_TEST_DATA").toStdString()) /
                      "fresh_config.json");
        const std::string marker = "@SAVE_PATH@";
        golden.replace(golden.find(marker), marker.size(), utf8_of(default_save_path()));
        QCOMPARE(read_text(config_path()), golden);
        QVERIFY(fs::is_directory(default_save_path()));
        QCOMPARE(config.get_string({"ui", "theme"}, ""), std::string("dark"));
        QVERIFY(!config.contains({"queue"}));
        struct stat info {};
        QCOMPARE(::stat(config_path().c_str(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
    }

    void non_ascii_is_escaped_and_read_back() {
        Config config = load_config();
        const std::string path = "/home/user/Загрузки 🎬";
        config.set({"save_path"}, path);
        QCOMPARE(save_config(config), std::string());
        const std::string text = read_text(config_path());
        QVERIFY(text.find("\"save_path\": "
                          "\"/home/user/\\u0417\\u0430\\u0433\\u0440\\u0443\\u0437\\u043a\\u0438 "
                          "\\ud83c\\udfac\"") != std::string::npos);
        for (unsigned char c : text)
            QVERIFY(c < 0x80);
        Config reloaded = load_config();
        QCOMPARE(reloaded.get_string({"save_path"}, ""), path);
    }

    void merge_rules_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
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
        QCOMPARE(keys.back(), std::string("extra"));
        QCOMPARE(tree["ui"].dump(),
                 std::string(R"({"theme":"dark","language":"ru","x":2,"menu_compact":true})"));
        QCOMPARE(tree["dht"].get<bool>(), false);
    }

    void invalid_file_is_left_untouched() {
        for (std::string broken : {"{not json", "[1, 2]", ""}) {
            write_text(config_path(), broken);
            Config config = load_config();
            QCOMPARE(read_text(config_path()), broken);
            QCOMPARE(config.get_string({"encryption"}, ""), std::string("prefer"));
        }
    }

    void old_relative_save_path_is_replaced_and_written() {
        for (std::string stored :
             {R"({"save_path": "data\\downloads"})", R"({"save_path": "data/downloads"})",
              R"({"save_path": ""})", R"({"save_path": null})"}) {
            write_text(config_path(), stored);
            Config config = load_config();
            QCOMPARE(config.get_string({"save_path"}, ""), utf8_of(default_save_path()));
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
        Config next = load_config();
        QCOMPARE(next.get_string({"save_path"}, ""), utf8_of(default_save_path()));
    }

    void missing_save_folder_does_not_stop_loading() {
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
        QVERIFY(!save_config(config).empty());
        QCOMPARE(config.get_string({"ui", "theme"}, ""), std::string("light"));
        fs::remove(config_path());
        QVERIFY(before.size() > 0);
    }

    void readers_fall_back_on_missing_or_mistyped() {
        Config config(Json::parse(R"({"a": {"b": "text"}, "n": 2.7, "z": 0})"));
        QCOMPARE(config.get_int({"a", "b"}, 5), 5LL);
        QCOMPARE(config.get_int({"a", "b", "c"}, 6), 6LL);
        QCOMPARE(config.get_int({"n"}, 0), 2LL);
        QCOMPARE(config.get_bool({"z"}, true), false);
        QCOMPARE(config.get_string({"missing"}, "d"), std::string("d"));
        config.set({"new", "deep", "key"}, 1);
        QCOMPARE(config.get_int({"new", "deep", "key"}, 0), 1LL);
    }

    void home_without_variable_comes_from_the_account() {
        const QByteArray saved = qgetenv("HOME");
        qunsetenv("HOME");
        const fs::path home = home_dir();
        qputenv("HOME", saved);
        const passwd* account = ::getpwuid(::getuid());
        if (!account || !account->pw_dir || !*account->pw_dir)
            QSKIP("this account has no entry in the user database");
        QCOMPARE(QString::fromStdString(utf8_of(home)), QString::fromUtf8(account->pw_dir));
    }
};

TALVORO_TEST_MAIN(ConfigTest)
#include "test_config.moc"
