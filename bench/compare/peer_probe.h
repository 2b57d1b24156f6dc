#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace talvoro::bench {

// One torrent as a peer sees it: the 20 raw bytes of its info hash and its piece count.
struct ProbeTarget {
    std::string info_hash;
    int pieces = 0;
};

// Watches from outside, the same way for any client, when it seeds every torrent of a set:
// per torrent a BitTorrent handshake to `port` on 127.0.0.1, retried every 25 ms until the
// reply handshake is followed by a have-all or a full bitfield. `parallel` connections at a
// time, each kept on its torrent until it answers, so that a client still starting is not
// flooded. Returns the steady-clock second of the last answer, or a negative value when
// `stop` was set or the deadline (a steady-clock second) passed first.
double wait_all_seeding(int port, const std::vector<ProbeTarget>& targets, int parallel,
                        double deadline, const std::atomic<bool>& stop);

// Seconds of the steady clock, the same in every process of this machine.
double steady_seconds();

}  // namespace talvoro::bench
