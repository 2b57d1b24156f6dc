/*
 * Saves the endpoints of a torrent's outgoing connections and later dials them again. Call
 * dialled_peers while the connections still stand, then hand its result to redial_peers.
 */
#include "engine/peer_redial.h"

#include <libtorrent/peer_info.hpp>

#include "core/log.h"

namespace talvoro {

// An error is logged and yields the endpoints gathered so far, possibly none.
std::vector<lt::tcp::endpoint> dialled_peers(const lt::torrent_handle& h) {
    std::vector<lt::tcp::endpoint> out;
    try {
        std::vector<lt::peer_info> peers;
        h.get_peer_info(peers);
        for (const lt::peer_info& peer : peers)
            if (peer.flags & lt::peer_info::local_connection)
                out.push_back(peer.ip);
    } catch (const std::exception&) {
        log_caught("Reading the peers to dial again");
    }
    return out;
}

void redial_peers(lt::torrent_handle& h, const std::vector<lt::tcp::endpoint>& known) {
    try {
        // Fresh entries carry no time of a last connection, so nothing holds them back.
        h.clear_peers();
        // Must follow clear_peers, which would otherwise forget these peers too.
        for (const lt::tcp::endpoint& peer : known)
            h.connect_peer(peer);
        // Zero seconds of delay, and -1 for all trackers.
        h.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
        h.force_dht_announce();
    } catch (const std::exception&) {
        log_caught("Dialling the peers again");
    }
}

}  // namespace talvoro
