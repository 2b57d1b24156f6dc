/*
 * Checks the text that format_bytes, format_rate and format_eta produce for sizes, speeds and
 * remaining times. Most tests are table driven: Qt Test calls the slot ending in `_data` first,
 * then runs its partner once for each row, and QFETCH picks the values by column name and type.
 * The rows sit mainly at the edges where a unit changes, where rounding decides, or where there is
 * no value to show. English and Russian units are covered, with "de" standing for a code that gets
 * the English ones.
 */
#include <QtTest>
#include <clocale>

#include "client/format.h"
#include "support/test_home.h"

using namespace talvoro;

class FormatTest : public QObject {
    Q_OBJECT
private slots:
    // Gives all tests the same starting locale, whatever the machine is set to.
    void initTestCase() { std::setlocale(LC_ALL, "C.UTF-8"); }

    void bytes_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        // The unit is chosen before rounding: 1048575 is still below 1 MB, so it shows as 1024.0
        // KB and not 1.0 MB. PB is the last unit, so larger values just grow. 1.25 is an exact tie
        // in binary and goes to the even digit, 1.2, while 1.35 is stored slightly above the tie
        // and gives 1.4.
        const std::pair<double, const char*> rows[] = {{0, "0.0 B"},
                                                       {1023, "1023.0 B"},
                                                       {1024, "1.0 KB"},
                                                       {1536, "1.5 KB"},
                                                       {1048575, "1024.0 KB"},
                                                       {1048576, "1.0 MB"},
                                                       {1073741824, "1.0 GB"},
                                                       {-5, "-5.0 B"},
                                                       {1.25, "1.2 B"},
                                                       {1.35, "1.4 B"},
                                                       {1099511627776.0, "1.0 TB"},
                                                       {1125899906842624.0, "1.0 PB"},
                                                       {1125899906842624.0 * 1024, "1024.0 PB"}};
        for (auto [value, text] : rows)
            QTest::newRow(text) << value << QString(text);
    }
    void bytes() {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(format_bytes(value)), text);
    }
    // An absent value is not zero: zero gives "0.0 B", no value gives two dashes.
    void bytes_absent() { QCOMPARE(format_bytes(std::nullopt), std::string("--")); }

    void bytes_in_the_window_language_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("text");
        QTest::newRow("ru B") << 0.0 << "ru"
                              << "0.0 Б";
        QTest::newRow("ru KB") << 1536.0 << "ru"
                               << "1.5 КБ";
        QTest::newRow("ru MB") << 38.1 * 1048576 << "ru"
                               << "38.1 МБ";
        QTest::newRow("ru GB") << 1073741824.0 << "ru"
                               << "1.0 ГБ";
        QTest::newRow("ru TB") << 1099511627776.0 << "ru"
                               << "1.0 ТБ";
        QTest::newRow("ru PB") << 1125899906842624.0 * 1024 << "ru"
                               << "1024.0 ПБ";
        QTest::newRow("en MB") << 38.1 * 1048576 << "en"
                               << "38.1 MB";
        QTest::newRow("other code") << 1536.0 << "de"
                                    << "1.5 KB";
    }
    void bytes_in_the_window_language() {
        QFETCH(double, value);
        QFETCH(QString, lang);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(format_bytes(value, lang.toStdString())), text);
        // The dashes are the same in each language, so this is repeated for every row.
        QCOMPARE(format_bytes(std::nullopt, lang.toStdString()), std::string("--"));
    }

    // Unlike sizes, rates below 1024 have no decimals, and zero or less reads as 0 KB/s rather
    // than 0 B/s.
    void rates_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << "en"
                              << "0 KB/s";
        QTest::newRow("negative ru") << -4.0 << "ru"
                                     << "0 КБ/с";
        QTest::newRow("512") << 512.0 << "en"
                             << "512 B/s";
        // The fraction is cut off, not rounded; rounding would show 1024 B/s just below the step
        // to 1.0 KB/s.
        QTest::newRow("1023.5") << 1023.5 << "en"
                                << "1023 B/s";
        QTest::newRow("1023.9") << 1023.9 << "en"
                                << "1023 B/s";
        QTest::newRow("1024") << 1024.0 << "en"
                              << "1.0 KB/s";
        QTest::newRow("1048575") << 1048575.0 << "en"
                                 << "1024.0 KB/s";
        QTest::newRow("1048576") << 1048576.0 << "en"
                                 << "1.0 MB/s";
        QTest::newRow("ru MB") << 1048576.0 * 3 << "ru"
                               << "3.0 МБ/с";
        QTest::newRow("ru B") << 10.0 << "ru"
                              << "10 Б/с";
        QTest::newRow("other lang") << 10.0 << "de"
                                    << "10 B/s";
    }
    void rates() {
        QFETCH(double, value);
        QFETCH(QString, lang);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(format_rate(value, lang.toStdString())), text);
    }

    void eta_data() {
        QTest::addColumn<long long>("seconds");
        QTest::addColumn<QString>("text");
        // Two units at most are shown, and the smaller rest is dropped. 3599 is 59 * 60 + 59, so
        // "59m 59s"; 359999 is one second short of 100 hours and still gives "99h 59m", while
        // 360000 becomes ">99h". A negative number means there is no estimate.
        const std::pair<long long, const char*> rows[] = {
            {0, "0s"},       {59, "59s"},         {60, "1m 0s"},    {3599, "59m 59s"},
            {3600, "1h 0m"}, {359999, "99h 59m"}, {360000, ">99h"}, {-1, "--"}};
        for (auto [seconds, text] : rows)
            QTest::newRow(text) << seconds << QString(text);
    }
    void eta() {
        QFETCH(long long, seconds);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(format_eta(seconds)), text);
    }

    void eta_in_the_window_language_data() {
        QTest::addColumn<long long>("seconds");
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("text");
        const std::tuple<long long, const char*, const char*> rows[] = {
            {0, "ru", "0 с"},          {284, "ru", "4 мин 44 с"},
            {3600, "ru", "1 ч 0 мин"}, {359999, "ru", "99 ч 59 мин"},
            {360000, "ru", ">99 ч"},   {-1, "ru", "--"},
            {284, "en", "4m 44s"},     {284, "de", "4m 44s"}};
        // The language is part of the row name because "4m 44s" is expected for both "en" and
        // "de", and equal names could not be told apart in a report.
        for (auto [seconds, lang, text] : rows)
            QTest::newRow((std::string(lang) + " " + text).c_str())
                << seconds << QString(lang) << QString(text);
    }
    void eta_in_the_window_language() {
        QFETCH(long long, seconds);
        QFETCH(QString, lang);
        QFETCH(QString, text);
        QCOMPARE(QString::fromStdString(format_eta(seconds, lang.toStdString())), text);
    }

    void decimal_point_ignores_locale() {
        // setlocale returns null when the locale is not installed, and then there is nothing to
        // test. Russian uses a decimal comma, so a formatter that followed the locale would give
        // "1,5 KB".
        if (!std::setlocale(LC_NUMERIC, "ru_RU.UTF-8"))
            QSKIP("no Russian locale installed");
        QCOMPARE(format_bytes(1536), std::string("1.5 KB"));
        // The numeric locale belongs to the whole process, so it is set back for whatever runs
        // next.
        std::setlocale(LC_NUMERIC, "C");
    }
};

TALVORO_CORE_TEST_MAIN(FormatTest)
#include "test_format.moc"
