/*
 * Serves canned search results from a loopback HTTP server and builds the plugin definitions that
 * point back to it. The constructor registers a handler for each page and then starts the server;
 * every handler counts its request before answering, and hits reads those counts. Handlers may run
 * on other threads than the test, so the counts are kept under a mutex and the delay is atomic.
 * The plugin methods return JSON text, which write_text can put on disk.
 */
#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/atomic_file.h"
#include "net/local_server.h"

namespace talvoro::testing {

// Result pages of every plugin kind on one loopback server, plus a failing page, a slow
// page that echoes its query, and a .torrent file. Counts the requests per path.
class SearchPages {
public:
    LocalServer http;
    // A bencoded dictionary whose info part holds length 1 and name "x". Handlers read it without
    // a lock, so change it only while no request is running.
    std::string torrent_bytes = "d4:infod6:lengthi1e4:name1:xee";
    std::atomic<int> slow_ms{900};  // how long /slow takes to answer

    SearchPages() {
        // The two items reach their torrent in different ways, one through an enclosure and one
        // through a magnet link. URLs are built per request, when the server is already running.
        http.server.Get("/feed", [this](const httplib::Request&, httplib::Response& res) {
            count("/feed");
            res.set_content(
                "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel>"
                "<item><title>Dune feed 4K</title><link>" +
                    http.url("/page/feed1") +
                    "</link>"
                    "<pubDate>Tue, 02 Jan 2024 10:00:00 GMT</pubDate>"
                    "<enclosure url=\"" +
                    http.url("/files/feed1.torrent") +
                    "\"/></item>"
                    "<item><title>Dune feed SD</title><link>magnet:?xt=urn:btih:"
                    "cccccccccccccccccccccccccccccccccccccccc</link>"
                    "<pubDate>Mon, 01 Jan 2024 10:00:00 GMT</pubDate></item>"
                    "</channel></rss>",
                "application/rss+xml; charset=utf-8");
        });
        // The rows rank in opposite ways: small leads on seeders, 40 to 3, while big leads on size
        // and date. Comparing 700 with 1.5 without their units would reverse the size order. The
        // big row has no torrent link.
        http.server.Get("/html", [this](const httplib::Request& req, httplib::Response& res) {
            count("/html");
            const std::string q = req.get_param_value("q");
            res.set_content(
                "<table>"
                "<tr class=hit><td class=t>" +
                    q +
                    " page small</td><td class=z>700 MB</td>"
                    "<td class=s>40</td><td class=l>2</td><td class=d>2023-05-01</td>"
                    "<td><a class=f href='" +
                    http.url("/files/small.torrent") +
                    "'>t</a></td></tr>"
                    "<tr class=hit><td class=t>" +
                    q +
                    " page big</td><td class=z>1.5 GB</td>"
                    "<td class=s>3</td><td class=l>9</td><td class=d>2024-06-01</td></tr>"
                    "</table>",
                "text/html; charset=utf-8");
        });
        http.server.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
            count("/slow");
            // The delay is read once per request, so a change does not affect one that is already
            // sleeping.
            std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms.load()));
            res.set_content("<table><tr class=hit><td class=t>slow " + req.get_param_value("q") +
                                "</td></tr></table>",
                            "text/html; charset=utf-8");
        });
        http.server.Get("/broken", [this](const httplib::Request&, httplib::Response& res) {
            count("/broken");
            res.status = 500;
            res.set_content("no", "text/plain");
        });
        http.server.Get(R"(/files/.*)",
                        [this](const httplib::Request& req, httplib::Response& res) {
                            // Counts the actual path, so each file has its own number, for example
                            // under "/files/small.torrent".
                            count(req.path);
                            res.set_content(torrent_bytes, "application/x-bittorrent");
                        });
        // Comes last so that every route exists before the first request.
        http.start();
    }

    int hits(const std::string& path) {
        std::lock_guard guard(_lock);
        // A path never requested gives 0; the lookup inserts that entry, which is why this method
        // is not const.
        return _hits[path];
    }

    // The entries differ on purpose in what they offer: one is complete with a magnet, one has a
    // file: page address and no download source, and one has a torrent address under /gone/, which
    // no handler here serves, plus a magnet.
    std::string static_plugin() const {
        return R"({"type": "static", "name": "Fixed", "sample_results": [
            {"title": "Dune fixed", "size": "2 GB", "seeders": 7, "leechers": 1,
             "category": "Movies", "published_at": "2022-01-01",
             "magnet": "magnet:?xt=urn:btih:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
             "page_url": "https://example.invalid/fixed"},
            {"title": "Other fixed", "category": "TV", "page_url": "file:///etc/passwd"},
            {"title": "Gone fixed", "torrent_url": ")" +
               http.url("/gone/x.torrent") + R"(",
             "magnet": "magnet:?xt=urn:btih:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}]})";
    }
    std::string rss_plugin() const {
        return R"({"type": "rss", "name": "Feed", "url": ")" + http.url("/feed") + R"("})";
    }
    // `extra` lands directly before "fields", so it must be empty or hold whole JSON members that
    // end in a comma. With `path` set to "/slow" or "/broken" the same selectors are used on those
    // pages.
    std::string html_plugin(const std::string& name = "Pages", const std::string& path = "/html",
                            const std::string& extra = "") const {
        return R"({"type": "html", "name": ")" + name + R"(", "search_url_template": ")" +
               http.url(path) + R"(?q={{query}}", "result_selector": "tr.hit", )" + extra +
               R"("fields": {"title": "td.t", "size": "td.z", "seeders": "td.s",
               "leechers": "td.l", "published_at": "td.d", "torrent_url": "a.f@href"}})";
    }

private:
    void count(const std::string& path) {
        std::lock_guard guard(_lock);
        ++_hits[path];
    }
    // Guards _hits, which handlers and the test may use at the same time.
    std::mutex _lock;
    std::map<std::string, int> _hits;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    // Makes missing parent folders first, so a test can write into a tree that does not exist yet.
    std::filesystem::create_directories(path.parent_path());
    write_file_atomically(path, text);
}

}  // namespace talvoro::testing
