#pragma once
// A UDP socket on loopback at a port of its own, standing for a device that
// takes the unit's datagrams and answers their sender.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "platform/fd.h"

namespace txtest {

class UdpEnd {
public:
    using Bytes = std::vector<std::uint8_t>;

    UdpEnd() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    UdpEnd(const UdpEnd&) = delete;
    UdpEnd& operator=(const UdpEnd&) = delete;

    std::uint16_t port() const { return port_; }
    int fd() const { return fd_.get(); }

    // The next datagram within ms; its sender is kept for answer().
    std::optional<Bytes> take(int ms = 2000) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, ms) != 1)
            return std::nullopt;
        std::uint8_t buf[512];
        socklen_t len = sizeof from_;
        const ssize_t n =
            ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &len);
        if (n < 0)
            return std::nullopt;
        return Bytes(buf, buf + n);
    }

    // Answers the sender of the last datagram taken.
    void answer(const void* data, std::size_t len) {
        ASSERT_EQ(
            ::sendto(fd_.get(), data, len, 0, reinterpret_cast<sockaddr*>(&from_), sizeof from_),
            static_cast<ssize_t>(len));
    }
    void answer(const Bytes& b) { answer(b.data(), b.size()); }

    // Sends to a loopback port.
    void send_to(std::uint16_t port, const void* data, std::size_t len) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ASSERT_EQ(::sendto(fd_.get(), data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(len));
    }

private:
    platform::Fd fd_;
    std::uint16_t port_ = 0;
    sockaddr_in from_{};
};

} // namespace txtest
