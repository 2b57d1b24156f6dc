#pragma once

// Engine-private: bringing back at once the peers the engine itself dropped.

#include <libtorrent/socket.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <vector>

namespace talvoro {

// Where the torrent's outgoing connections lead: the peers' listening endpoints. An incoming
// peer's endpoint names a port of its own, not one to dial.
std::vector<lt::tcp::endpoint> dialled_peers(const lt::torrent_handle& h);

// The library dials a peer it disconnected only once its reconnect wait (a minute) has
// passed since, so a torrent paused or rechecked a moment ago would sit without peers.
// Forgets the torrent's peer list, dials `known` at once and asks the trackers and the DHT
// for the others, whatever the trackers' minimum interval.
void redial_peers(lt::torrent_handle& h, const std::vector<lt::tcp::endpoint>& known);

}  // namespace talvoro
