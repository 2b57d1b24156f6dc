#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace talvoro {

// Running downloads that fetched nothing for a span: they run on, but the download queue
// no longer counts them, so that a torrent without seeds cannot keep a torrent with seeds
// waiting. Each pass looks only at the records that changed and the spans that ran out.
class StalledDownloads {
public:
    // Bytes per second a download must reach to count as moving: above the chatter of a
    // connected swarm that sends no data, below any real transfer.
    static constexpr long long kMovingRate = 1024;

    // 0 or less: nothing stalls (and everything stalled counts again).
    void set_span(double seconds);
    // A running download the queue counts; a newly known one gets a whole span from `now`.
    void running(const std::string& info_hash, double now);
    // No longer a running download: waiting, held, finished or gone.
    void forget(const std::string& info_hash);
    // Its record showed `rate`; whether a stalled download moved again.
    bool observe(const std::string& info_hash, long long rate, double now);
    // Marks the downloads whose span ran out without a move; whether any did.
    bool advance(double now);
    bool stalled(const std::string& info_hash) const { return _stalled.count(info_hash) > 0; }

private:
    using Deadlines = std::multimap<double, std::string>;
    void _track(const std::string& info_hash, double now);

    double _span = 0.0;
    Deadlines _deadlines;
    std::unordered_map<std::string, Deadlines::iterator> _running;
    std::unordered_set<std::string> _stalled;
};

}  // namespace talvoro
