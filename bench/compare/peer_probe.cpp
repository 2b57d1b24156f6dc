#include "compare/peer_probe.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

namespace talvoro::bench {

namespace {

constexpr auto kRetryAfter = std::chrono::milliseconds(25);
constexpr int kConnectTimeoutMs = 30;
constexpr char kHaveAll = 14;
constexpr char kHaveNone = 15;
constexpr char kBitfield = 5;

class Socket {
public:
    Socket() : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {}
    ~Socket() {
        if (_fd >= 0)
            ::close(_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool connect_to(int port) {
        if (_fd < 0)
            return false;
        timeval limit{1, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // A client with a short listen queue drops the SYNs of a burst; the kernel would
        // send them again only after a second, so the probe gives up sooner and retries.
        const int flags = ::fcntl(_fd, F_GETFL);
        ::fcntl(_fd, F_SETFL, flags | O_NONBLOCK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            pollfd wait{_fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            if (errno != EINPROGRESS || ::poll(&wait, 1, kConnectTimeoutMs) != 1 ||
                ::getsockopt(_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
                return false;
        }
        ::fcntl(_fd, F_SETFL, flags);
        return true;
    }

    bool send_all(const std::string& bytes) {
        return ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    bool read_exactly(std::string& out, size_t size) {
        out.resize(size);
        size_t got = 0;
        while (got < size) {
            const ssize_t n = ::recv(_fd, out.data() + got, size - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

private:
    int _fd;
};

std::string handshake(const std::string& info_hash) {
    std::string bytes(1, '\x13');
    bytes += "BitTorrent protocol";
    // The extension protocol and the fast extension, so that a seed may answer with have-all.
    bytes += std::string("\0\0\0\0\0\x10\0\x04", 8);
    bytes += info_hash;
    bytes += "-BN0001-probe0000000";
    return bytes;
}

bool all_bits(const std::string& bitfield, int pieces) {
    for (int i = 0; i < pieces; ++i) {
        const size_t byte = static_cast<size_t>(i / 8) + 1;  // after the message id
        if (byte >= bitfield.size() || !(bitfield[byte] & (0x80 >> (i % 8))))
            return false;
    }
    return true;
}

// Whether the client answers as a seed of the torrent right now.
bool seeds_now(int port, const ProbeTarget& target) {
    Socket socket;
    std::string reply;
    if (!socket.connect_to(port) || !socket.send_all(handshake(target.info_hash)) ||
        !socket.read_exactly(reply, 68) || reply.compare(28, 20, target.info_hash) != 0)
        return false;
    // The extension handshake may come first; the piece state follows it.
    for (int message = 0; message < 8; ++message) {
        std::string length;
        if (!socket.read_exactly(length, 4))
            return false;
        const uint32_t size =
            (static_cast<uint8_t>(length[0]) << 24) | (static_cast<uint8_t>(length[1]) << 16) |
            (static_cast<uint8_t>(length[2]) << 8) | static_cast<uint8_t>(length[3]);
        if (size == 0)
            continue;
        if (size > (1u << 20) || !socket.read_exactly(reply, size))
            return false;
        if (reply[0] == kHaveAll)
            return true;
        if (reply[0] == kHaveNone)
            return false;
        if (reply[0] == kBitfield)
            return all_bits(reply, target.pieces);
    }
    return false;
}

}  // namespace

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double wait_all_seeding(int port, const std::vector<ProbeTarget>& targets, int parallel,
                        double deadline, const std::atomic<bool>& stop) {
    std::atomic<size_t> next{0}, answered{0};
    std::mutex last_mutex;
    double last_answer = 0;
    // Each worker stays with its torrent until it answers: the next ones wait their turn
    // rather than adding to the connections of a client that is still restoring.
    auto worker = [&] {
        for (size_t index = next++; index < targets.size(); index = next++) {
            while (!seeds_now(port, targets[index])) {
                if (stop || steady_seconds() > deadline)
                    return;
                std::this_thread::sleep_for(kRetryAfter);
            }
            ++answered;
            std::lock_guard guard(last_mutex);
            last_answer = std::max(last_answer, steady_seconds());
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < parallel; ++i)
        workers.emplace_back(worker);
    for (std::thread& t : workers)
        t.join();
    return answered == targets.size() ? last_answer : -1.0;
}

}  // namespace talvoro::bench
