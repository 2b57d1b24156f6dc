/*
 * Turns a regular tick into the few engine calls the visible details tab needs. Changes of
 * torrent, tab or visibility only mark a refresh as due; the next tick performs it and stores the
 * answers in the models. Those are emptied when another torrent is selected, so the tabs do not
 * show one torrent's data under another.
 */
#include "client/details/details_refresher.h"

#include "core/log.h"

namespace talvoro {

namespace {

// Indexed by the value of DetailsTab, so the order must match the enum. A stored name that is
// changed here reads back as the overview.
constexpr const char* kTabNames[kDetailsTabCount] = {"overview", "files",  "trackers",
                                                     "peers",    "pieces", "speed"};
constexpr double kInterval = 1.0;

}  // namespace

const char* details_tab_name(DetailsTab tab) {
    return kTabNames[static_cast<int>(tab)];
}

DetailsTab details_tab_from_name(const std::string& name) {
    for (int i = 0; i < kDetailsTabCount; ++i) {
        if (name == kTabNames[i])
            return static_cast<DetailsTab>(i);
    }
    return DetailsTab::overview;
}

DetailsRefresher::DetailsRefresher(CoreInterface& core, const Translator& t, std::string lang)
    : _core(core), _files(t), _trackers(t), _peers(t, std::move(lang)) {}

void DetailsRefresher::select(const std::string& info_hash) {
    // Selecting the same torrent again keeps its data and does not force a refresh.
    if (info_hash == _hash)
        return;
    _hash = info_hash;
    _details.reset();
    _magnet.clear();
    _magnet_known = false;
    _files.clear();
    _trackers.set_rows({});
    _peers.set_rows({});
    _pieces = PiecesSummary{};
    _speed.reset();
    _due_now = true;
}

void DetailsRefresher::set_visible(bool visible) {
    // Only the step from hidden to visible makes a refresh due; repeating the call while visible
    // does not.
    if (visible && !_visible)
        _due_now = true;
    _visible = visible;
}

void DetailsRefresher::set_tab(DetailsTab tab) {
    if (tab != _tab)
        _due_now = true;
    _tab = tab;
}

std::optional<DetailsRefresher::SpeedSample> DetailsRefresher::take_speed_sample() {
    std::optional<SpeedSample> out = _speed;
    _speed.reset();
    return out;
}

bool DetailsRefresher::tick(double now) {
    if (!_visible || _hash.empty())
        return false;
    // With the last ask at 10.0, a tick at 10.4 waits and one at 11.0 asks. One at 9.0 asks too,
    // so a clock set back cannot stall the panel.
    if (!_due_now && now - _last_ask < kInterval && now >= _last_ask)
        return false;
    // Both are set before asking, so a failing engine is asked again after the interval and not on
    // every tick.
    _due_now = false;
    _last_ask = now;
    try_logged("details refresh", [&] { _ask(_tab); });
    return true;
}

std::optional<TorrentDetails> DetailsRefresher::_fetch_details() {
    ++_engine_calls;
    return _core.get_torrent_details(_hash);
}

void DetailsRefresher::_ask(DetailsTab tab) {
    switch (tab) {
        case DetailsTab::overview:
            _details = _fetch_details();
            // The flag, not the text, records the answer, so an empty magnet link is not asked for
            // again.
            if (!_magnet_known) {
                ++_engine_calls;
                _magnet = _core.make_magnet(_hash);
                _magnet_known = true;
            }
            break;
        case DetailsTab::files:
            if (!_files.has_files()) {
                ++_engine_calls;
                _files.set_files(_core.get_files(_hash));  // empty until the metadata is in
            }
            // Checked again rather than in an else branch, so a list that has just arrived gets
            // its states in the same refresh.
            if (_files.has_files()) {
                ++_engine_calls;
                _files.set_states(_core.get_file_states(_hash));
            }
            break;
        case DetailsTab::trackers:
            ++_engine_calls;
            _trackers.set_rows(_core.get_trackers(_hash));
            break;
        case DetailsTab::peers:
            ++_engine_calls;
            _peers.set_rows(_core.get_peers(_hash, PeersModel::kCap));
            break;
        case DetailsTab::pieces:
            ++_engine_calls;
            _pieces = summarize_pieces(_core.get_piece_map(_hash));
            break;
        case DetailsTab::speed:
            _details = _fetch_details();
            // Without details an earlier sample that was not taken stays; with them it is
            // replaced.
            if (_details)
                _speed = SpeedSample{static_cast<double>(_details->download_rate),
                                     static_cast<double>(_details->upload_rate)};
            break;
    }
}

}  // namespace talvoro
