/*
 * Shows the speed graph with a status line below it: current rates, session totals and the DHT
 * state. Each feed call gives the graph a sample, adds rate times elapsed time to the totals and
 * rewrites the line. The DHT part is asked anew from the debug source at every rewrite, with the
 * configuration as fall-back.
 */
#include "ui/shell/speed_panel.h"

#include <QDateTime>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <exception>

#include "client/format.h"
#include "core/config.h"
#include "core/log.h"
#include "engine/core_interface.h"
#include "ui/shell/speed_graph.h"

namespace talvoro {

namespace {

const char* const GAP = "    ";

// The engine reports its settings as text; read the usual spellings of false as false.
bool text_as_bool(std::string text) {
    // Letter case does not matter, and any text other than these four words counts as true. The
    // unsigned char parameter keeps std::tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return !(text == "false" || text == "0" || text == "no" || text == "off");
}

}  // namespace

SpeedPanel::SpeedPanel(Config& config, Translator tr, CoreInterface* core, QWidget* parent,
                       double start_time)
    : QWidget(parent),
      _config(config),
      _t(tr),
      _lang(get_language(config)),
      _last_stat_ts(start_time) {
    // The lambda holds the bare pointer, so core must outlive the panel's use of this source. It
    // is set before the label is filled, because that already asks for the DHT state.
    if (core)
        _debug_source = [core] { return core->get_session_debug(); };

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _graph = new SpeedGraph(this);
    _graph->setObjectName("speed_graph");
    _graph->set_language(_lang);
    _label = new QLabel(this);
    _label->setObjectName("speed_label");
    layout->addWidget(_graph);
    layout->addWidget(_label);

    const std::string zero = format_rate(0, _lang);
    _label->setText(QString::fromStdString(_t("header_down") + ": " + zero + GAP + _t("header_up") +
                                           ": " + zero + GAP + _dht_status_text()));
    // Comes after setText, since without the graph the panel's maximum height is taken from the
    // label's size hint.
    _apply_speed_graph_visibility();
}

double SpeedPanel::now_seconds() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

void SpeedPanel::set_session_debug_source(SessionDebugSource source) {
    _debug_source = std::move(source);
}

void SpeedPanel::feed(double down_bps, double up_bps, double pass_time) {
    _graph->add_sample(down_bps / 1024.0, up_bps / 1024.0);
    // Rates are bytes per second and times are seconds: 2048 over 1.5 s adds 3072 bytes. A clock
    // set back adds 0 rather than a negative amount, and the next interval counts from the new
    // time.
    const double dt = std::max(0.0, pass_time - _last_stat_ts);
    _last_stat_ts = pass_time;
    _session_down_bytes += down_bps * dt;
    _session_up_bytes += up_bps * dt;
    _write_line(down_bps, up_bps);
}

void SpeedPanel::_apply_speed_graph_visibility() {
    const bool shown = _config.get_bool({"ui", "show_speed_graph"}, true);
    _graph->setVisible(shown);
    // Without the graph the panel is one line high, so the table above takes the room.
    setMaximumHeight(shown ? QWIDGETSIZE_MAX : _label->sizeHint().height());
}

std::string SpeedPanel::_dht_status_text() {
    bool enabled = _config.get_bool({"dht"}, true);
    long long nodes = 0;
    if (_debug_source) {
        try {
            const SessionDebugInfo info = _debug_source();
            // A missing or empty enable_dht keeps the configured value. The outer variables change
            // only after the answer has been read, so an exception leaves them as they were.
            bool answer_enabled = enabled;
            if (info.enable_dht && !info.enable_dht->empty())
                answer_enabled = text_as_bool(*info.enable_dht);
            enabled = answer_enabled;
            nodes = info.dht_nodes.value_or(0);
        } catch (...) {
            log_caught("SpeedPanel::_dht_status_text");
            // An engine without a session answer: the configuration decides, 0 nodes.
        }
    }
    if (!enabled)
        return _t("dht_label") + ": " + _t("dht_off");
    return _t("dht_label") + ": " + std::to_string(nodes);
}

void SpeedPanel::apply_language() {
    _lang = get_language(_config);
    _graph->set_language(_lang);
    // The rates read 0 until the next feed; the session totals are kept.
    _write_line(0, 0);
}

void SpeedPanel::_write_line(double down_bps, double up_bps) {
    std::string line;
    line.reserve(160);
    line += _t("header_down") + ": " + format_rate(down_bps, _lang) + GAP;
    line += _t("header_up") + ": " + format_rate(up_bps, _lang) + GAP;
    line += _t("stat_downloaded") + ": " + format_bytes(_session_down_bytes, _lang) + GAP;
    line += _t("stat_uploaded") + ": " + format_bytes(_session_up_bytes, _lang) + GAP;
    line += _dht_status_text();
    _label->setText(QString::fromStdString(line));
}

}  // namespace talvoro
