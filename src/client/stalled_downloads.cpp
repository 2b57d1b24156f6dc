/*
 * Keeps a tracked download in one of two places: _running, which holds the iterator of its entry
 * in the time-ordered _deadlines, or _stalled once that deadline has passed. observe pushes a
 * deadline back or revives a stalled download, and advance moves expired ones over from the front
 * of the multimap.
 */
#include "client/stalled_downloads.h"

namespace talvoro {

void StalledDownloads::set_span(double seconds) {
    if (seconds == _span)
        return;
    _span = seconds;
    _deadlines.clear();
    _running.clear();
    _stalled.clear();
}

void StalledDownloads::_track(const std::string& h, double now) {
    _running[h] = _deadlines.emplace(now + _span, h);
}

void StalledDownloads::running(const std::string& h, double now) {
    if (_span > 0.0 && !_running.count(h) && !_stalled.count(h))
        _track(h, now);
}

void StalledDownloads::forget(const std::string& h) {
    if (auto it = _running.find(h); it != _running.end()) {
        _deadlines.erase(it->second);
        _running.erase(it);
    }
    _stalled.erase(h);
}

bool StalledDownloads::observe(const std::string& h, long long rate, double now) {
    if (rate < kMovingRate)
        return false;
    if (auto it = _running.find(h); it != _running.end()) {
        _deadlines.erase(it->second);
        // The stored iterator has to be replaced along with the entry, because the erase
        // invalidated it.
        it->second = _deadlines.emplace(now + _span, h);
        return false;
    }
    if (!_stalled.erase(h))
        return false;
    _track(h, now);
    return true;
}

bool StalledDownloads::advance(double now) {
    bool any = false;
    while (!_deadlines.empty() && _deadlines.begin()->first <= now) {
        // Copied, because the erase destroys the string in the multimap.
        const std::string h = _deadlines.begin()->second;
        _deadlines.erase(_deadlines.begin());
        _running.erase(h);
        _stalled.insert(h);
        any = true;
    }
    return any;
}

}  // namespace talvoro
