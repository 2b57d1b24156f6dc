#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/records.h"
#include "i18n/i18n.h"

namespace talvoro {

class CoreInterface;
class SessionKeeper;

// What the user can change on one torrent from the details panel or the context menu, each
// change made in the engine and kept in the torrent's session entry. Engine failures go to
// the caller; the entry is written only after the engine took the change.
class TorrentControls {
public:
    TorrentControls(CoreInterface& core, SessionKeeper& session);

    // KB/s, 0 for no limit.
    void set_limits(const std::string& info_hash, int dl_kb, int ul_kb);
    // What a limits dialog starts from: the name the table shows and the limits now (one
    // engine call for this torrent).
    struct Limits {
        std::string name;
        int dl_kb = 0;
        int ul_kb = 0;
    };
    Limits limits(const std::string& info_hash);
    void set_sequential(const std::string& info_hash, bool enabled);
    // Whether the engine downloads the torrent in order now (one engine call).
    bool sequential(const std::string& info_hash);
    void set_file_priorities(const std::string& info_hash, const std::vector<int>& priorities);
    void force_recheck(const std::string& info_hash);
    std::string magnet(const std::string& info_hash);

    // Moves run in the engine's background; poll_moves follows them.
    void move_data(const std::string& info_hash, const std::string& target_folder);
    bool moving(const std::string& info_hash) const { return _moves.count(info_hash) > 0; }
    bool any_moving() const { return !_moves.empty(); }
    std::vector<std::string> moving_hashes() const;
    struct MoveEnd {
        std::string info_hash;
        bool ok = false;
        std::string folder;  // the torrent's folder now
        std::string error;
    };
    // Asks the engine about each move in progress (only those); a finished move updates
    // the session entry's folder.
    std::vector<MoveEnd> poll_moves();

private:
    struct Move {
        std::string target;
        int polls = 0;
        bool seen_moving = false;
    };

    CoreInterface& _core;
    SessionKeeper& _session;
    std::map<std::string, Move> _moves;
};

// The name a table row shows: with a mark while its data is being moved.
std::string with_move_mark(std::string name, const std::string& info_hash,
                           const TorrentControls& controls, const Translator& t);

}  // namespace talvoro
