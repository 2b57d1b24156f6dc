#pragma once

#include <QWidget>
#include <deque>

namespace talvoro {

// The last minute of total download and upload speed as two lines, each scaled to its own
// peak. One sample arrives per refresh pass.
class SpeedGraph : public QWidget {
    Q_OBJECT
public:
    explicit SpeedGraph(QWidget* parent = nullptr, int max_points = 60);

    // Samples in KB/s; each line keeps its last max_points samples.
    void add_sample(double down_kb, double up_kb);

    int max_points() const { return _max_points; }
    const std::deque<double>& down_history() const { return _down_history; }
    const std::deque<double>& up_history() const { return _up_history; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int _max_points;
    std::deque<double> _down_history;
    std::deque<double> _up_history;
};

}  // namespace talvoro
