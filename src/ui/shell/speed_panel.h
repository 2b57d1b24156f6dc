#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "engine/records.h"
#include "i18n/i18n.h"

class QLabel;

namespace talvoro {

class Config;
class CoreInterface;
class SpeedGraph;

// The panel under the torrent table: the speed graph and one status line with the total
// speeds, the bytes moved since the window was created and the DHT state.
class SpeedPanel : public QWidget {
    Q_OBJECT
public:
    using SessionDebugSource = std::function<SessionDebugInfo()>;

    // `core` may be null (no DHT query then); `start_time` is the window's construction time
    // in seconds since the epoch.
    SpeedPanel(Config& config, Translator tr, CoreInterface* core, QWidget* parent = nullptr,
               double start_time = now_seconds());

    // Replaces where the DHT state comes from (the engine's get_session_debug by default).
    void set_session_debug_source(SessionDebugSource source);

    // Once per refresh pass: the shown speed totals in bytes per second and the pass time.
    void feed(double down_bps, double up_bps, double pass_time = now_seconds());

    // Shows the graph unless ui.show_speed_graph is false; the text line always stays.
    void _apply_speed_graph_visibility();

    // "DHT: <nodes>" or "DHT: Off" in the current language.
    std::string _dht_status_text();

    // Language switch: renews the language and writes the full line with zero rates.
    void apply_language();

    double session_down_bytes() const { return _session_down_bytes; }
    double session_up_bytes() const { return _session_up_bytes; }
    double last_stat_ts() const { return _last_stat_ts; }
    SpeedGraph* speed_graph() const { return _graph; }
    QLabel* speed_label() const { return _label; }

    static double now_seconds();

private:
    void _write_line(double down_bps, double up_bps);

    Config& _config;
    Translator _t;
    std::string _lang;
    SessionDebugSource _debug_source;
    SpeedGraph* _graph;
    QLabel* _label;
    double _session_down_bytes = 0.0;
    double _session_up_bytes = 0.0;
    double _last_stat_ts;
};

}  // namespace talvoro
