#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talvoro {

struct HttpHeader {
    std::string name;
    std::string value;
};

// What a body kept in memory may reach unless a call sets its own cap.
constexpr std::size_t kDefaultMaxBodyBytes = 16 * 1024 * 1024;

struct HttpRequest {
    std::string url;
    std::vector<HttpHeader> headers;
    int timeout_ms = 10000;  // whole request, explicit for every call
    bool follow_redirects = true;
    // A longer body (not streamed) ends the request with an error instead of filling memory.
    std::size_t max_body_bytes = kDefaultMaxBodyBytes;
    // With this set, timeout_ms is the longest wait for the next byte instead, so a long but
    // steady transfer never times out and a stalled one still does.
    bool idle_timeout = false;
    // When set, looked at every 50 ms: true aborts the request (error "aborted").
    const std::atomic<bool>* cancelled = nullptr;
};

struct HttpResponse {
    int status = 0;  // 0 when no HTTP answer arrived
    std::vector<HttpHeader> headers;
    std::string body;  // empty for streaming downloads
    std::string final_url;
    std::string error;  // non-empty on any failure (time-out, connection, TLS, abort)
    bool ok() const { return error.empty() && status >= 200 && status < 300; }
    std::string header(std::string_view name) const;  // case-insensitive, empty when absent
};

// Blocking calls, usable from any thread (each runs its own Qt network objects and event loop on
// the calling thread).
HttpResponse http_get(const HttpRequest& request);
HttpResponse http_post_json(const HttpRequest& request, const std::string& json_body);
// Streams the body in pieces of at most 256 KiB; on_chunk returning false aborts (error "aborted").
HttpResponse http_download(const HttpRequest& request,
                           const std::function<bool(std::string_view chunk)>& on_chunk);

}  // namespace talvoro
