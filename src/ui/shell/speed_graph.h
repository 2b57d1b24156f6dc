#pragma once

#include <QStaticText>
#include <QWidget>
#include <deque>
#include <string>
#include <string_view>

namespace talvoro {

// The last minute of total download and upload speed as two lines on one scale, whose top
// value is written in the corner. One sample arrives per refresh pass.
class SpeedGraph : public QWidget {
    Q_OBJECT
public:
    // The scale never drops below this, so a few bytes per second stay near the bottom.
    static constexpr double FLOOR_KB = 10.0;

    explicit SpeedGraph(QWidget* parent = nullptr, int max_points = 60);

    // Samples in KB/s; each line keeps its last max_points samples.
    void add_sample(double down_kb, double up_kb);
    // The colours of the window's theme ("light" or anything else for dark).
    void set_theme(std::string_view theme);
    // The language of the scale's label.
    void set_language(const std::string& lang);

    int max_points() const { return _max_points; }
    const std::deque<double>& down_history() const { return _down_history; }
    const std::deque<double>& up_history() const { return _up_history; }
    // The top of the shared scale in KB/s: the higher peak of both lines, rounded up to a
    // step of 1, 2 or 5, and at least FLOOR_KB.
    double scale_top_kb() const;
    QString scale_text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int _max_points;
    std::deque<double> _down_history;
    std::deque<double> _up_history;
    bool _light = false;
    std::string _lang = "en";
    // The scale's label is laid out again only when it reads otherwise.
    QStaticText _label;
};

}  // namespace talvoro
