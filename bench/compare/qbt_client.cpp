/*
 * Runs qbittorrent-nox as a child process and steers it over HTTP with curl. launch picks the
 * ports and writes the configuration the child reads, so it has to come first. After that
 * wait_for_api tells when requests get an answer; the other calls go through _api to the port that
 * launch stored. add and request_shutdown do not look at the reply, so a failed request goes
 * unreported there.
 */
#include "compare/qbt_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "compare/process_figures.h"

namespace talvoro::bench {

namespace fs = std::filesystem;

Qbt::Qbt(fs::path profile, fs::path save) : _profile(std::move(profile)), _save(std::move(save)) {}

pid_t Qbt::launch() {
    _web = free_port();
    _peer = free_port();
    const fs::path conf = _profile / "qBittorrent" / "config";
    fs::create_directories(conf);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the fork.
    std::ofstream(conf / "qBittorrent.conf")
        << "[LegalNotice]\nAccepted=true\n\n[BitTorrent]\n"
        << "Session\\Port=" << _peer << "\nSession\\Interface=lo\nSession\\InterfaceName=lo\n"
        << "Session\\InterfaceAddress=127.0.0.1\nSession\\DHTEnabled=false\n"
        << "Session\\LSDEnabled=false\nSession\\PeXEnabled=false\n"
        << "Session\\MultiConnectionsPerIp=true\nSession\\QueueingSystemEnabled=false\n"
        << "Session\\DefaultSavePath=" << _save.string() << "\nSession\\TempPathEnabled=false\n"
        << "Session\\AddExtensionToIncompleteFiles=false\nSession\\GlobalMaxRatio=-1\n"
        << "Session\\MaxActiveCheckingTorrents=-1\n"
        << "TrackerEnabled=false\n\n[Network]\nPortForwardingEnabled=false\n\n[Preferences]\n"
        << "Advanced\\trackerPort=0\nConnection\\ResolvePeerCountries=false\n"
        << "Connection\\ResolvePeerHostNames=false\nWebUI\\Address=127.0.0.1\n"
        << "WebUI\\Port=" << _web << "\nWebUI\\LocalHostAuth=false\n"
        << "WebUI\\HostHeaderValidation=false\nWebUI\\CSRFProtection=false\n";
    // execlp returns only on failure; _exit then ends the child without running the exit handlers
    // it inherited from the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string arg = "--profile=" + _profile.string();
        ::execlp("qbittorrent-nox", "qbittorrent-nox", arg.c_str(), nullptr);
        ::_exit(127);
    }
    return pid;
}

bool Qbt::wait_for_api() const {
    for (int i = 0; i < 600; ++i) {
        // Until the server accepts requests curl prints nothing. 600 rounds with 50 ms of sleep
        // make 30 s, plus the time of the curl calls.
        if (!_api("app/version").empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void Qbt::add(const std::vector<std::string>& torrents) const {
    // Batches bound the length of one curl command line: 450 torrents go out as 200, 200 and 50.
    for (size_t i = 0; i < torrents.size(); i += 200) {
        std::string args = "-F savepath=" + _save.string() + " -F paused=false";
        for (size_t k = i; k < std::min(torrents.size(), i + 200); ++k)
            args += " -F torrents=@" + torrents[k];
        _api("torrents/add", args);
    }
}

// Asks for the last one only, so that the answer stays small.
bool Qbt::lists(size_t count) const {
    // With exceptions off, an empty or broken reply parses to a discarded value, which is no array
    // and so gives false.
    const auto info = nlohmann::json::parse(
        _api("'torrents/info?limit=1&offset=" + std::to_string(count - 1) + "'"), nullptr, false);
    return info.is_array() && !info.empty();
}

void Qbt::request_shutdown() const {
    // The empty body turns curl's request into a POST.
    _api("app/shutdown", "-d ''");
}

fs::path Qbt::resume_dir() const {
    return _profile / "qBittorrent" / "data" / "BT_backup";
}

std::string Qbt::_api(const std::string& path, const std::string& curl_args) const {
    // -f suppresses the body of an HTTP error. The command passes through a shell, which is why
    // lists puts its '&' in quotes.
    return run_output("curl -fs " + curl_args + " http://127.0.0.1:" + std::to_string(_web) +
                      "/api/v2/" + path + " 2>/dev/null");
}

}  // namespace talvoro::bench
