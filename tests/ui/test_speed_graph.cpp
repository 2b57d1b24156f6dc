#include <QLabel>
#include <QtTest>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "i18n/i18n.h"
#include "support/test_core.h"
#include "support/test_home.h"
#include "ui/shell/speed_graph.h"
#include "ui/shell/speed_panel.h"

using namespace talvoro;

namespace {

const QColor DOWN("#6D4CFF");
const QColor UP("#3FE0B6");
const QColor BACKGROUND(15, 20, 32);

QImage render(SpeedGraph& graph) {
    QImage image(graph.size(), QImage::Format_RGB32);
    image.fill(Qt::white);
    graph.render(&image);
    return image;
}

// Rows of column x painted in `colour`.
QList<int> rows_with(const QImage& image, int x, const QColor& colour) {
    QList<int> rows;
    for (int y = 0; y < image.height(); ++y)
        if (image.pixelColor(x, y) == colour)
            rows.append(y);
    return rows;
}

Config english_config() {
    Config config(default_config());
    config.set({"ui", "language"}, "en");
    return config;
}

}  // namespace

class SpeedGraphTest : public QObject {
    Q_OBJECT
private slots:
    void keeps_last_sixty_samples() {
        SpeedGraph graph;
        QCOMPARE(graph.max_points(), 60);
        for (int i = 0; i < 75; ++i)
            graph.add_sample(i, 1000 + i);
        QCOMPARE(graph.down_history().size(), size_t(60));
        QCOMPARE(graph.up_history().size(), size_t(60));
        QCOMPARE(graph.down_history().front(), 15.0);
        QCOMPARE(graph.down_history().back(), 74.0);
        QCOMPARE(graph.up_history().front(), 1015.0);
    }

    void each_line_scales_to_its_own_peak() {
        SpeedGraph graph;
        graph.resize(240, 120);
        // A download spike at the end must not flatten the steady upload line.
        for (int i = 0; i < 60; ++i)
            graph.add_sample(i == 59 ? 5000.0 : 0.0, 5.0);
        const QImage image = render(graph);
        const int mid = 120;
        const QList<int> up_rows = rows_with(image, mid, UP);
        QVERIFY2(!up_rows.isEmpty(), "upload line missing");
        // Its own peak sits 10 pixels below the top edge.
        for (int y : up_rows)
            QVERIFY2(y >= 8 && y <= 12, qPrintable(QString("upload row %1").arg(y)));
        // The download line runs along the bottom edge until the spike.
        const QList<int> down_rows = rows_with(image, mid, DOWN);
        QVERIFY(!down_rows.isEmpty());
        for (int y : down_rows)
            QVERIFY(y >= 117);
        // Near the right edge the download line climbs to its peak.
        QVERIFY(!rows_with(image, 238, DOWN).isEmpty());
        QVERIFY(rows_with(image, 238, DOWN).first() < 30);
    }

    void zero_samples_draw_flat_lines_on_the_bottom() {
        SpeedGraph graph;
        graph.resize(200, 120);
        for (int i = 0; i < 10; ++i)
            graph.add_sample(0, 0);
        const QImage image = render(graph);
        for (int x : {20, 100, 180}) {
            QCOMPARE(rows_with(image, x, UP), QList<int>{119});
            for (int y = 1; y < 117; ++y)
                QCOMPARE(image.pixelColor(x, y), BACKGROUND);
        }
    }

    void background_outline_and_single_sample() {
        SpeedGraph graph;
        graph.resize(100, 120);
        graph.add_sample(50, 50);  // one sample: no line yet
        const QImage image = render(graph);
        QCOMPARE(image.pixelColor(0, 60), QColor(35, 45, 70));
        QCOMPARE(image.pixelColor(99, 60), QColor(35, 45, 70));
        QCOMPARE(image.pixelColor(50, 0), QColor(35, 45, 70));
        for (int y = 1; y < 119; ++y)
            QCOMPARE(image.pixelColor(50, y), BACKGROUND);
        QVERIFY(graph.minimumHeight() >= 120);
    }

    void panel_line_and_counters() {
        Config config = english_config();
        config.set({"dht"}, false);
        testing::TestCore core;
        SpeedPanel panel(config, Translator(config), &core, nullptr, 1000.0);
        QCOMPARE(panel.speed_label()->text(),
                 QString("Download: 0 KB/s    Upload: 0 KB/s    DHT: Off"));

        panel.feed(2048, 1024, 1002.0);
        QCOMPARE(panel.session_down_bytes(), 4096.0);
        QCOMPARE(panel.session_up_bytes(), 2048.0);
        QCOMPARE(panel.speed_label()->text(),
                 QString("Download: 2.0 KB/s    Upload: 1.0 KB/s    Downloaded: 4.0 KB    "
                         "Uploaded: 2.0 KB    DHT: Off"));
        QCOMPARE(panel.speed_graph()->down_history().back(), 2.0);

        // A clock that steps back adds nothing; idle passes keep the counters.
        panel.feed(4096, 4096, 1001.0);
        panel.feed(0, 0, 1010.0);
        QCOMPARE(panel.session_down_bytes(), 4096.0);
        QCOMPARE(panel.last_stat_ts(), 1010.0);
        QVERIFY(panel.speed_label()->text().startsWith("Download: 0 KB/s    Upload: 0 KB/s"));

        config.set({"ui", "language"}, "ru");
        panel.apply_language();
        QVERIFY2(panel.speed_label()->text().contains(QString::fromUtf8("0 КБ/с")),
                 qPrintable(panel.speed_label()->text()));
        QVERIFY(panel.speed_label()->text().contains(QString::fromUtf8("4.0 KB")));
    }

    void dht_text_data() {
        QTest::addColumn<bool>("config_dht");
        QTest::addColumn<QString>("enable_dht");  // "<none>": not reported
        QTest::addColumn<int>("nodes");
        QTest::addColumn<bool>("engine_fails");
        QTest::addColumn<QString>("text");
        QTest::newRow("off, not reported") << false << "<none>" << 7 << false << "DHT: Off";
        QTest::newRow("off, empty report") << false << "" << 7 << false << "DHT: Off";
        QTest::newRow("engine says on") << false << "True" << 42 << false << "DHT: 42";
        QTest::newRow("engine says off") << true << "false" << 42 << false << "DHT: Off";
        QTest::newRow("engine says 0") << true << "0" << 3 << false << "DHT: Off";
        QTest::newRow("on, not reported") << true << "<none>" << 9 << false << "DHT: 9";
        QTest::newRow("engine fails") << true << "True" << 9 << true << "DHT: 0";
        QTest::newRow("engine fails, off") << false << "True" << 9 << true << "DHT: Off";
    }
    void dht_text() {
        QFETCH(bool, config_dht);
        QFETCH(QString, enable_dht);
        QFETCH(int, nodes);
        QFETCH(bool, engine_fails);
        QFETCH(QString, text);
        Config config = english_config();
        config.set({"dht"}, config_dht);
        testing::TestCore core;
        if (enable_dht != "<none>")
            core.session_debug.enable_dht = enable_dht.toStdString();
        core.session_debug.dht_nodes = nodes;
        if (engine_fails)
            core.failing.insert("get_session_debug");
        SpeedPanel panel(config, Translator(config), &core);
        QCOMPARE(QString::fromStdString(panel._dht_status_text()), text);
    }

    void no_engine_follows_configuration() {
        Config config = english_config();
        SpeedPanel panel(config, Translator(config), nullptr);
        QCOMPARE(QString::fromStdString(panel._dht_status_text()), QString("DHT: 0"));
    }

    void graph_visibility_follows_setting() {
        Config config = english_config();
        SpeedPanel panel(config, Translator(config), nullptr);
        QVERIFY(!panel.speed_graph()->isHidden());
        config.set({"ui", "show_speed_graph"}, false);
        panel._apply_speed_graph_visibility();
        QVERIFY(panel.speed_graph()->isHidden());
        QVERIFY(!panel.speed_label()->isHidden());
        config.set({"ui", "show_speed_graph"}, true);
        panel._apply_speed_graph_visibility();
        QVERIFY(!panel.speed_graph()->isHidden());
    }
};

TALVORO_TEST_MAIN(SpeedGraphTest)
#include "test_speed_graph.moc"
