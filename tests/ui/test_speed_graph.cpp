/*
 * Checks the traffic graph and the panel around it by feeding them chosen samples and reading back
 * what they kept, wrote and painted. The graph tests call add_sample, draw the widget into an
 * image and compare exact pixel colours, so widget sizes and probe coordinates belong together and
 * must change together. The counter test passes explicit times to feed() instead of waiting. The
 * DHT tests set up the replies of a TestCore before they build the panel. Each test builds its own
 * graph or panel, so no state passes between them.
 */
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

// Written out here rather than asked of the widget, so a colour changed in the graph fails these
// tests until it is changed here too.
const QColor DOWN("#6D4CFF");
const QColor UP("#3FE0B6");
const QColor BACKGROUND(15, 20, 32);

QImage render(SpeedGraph& graph) {
    QImage image(graph.size(), QImage::Format_RGB32);
    // White differs from both line colours and from the dark background, so a pixel the graph
    // leaves unpainted cannot pass for a painted one.
    image.fill(Qt::white);
    graph.render(&image);
    return image;
}

// Rows of column x painted in `colour`.
QList<int> rows_with(const QImage& image, int x, const QColor& colour) {
    // The match is exact: antialiased pixels blended with the background are left out. Rows are
    // collected from the top down, so first() is the highest point of the line in that column.
    QList<int> rows;
    for (int y = 0; y < image.height(); ++y)
        if (image.pixelColor(x, y) == colour)
            rows.append(y);
    return rows;
}

// The label texts below are compared word for word, so the language is fixed instead of left to
// the default.
Config english_config() {
    Config config(default_config());
    config.set({"ui", "language"}, "en");
    return config;
}

class PaintCounter : public QObject {
public:
    explicit PaintCounter(int& paints) : _paints(paints) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++_paints;
        // Returning false lets the paint event go on to the graph, which still draws itself.
        return false;
    }

private:
    int& _paints;
};

}  // namespace

class SpeedGraphTest : public QObject {
    Q_OBJECT
private slots:
    void keeps_last_sixty_samples() {
        SpeedGraph graph;
        QCOMPARE(graph.max_points(), 60);
        // 75 samples overflow the 60 places by 15, so values 0 to 14 drop out: the oldest download
        // left is 15 and the oldest upload 1000 + 15 = 1015.
        for (int i = 0; i < 75; ++i)
            graph.add_sample(i, 1000 + i);
        QCOMPARE(graph.down_history().size(), size_t(60));
        QCOMPARE(graph.up_history().size(), size_t(60));
        QCOMPARE(graph.down_history().front(), 15.0);
        QCOMPARE(graph.down_history().back(), 74.0);
        QCOMPARE(graph.up_history().front(), 1015.0);
    }

    // An idle session feeds zeros every second: a flat line is not painted again, a rate
    // and the first points are.
    void flat_zero_line_is_not_painted_again() {
        SpeedGraph graph;
        graph.resize(300, 120);
        graph.show();
        // A window that is not exposed gets no paint events, and the "not painted" check below
        // would then pass for the wrong reason.
        QVERIFY(QTest::qWaitForWindowExposed(&graph));
        int paints = 0;
        PaintCounter counter(paints);
        // The counter is declared after the graph and so is destroyed first; Qt drops a destroyed
        // filter object from the widget it watched.
        graph.installEventFilter(&counter);
        const auto painted_after = [&](double down, double up) {
            paints = 0;
            graph.add_sample(down, up);
            // An update is delivered later through the event loop, so posted events are sent and
            // the loop runs for 20 ms before the count is read.
            QCoreApplication::sendPostedEvents();
            QTest::qWait(20);
            return paints > 0;
        };
        // One point makes no line and the second completes it, so both change the picture. The
        // third zero leaves the same flat line.
        QVERIFY(painted_after(0, 0));
        QVERIFY(painted_after(0, 0));
        QVERIFY(!painted_after(0, 0));
        QVERIFY(painted_after(0, 3));
        // This sample is zero too, but the 3 before it is still in the history, so the line has
        // moved.
        QVERIFY(painted_after(0, 0));
    }

    void both_lines_share_one_scale_with_its_top_written() {
        SpeedGraph graph;
        graph.resize(240, 120);
        // A download spike at the end: the steady 5 KB/s upload stays near the bottom, on
        // the same scale, instead of climbing to a peak of its own.
        for (int i = 0; i < 60; ++i)
            graph.add_sample(i == 59 ? 5000.0 : 0.0, 5.0);
        // The peak of 5000 KB/s is 4.88 MB/s, which rounds up to a top of 5 MB/s, or 5120 KB/s.
        QCOMPARE(graph.scale_top_kb(), 5.0 * 1024);
        QCOMPARE(graph.scale_text(), QString("5.0 MB/s"));
        const QImage image = render(graph);
        const QList<int> up_rows = rows_with(image, 120, UP);
        QVERIFY2(!up_rows.isEmpty(), "upload line missing");
        // 5 of 5120 KB/s is about a tenth of a pixel on a graph 120 pixels high, so the upload has
        // to stay in the last rows.
        for (int y : up_rows)
            QVERIFY2(y >= 116, qPrintable(QString("upload row %1").arg(y)));
        QVERIFY(!rows_with(image, 238, DOWN).isEmpty());
        // The newest sample sits at the right edge, and 5000 of 5120 is 98% of the scale, so the
        // spike comes close to the top.
        QVERIFY(rows_with(image, 238, DOWN).first() < 30);
        // The top value stands in the corner, in the label colour.
        int label_pixels = 0;
        for (int y = 12; y < 30; ++y)
            for (int x = 4; x < 90; ++x)
                label_pixels += image.pixelColor(x, y) != BACKGROUND;
        QVERIFY(label_pixels > 20);
    }

    // Qt Test runs the _data slot first and then the slot of the same name once per row; QFETCH
    // finds a value by its column name.
    void scale_steps_and_floor_data() {
        QTest::addColumn<double>("peak_kb");
        QTest::addColumn<QString>("top");
        QTest::newRow("idle") << 0.0 << "10.0 KB/s";
        QTest::newRow("noise") << 0.4 << "10.0 KB/s";
        // The top is a round step above the peak, never below 10 KB/s: 10.5 gives 20, 130 gives
        // 200, and 60000 KB/s, which is 58.6 MB/s, gives 100 MB/s.
        QTest::newRow("just over the floor") << 10.5 << "20.0 KB/s";
        QTest::newRow("hundreds") << 130.0 << "200.0 KB/s";
        QTest::newRow("megabyte") << 700.0 << "1.0 MB/s";
        QTest::newRow("megabytes") << 1500.0 << "2.0 MB/s";
        QTest::newRow("fast") << 60000.0 << "100.0 MB/s";
    }
    void scale_steps_and_floor() {
        QFETCH(double, peak_kb);
        QFETCH(QString, top);
        SpeedGraph graph;
        // The peak goes into the older sample of the upload and half of it into the newer one of
        // the download, so the scale must look at both series and at past samples.
        graph.add_sample(0.0, peak_kb);
        graph.add_sample(peak_kb / 2, 0.0);
        QCOMPARE(graph.scale_text(), top);
        graph.set_language("ru");
        QVERIFY(graph.scale_text().endsWith(QString::fromUtf8("/с")));
    }

    void idle_noise_stays_flat() {
        SpeedGraph graph;
        graph.resize(240, 120);
        for (int i = 0; i < 60; ++i)
            graph.add_sample(0.01 * (i % 7), 0.05 * (i % 3));  // a few bytes per second
        // The largest values are 0.06 down and 0.10 up. Against the 10 KB/s floor that is at most
        // 1% of the height, about one pixel.
        const QImage image = render(graph);
        for (int x = 100; x < 240; x += 7)
            for (const QColor& colour : {DOWN, UP})
                for (int y : rows_with(image, x, colour))
                    QVERIFY2(y >= 115, qPrintable(QString("x %1 y %2").arg(x).arg(y)));
    }

    void zero_samples_draw_flat_lines_on_the_bottom() {
        SpeedGraph graph;
        graph.resize(200, 120);
        for (int i = 0; i < 10; ++i)
            graph.add_sample(0, 0);
        const QImage image = render(graph);
        // Ten samples are far fewer than sixty, yet the line must already cross both of these
        // columns.
        for (int x : {100, 180}) {
            // Both lines lie on the same row here, and the upload colour is the one seen.
            QCOMPARE(rows_with(image, x, UP), QList<int>{119});
            for (int y = 12; y < 117; ++y)
                QCOMPARE(image.pixelColor(x, y), BACKGROUND);
        }
    }

    void background_and_outline_follow_the_theme() {
        SpeedGraph graph;
        graph.resize(200, 120);
        graph.add_sample(50, 50);  // one sample: no line yet
        QImage image = render(graph);
        QCOMPARE(image.pixelColor(0, 60), QColor(35, 45, 70));
        QCOMPARE(image.pixelColor(199, 60), QColor(35, 45, 70));
        QCOMPARE(image.pixelColor(150, 0), QColor(35, 45, 70));
        for (int y = 12; y < 119; ++y) {
            QCOMPARE(image.pixelColor(150, y), BACKGROUND);
            QVERIFY(image.pixelColor(150, y) != DOWN);
        }
        QVERIFY(graph.minimumHeight() >= 120);

        graph.set_theme("light");
        image = render(graph);
        QCOMPARE(image.pixelColor(150, 60), QColor("#FFFFFF"));
        QCOMPARE(image.pixelColor(0, 60), QColor("#D7DCEB"));
        graph.set_theme("dark");
        QCOMPARE(render(graph).pixelColor(150, 60), BACKGROUND);
    }

    void panel_line_and_counters() {
        Config config = english_config();
        config.set({"dht"}, false);
        testing::TestCore core;
        SpeedPanel panel(config, Translator(config), &core, nullptr, 1000.0);
        QCOMPARE(panel.speed_label()->text(),
                 QString("Download: 0 KB/s    Upload: 0 KB/s    DHT: Off"));

        // Two seconds have passed since the start time 1000.0 given to the constructor, so 2048
        // B/s adds 4096 bytes and 1024 B/s adds 2048.
        panel.feed(2048, 1024, 1002.0);
        QCOMPARE(panel.session_down_bytes(), 4096.0);
        QCOMPARE(panel.session_up_bytes(), 2048.0);
        QCOMPARE(panel.speed_label()->text(),
                 QString("Download: 2.0 KB/s    Upload: 1.0 KB/s    Downloaded: 4.0 KB    "
                         "Uploaded: 2.0 KB    DHT: Off"));
        // The panel is fed bytes per second, while the graph receives KB/s: 2048 / 1024 = 2.0.
        QCOMPARE(panel.speed_graph()->down_history().back(), 2.0);

        // A clock that steps back adds nothing; idle passes keep the counters.
        panel.feed(4096, 4096, 1001.0);
        panel.feed(0, 0, 1010.0);
        QCOMPARE(panel.session_down_bytes(), 4096.0);
        QCOMPARE(panel.last_stat_ts(), 1010.0);
        QVERIFY(panel.speed_label()->text().startsWith("Download: 0 KB/s    Upload: 0 KB/s"));

        // No new Translator is handed over: apply_language() has to pick up the change from the
        // configuration.
        config.set({"ui", "language"}, "ru");
        panel.apply_language();
        QVERIFY2(panel.speed_label()->text().contains(QString::fromUtf8("0 КБ/с")),
                 qPrintable(panel.speed_label()->text()));
        // Sizes follow the language like the speeds.
        QVERIFY(panel.speed_label()->text().contains(QString::fromUtf8("4.0 КБ")));
    }

    void dht_text_data() {
        QTest::addColumn<bool>("config_dht");
        QTest::addColumn<QString>("enable_dht");  // "<none>": not reported
        QTest::addColumn<int>("nodes");
        QTest::addColumn<bool>("engine_fails");
        QTest::addColumn<QString>("text");
        QTest::newRow("off, not reported") << false << "<none>" << 7 << false << "DHT: Off";
        // An empty report counts as no report, so the configuration decides, as in the row above.
        QTest::newRow("off, empty report") << false << "" << 7 << false << "DHT: Off";
        QTest::newRow("engine says on") << false << "True" << 42 << false << "DHT: 42";
        QTest::newRow("engine says off") << true << "false" << 42 << false << "DHT: Off";
        QTest::newRow("engine says 0") << true << "0" << 3 << false << "DHT: Off";
        QTest::newRow("on, not reported") << true << "<none>" << 9 << false << "DHT: 9";
        QTest::newRow("engine fails") << true << "True" << 9 << true << "DHT: 0";
        // When the call fails, the "True" set in the core is out of reach and the configuration
        // decides; with DHT configured on, the node count falls back to 0.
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
        // DHT is on in the default configuration, so without an engine the text shows zero nodes
        // and not "Off".
        QCOMPARE(QString::fromStdString(panel._dht_status_text()), QString("DHT: 0"));
    }

    void graph_visibility_follows_setting() {
        Config config = english_config();
        SpeedPanel panel(config, Translator(config), nullptr);
        // The panel is never shown, so isVisible() would be false throughout; isHidden() tells
        // whether the graph itself was hidden.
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
