#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace talvoro::bench {

// qbittorrent-nox in a profile of its own, listening on 127.0.0.1 only, without DHT, LSD,
// PeX or port forwarding, driven through its Web API (by curl).
class Qbt {
public:
    Qbt(std::filesystem::path profile, std::filesystem::path save);

    // Starts it on fresh ports; returns its pid.
    pid_t launch();
    // Waits up to 30 s for its Web API to answer.
    bool wait_for_api() const;
    void add(const std::vector<std::string>& torrents) const;
    // Whether its list holds `count` torrents.
    bool lists(size_t count) const;
    void request_shutdown() const;

    int peer_port() const { return _peer; }
    std::filesystem::path resume_dir() const;

private:
    std::string _api(const std::string& path, const std::string& curl_args = {}) const;

    std::filesystem::path _profile;
    std::filesystem::path _save;
    int _web = 0;
    int _peer = 0;
};

}  // namespace talvoro::bench
