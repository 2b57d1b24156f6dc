#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QByteArray>
#include <cstdint>
#include <string>

namespace talvoro::testing {

// A bare peer on loopback: it says hello for one torrent and stays until it goes out of
// scope. With a client name it also sends the extension handshake that names it, as a
// real client does.
struct PeerVisit {
    int fd = -1;
    bool answered = false;

    PeerVisit(int port, const std::string& info_hash_hex, const std::string& client = {}) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval wait{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            return;
        std::string reserved(8, '\0');
        if (!client.empty())
            reserved[5] = 0x10;  // speaks the extension protocol
        std::string hello = "\x13" + std::string("BitTorrent protocol") + reserved;
        hello += QByteArray::fromHex(QByteArray::fromStdString(info_hash_hex)).toStdString();
        hello += "-TT0001-visit0000000";
        if (!client.empty()) {
            const std::string dict =
                "d1:mde1:v" + std::to_string(client.size()) + ":" + client + "e";
            const uint32_t length = htonl(static_cast<uint32_t>(dict.size() + 2));
            hello += std::string(reinterpret_cast<const char*>(&length), 4) + '\x14' + '\0' + dict;
        }
        if (::send(fd, hello.data(), hello.size(), 0) != static_cast<ssize_t>(hello.size()))
            return;
        char reply[68];
        size_t got = 0;
        while (got < sizeof reply) {
            const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
            if (n <= 0)
                return;
            got += static_cast<size_t>(n);
        }
        answered = true;
    }
    ~PeerVisit() {
        if (fd >= 0)
            ::close(fd);
    }
    PeerVisit(const PeerVisit&) = delete;
    PeerVisit& operator=(const PeerVisit&) = delete;
};

}  // namespace talvoro::testing
