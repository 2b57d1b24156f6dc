/*
 * Checks the two JSON writers and the depth-limited parser with tables of rows. For the writers,
 * one input is parsed once and dumped in a one-line form and an indented form, both with non-ASCII
 * text escaped. For the parser, a row gives a text and whether parse_json() should return a value,
 * with the cases placed around kMaxJsonDepth. The tests share no state.
 */
#include <QtTest>
#include <nlohmann/json.hpp>

#include "core/json_format.h"
#include "support/test_home.h"

using namespace talvoro;

class JsonFormatTest : public QObject {
    Q_OBJECT
private slots:
    // The indented texts are ordinary literals, where a backslash must be doubled to stand for the
    // one in the output; the raw literals of the other columns show it as written.
    void forms_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("spaced");
        QTest::addColumn<QString>("pretty");
        QTest::newRow("open request")
            << R"({"cmd":"open","paths":["/tmp/a b.torrent","Фильм"]})"
            << R"({"cmd": "open", "paths": ["/tmp/a b.torrent", "\u0424\u0438\u043b\u044c\u043c"]})"
            << "{\n  \"cmd\": \"open\",\n  \"paths\": [\n    \"/tmp/a b.torrent\",\n"
               "    \"\\u0424\\u0438\\u043b\\u044c\\u043c\"\n  ]\n}";
        // Empty containers stay closed up in the indented form, with no line break between the
        // brackets.
        QTest::newRow("empty containers") << R"({"a":{},"b":[]})"
                                          << R"({"a": {}, "b": []})"
                                          << "{\n  \"a\": {},\n  \"b\": []\n}";
        // U+1F600 minus 0x10000 is 0xF600; the top ten bits 0x3D give d83d and the low ten bits
        // 0x200 give de00.
        QTest::newRow("emoji pair") << R"(["😀"])"
                                    << R"(["\ud83d\ude00"])"
                                    << "[\n  \"\\ud83d\\ude00\"\n]";
        QTest::newRow("numbers")
            << R"({"x":1.5,"y":-3,"z":true,"n":null})"
            << R"({"x": 1.5, "y": -3, "z": true, "n": null})"
            << "{\n  \"x\": 1.5,\n  \"y\": -3,\n  \"z\": true,\n  \"n\": null\n}";
    }

    void forms() {
        QFETCH(QString, input);
        QFETCH(QString, spaced);
        QFETCH(QString, pretty);
        // The library's own parser is used here, so a fault in parse_json() cannot show up as a
        // writer failure.
        Json value = Json::parse(input.toStdString());
        QCOMPARE(QString::fromStdString(dump_spaced(value)), spaced);
        QCOMPARE(QString::fromStdString(dump_pretty(value)), pretty);
    }

    void nesting_limit_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("accepted");
        // A depth of 2 with square brackets gives [[]].
        auto nested = [](int depth, char open, char close) {
            return QByteArray(depth, open) + QByteArray(depth, close);
        };
        QTest::newRow("at the limit") << nested(kMaxJsonDepth, '[', ']') << true;
        QTest::newRow("one past") << nested(kMaxJsonDepth + 1, '[', ']') << false;
        QTest::newRow("hostile depth") << nested(150000, '[', ']') << false;
        QByteArray objects;
        // The loop includes its upper bound, so it opens one object more than the limit, and the
        // closing braces match that count. With a limit of 2 the text would hold three nested
        // objects around the 1.
        for (int i = 0; i <= kMaxJsonDepth; ++i)
            objects += "{\"a\":";
        objects += "1" + QByteArray(kMaxJsonDepth + 1, '}');
        QTest::newRow("objects one past") << objects << false;
        // Brackets inside strings, also after escaped quotes, are text, not nesting.
        QTest::newRow("brackets in strings")
            << "[\"" + QByteArray(500, '[') + "\\\"" + QByteArray(500, '{') + "\"]" << true;
    }

    void nesting_limit() {
        QFETCH(QByteArray, text);
        QFETCH(bool, accepted);
        QCOMPARE(parse_json(text.toStdString()).has_value(), accepted);
    }

    // An array is a valid root for parse_json(); load_config() is stricter and wants an object.
    void parse_rejects_bad_text() {
        QVERIFY(!parse_json("{oops").has_value());
        QVERIFY(parse_json("[]").has_value());
    }
};

TALVORO_TEST_MAIN(JsonFormatTest)
#include "test_json_format.moc"
