#include "ui/shell/speed_graph.h"

#include <QPainter>
#include <QPen>
#include <QPointF>
#include <QVarLengthArray>
#include <algorithm>

namespace talvoro {

namespace {

void append_capped(std::deque<double>& history, double value, int max_points) {
    history.push_back(value);
    while (history.size() > static_cast<size_t>(std::max(max_points, 0)))
        history.pop_front();
}

void draw_line(QPainter& painter, const std::deque<double>& history, const QColor& color, int width,
               int height) {
    const size_t n = history.size();
    if (n < 2)
        return;
    const double top = *std::max_element(history.begin(), history.end());
    const double peak = top > 0 ? top : 1.0;
    const double step =
        static_cast<double>(width) / static_cast<double>(std::max<size_t>(1, n - 1));
    QVarLengthArray<QPointF, 64> points;
    for (size_t i = 0; i < n; ++i)
        points.append(
            QPointF(static_cast<double>(i) * step, height - history[i] / peak * (height - 10)));
    painter.setPen(QPen(color, 2));
    painter.drawPolyline(points.constData(), static_cast<int>(points.size()));
}

}  // namespace

SpeedGraph::SpeedGraph(QWidget* parent, int max_points) : QWidget(parent), _max_points(max_points) {
    setMinimumHeight(120);
}

void SpeedGraph::add_sample(double down_kb, double up_kb) {
    append_capped(_down_history, down_kb, _max_points);
    append_capped(_up_history, up_kb, _max_points);
    update();
}

void SpeedGraph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const int w = width();
    const int h = height();
    painter.fillRect(rect(), QColor(15, 20, 32));
    painter.setPen(QPen(QColor(35, 45, 70), 1));
    painter.drawRect(0, 0, w - 1, h - 1);
    draw_line(painter, _down_history, QColor("#6D4CFF"), w, h);
    draw_line(painter, _up_history, QColor("#3FE0B6"), w, h);
}

}  // namespace talvoro
