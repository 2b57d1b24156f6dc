#include "ui/shell/speed_graph.h"

#include <QPainter>
#include <QPen>
#include <QPointF>
#include <QVarLengthArray>
#include <algorithm>
#include <cmath>

#include "client/format.h"
#include "ui/shell/theme.h"

namespace talvoro {

namespace {

// Room above the scale's top, so the highest point stays clear of the edge.
constexpr int kTopMargin = 10;

void append_capped(std::deque<double>& history, double value, int max_points) {
    history.push_back(value);
    while (history.size() > static_cast<size_t>(std::max(max_points, 0)))
        history.pop_front();
}

double peak_of(const std::deque<double>& history) {
    return history.empty() ? 0.0 : *std::max_element(history.begin(), history.end());
}

// The smallest 1, 2 or 5 times a power of ten at or above `value`, counted in `unit`.
double nice_ceiling(double value, double unit) {
    const double scaled = value / unit;
    const double power = std::pow(10.0, std::floor(std::log10(scaled)));
    for (double step : {1.0, 2.0, 5.0, 10.0})
        if (step * power >= scaled * (1 - 1e-9))
            return step * power * unit;
    return value;
}

void draw_line(QPainter& painter, const std::deque<double>& history, const QColor& color, int width,
               int height, double top) {
    const size_t n = history.size();
    if (n < 2)
        return;
    const double step =
        static_cast<double>(width) / static_cast<double>(std::max<size_t>(1, n - 1));
    QVarLengthArray<QPointF, 64> points;
    for (size_t i = 0; i < n; ++i) {
        const double share = std::clamp(history[i] / top, 0.0, 1.0);
        points.append(
            QPointF(static_cast<double>(i) * step, height - share * (height - kTopMargin)));
    }
    painter.setPen(QPen(color, 2));
    painter.drawPolyline(points.constData(), static_cast<int>(points.size()));
}

}  // namespace

SpeedGraph::SpeedGraph(QWidget* parent, int max_points) : QWidget(parent), _max_points(max_points) {
    setMinimumHeight(120);
    // Every pixel is painted: what lies behind need not be painted first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    _label.setTextFormat(Qt::PlainText);
}

void SpeedGraph::add_sample(double down_kb, double up_kb) {
    // A flat line at zero looks the same with one point more: nothing to paint again.
    const bool flat = down_kb <= 0 && up_kb <= 0 && _down_history.size() >= 2 &&
                      _up_history.size() >= 2 && peak_of(_down_history) <= 0 &&
                      peak_of(_up_history) <= 0;
    append_capped(_down_history, down_kb, _max_points);
    append_capped(_up_history, up_kb, _max_points);
    if (!flat)
        update();
}

void SpeedGraph::set_theme(std::string_view theme) {
    _light = is_light_theme(theme);
    update();
}

void SpeedGraph::set_language(const std::string& lang) {
    _lang = lang;
    update();
}

double SpeedGraph::scale_top_kb() const {
    const double peak = std::max({peak_of(_down_history), peak_of(_up_history), FLOOR_KB});
    // Above 500 KB/s the steps are whole megabytes: 1, 2, 5 MB/s rather than 1000 KB/s.
    return peak > 500.0 ? std::max(nice_ceiling(peak, 1024.0), 1024.0) : nice_ceiling(peak, 1.0);
}

QString SpeedGraph::scale_text() const {
    return QString::fromStdString(format_rate(scale_top_kb() * 1024.0, _lang));
}

void SpeedGraph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const int w = width();
    const int h = height();
    painter.fillRect(rect(), _light ? QColor("#FFFFFF") : QColor(15, 20, 32));
    const QColor frame = _light ? QColor("#D7DCEB") : QColor(35, 45, 70);
    painter.setPen(QPen(frame, 1));
    painter.drawRect(0, 0, w - 1, h - 1);
    // The scale's top as a faint line with its value, so both lines read against it.
    painter.setPen(QPen(frame, 1, Qt::DashLine));
    painter.drawLine(1, kTopMargin, w - 2, kTopMargin);
    const double top = scale_top_kb();
    draw_line(painter, _down_history, QColor("#6D4CFF"), w, h, top);
    draw_line(painter, _up_history, QColor("#3FE0B6"), w, h, top);
    QFont font = painter.font();
    font.setPointSize(8);
    painter.setFont(font);
    painter.setPen(_light ? QColor("#5A6275") : QColor("#9AA0B6"));
    if (const QString text = scale_text(); text != _label.text())
        _label.setText(text);
    painter.drawStaticText(QPointF(6, kTopMargin + 2), _label);
}

}  // namespace talvoro
