#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/details/files_model.h"
#include "client/details/peers_model.h"
#include "client/details/pieces_summary.h"
#include "client/details/trackers_model.h"
#include "engine/core_interface.h"

namespace talvoro {

enum class DetailsTab { overview, files, trackers, peers, pieces, speed };
constexpr int kDetailsTabCount = 6;
// Stored names of the tabs ("overview", ...); an unknown name reads as the overview.
const char* details_tab_name(DetailsTab tab);
DetailsTab details_tab_from_name(const std::string& name);

// Decides what the details panel asks the engine for, and when: only while the panel is
// visible, only for the tab in view and the one selected torrent, at most once a second
// (at once after the torrent, the tab or the visibility changed). Each refresh is one or,
// the first time a tab needs a torrent's fixed data (file list, magnet link), two calls.
// Holds what the answers said, in the models the tabs show. GUI thread only.
class DetailsRefresher {
public:
    DetailsRefresher(CoreInterface& core, const Translator& t, std::string lang);

    void select(const std::string& info_hash);
    const std::string& selected() const { return _hash; }
    void set_visible(bool visible);
    bool visible() const { return _visible; }
    void set_tab(DetailsTab tab);
    DetailsTab tab() const { return _tab; }
    // The next tick asks at once (after a control changed the torrent).
    void invalidate() { _due_now = true; }

    // `now` in seconds. Returns whether the engine was asked.
    bool tick(double now);

    const std::optional<TorrentDetails>& details() const { return _details; }
    const std::string& magnet() const { return _magnet; }
    FilesModel& files() { return _files; }
    TrackersModel& trackers() { return _trackers; }
    PeersModel& peers() { return _peers; }
    const PiecesSummary& pieces() const { return _pieces; }
    // The selected torrent's rates of the last Speed refresh, bytes per second; taken once.
    struct SpeedSample {
        double down = 0.0;
        double up = 0.0;
    };
    std::optional<SpeedSample> take_speed_sample();

    int engine_calls() const { return _engine_calls; }

private:
    void _ask(DetailsTab tab);
    std::optional<TorrentDetails> _fetch_details();

    CoreInterface& _core;
    std::string _hash;
    bool _visible = false;
    DetailsTab _tab = DetailsTab::overview;
    bool _due_now = true;
    double _last_ask = 0.0;
    int _engine_calls = 0;

    std::optional<TorrentDetails> _details;
    std::string _magnet;
    bool _magnet_known = false;
    FilesModel _files;
    TrackersModel _trackers;
    PeersModel _peers;
    PiecesSummary _pieces;
    std::optional<SpeedSample> _speed;
};

}  // namespace talvoro
