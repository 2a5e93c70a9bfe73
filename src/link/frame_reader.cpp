#include "link/frame_reader.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>

#include "platform/clock.h"

namespace {

// Milliseconds left until the deadline (monotonic microseconds), rounded up
// so that a wait never ends before it; 0 once it has passed.
int ms_left(std::uint64_t deadline_us) {
    const std::uint64_t now = platform::clock_us();
    return now >= deadline_us ? 0 : static_cast<int>((deadline_us - now + 999u) / 1000u);
}

} // namespace

void vNetFrameReaderReset(NetFrameReader* pReader) {
    pReader->have = 0;
}

int iNetFrameRead(NetFrameReader* pReader, int fd, int iTimeoutMs) {
    if (pReader->have >= NET_MSG_FRAME_SIZE)
        pReader->have = 0; // the last call handed out a whole frame
    // One deadline for the whole call: a far end that sends a byte now and
    // then cannot stretch the wait piece by piece.
    const std::uint64_t deadline =
        platform::clock_us() +
        (iTimeoutMs > 0 ? static_cast<std::uint64_t>(iTimeoutMs) * 1000u : 0u);
    while (pReader->have < NET_MSG_FRAME_SIZE) {
        int flags = 0;
        if (iTimeoutMs >= 0) {
            pollfd p{fd, POLLIN, 0};
            const int n = ::poll(&p, 1, ms_left(deadline));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return NET_FRAME_ERROR;
            }
            if (n == 0)
                return NET_FRAME_TIMEOUT;
            flags = MSG_DONTWAIT;
        }
        const ssize_t got = ::recv(fd, pReader->buf.data() + pReader->have,
                                   NET_MSG_FRAME_SIZE - pReader->have, flags);
        if (got < 0) {
            if (errno == EINTR || (flags != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
                continue;
            return NET_FRAME_ERROR;
        }
        if (got == 0) {
            pReader->have = 0;
            return NET_FRAME_CLOSED;
        }
        pReader->have += static_cast<std::size_t>(got);
    }
    return NET_FRAME_READY;
}
