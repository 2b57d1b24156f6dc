/*
 * Checks how interface texts are found and filled: the translation table, lookup by key and
 * language, {name} placeholders, the choice of language from a locale name, and a Translator whose
 * config changes. Tests with a _data twin are table-driven: Qt Test calls the twin first, then
 * runs the test once per row, and QFETCH reads that row's columns by name. Configs are built from
 * a short JSON text in memory, so a test sets its own language and leaves nothing behind for the
 * next one.
 */
#include <QtTest>
#include <nlohmann/json.hpp>
#include <set>

#include "core/config.h"
#include "i18n/i18n.h"
#include "i18n/translation_table.h"
#include "support/test_home.h"

using namespace talvoro;

namespace {
// The code is pasted into the JSON text unescaped, so it must hold no quote or backslash. With ru
// the parsed text is {"ui": {"language": "ru"}}.
Config config_with_language(const std::string& language) {
    return Config(Json::parse(R"({"ui": {"language": ")" + language + R"("}})"));
}
}  // namespace

class I18nTest : public QObject {
    Q_OBJECT
private slots:
    void table_has_every_key_once_in_both_languages() {
        std::set<std::string> keys;
        for (const auto& row : translation_rows()) {
            // insert() reports false in second when the key is already in the set, so a repeated
            // key fails here and is printed as the message.
            QVERIFY2(keys.insert(row.key).second, row.key);
            // Reads the first character of each text, which is the terminating zero for an empty
            // one, so both languages need real text in each row.
            QVERIFY(*row.en && *row.ru);
        }
        // A lower bound, so new rows need no change here, while a table that shrinks below 224
        // keys fails.
        QVERIFY(keys.size() >= 224);
    }

    void lookup_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("en filled") << "en"
                                   << "core_disabled"
                                   << "reason"
                                   << "no engine"
                                   << "Core disabled: no engine";
        QTest::newRow("ru filled") << "ru"
                                   << "core_disabled"
                                   << "reason"
                                   << "no engine"
                                   << "Ядро отключено: no engine";
        // A call without values returns the text unfilled, braces included.
        QTest::newRow("no values keeps braces") << "en"
                                                << "add_files_count"
                                                << ""
                                                << ""
                                                << "{count} files";
        QTest::newRow("ru count") << "ru"
                                  << "add_files_count"
                                  << "count"
                                  << "3"
                                  << "Файлов: 3";
        // A value whose name the text does not use is ignored, and a placeholder without a value
        // stays visible instead of becoming blank.
        QTest::newRow("unused value, missing name") << "en"
                                                    << "notify_added_text"
                                                    << "other"
                                                    << "x"
                                                    << "Added to downloads: {name}";
        // An unknown key comes back as its own text.
        QTest::newRow("unknown key") << "ru"
                                     << "no_such_key"
                                     << ""
                                     << ""
                                     << "no_such_key";
        QTest::newRow("unknown language") << "de"
                                          << "tab_active"
                                          << ""
                                          << ""
                                          << "Active";
        // Codes in the config are matched by exact case, so RU falls back to English just as de
        // does, although language_for_locale accepts RU.
        QTest::newRow("upper-case code") << "RU"
                                         << "tab_active"
                                         << ""
                                         << ""
                                         << "Active";
    }

    void lookup() {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(QString, expected);
        Config config = config_with_language(language.toStdString());
        // A row with an empty name takes the call without values, so both ways of calling t() are
        // covered.
        std::string text = name.isEmpty() ? t(key.toStdString(), config)
                                          : t(key.toStdString(), config,
                                              {{name.toStdString(), value.toStdString()}});
        QCOMPARE(QString::fromStdString(text), expected);
    }

    void placeholder_rules_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("filled");
        QTest::newRow("plain") << "a {n} b" << true << "a 7 b";
        // Doubled braces stand for literal ones: {{n}} gives {n}, not {7}, and the single {n}
        // after it gives 7.
        QTest::newRow("escaped braces") << "{{n}} {n}" << true << "{n} 7";
        QTest::newRow("unclosed") << "a {n" << false << "";
        QTest::newRow("stray close") << "a } b" << false << "";
        QTest::newRow("missing value") << "{m}" << false << "";
        QTest::newRow("positional") << "{}" << false << "";
    }

    void placeholder_rules() {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, filled);
        // The marker shows that a failed fill leaves the output argument unchanged; the filled
        // column is not used for those rows.
        std::string out = "untouched";
        QCOMPARE(fill_placeholders(text.toStdString(), {{"n", "7"}}, out), ok);
        QCOMPARE(QString::fromStdString(out), ok ? filled : QString("untouched"));
    }

    void empty_language_follows_system_locale() {
        QCOMPARE(language_for_locale("ru_RU"), std::string("ru"));
        QCOMPARE(language_for_locale("RU"), std::string("ru"));
        QCOMPARE(language_for_locale("en_US"), std::string("en"));
        QCOMPARE(language_for_locale(""), std::string("en"));
        Config config = config_with_language("");
        // The expected value comes from the machine's own locale, so the test holds on a system in
        // any language.
        QCOMPARE(get_language(config), language_for_locale(QLocale::system().name().toStdString()));
    }

    void translator_follows_language_changes() {
        Config config = config_with_language("ru");
        Translator tr(config);
        QCOMPARE(QString::fromStdString(tr("tab_active")), QString("Активные"));
        // The same Translator object must give the new text, so it may not keep the language it
        // saw when it was built.
        config.set({"ui", "language"}, "en");
        QCOMPARE(QString::fromStdString(tr("tab_active")), QString("Active"));
    }
};

TALVORO_TEST_MAIN(I18nTest)
#include "test_i18n.moc"
