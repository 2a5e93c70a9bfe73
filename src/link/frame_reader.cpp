#include "link/frame_reader.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

void vNetFrameReaderReset(NetFrameReader* pReader) {
    pReader->have = 0;
}

int iNetFrameRead(NetFrameReader* pReader, int fd, int iTimeoutMs) {
    if (pReader->have >= NET_MSG_FRAME_SIZE)
        pReader->have = 0; // the last call handed out a whole frame
    while (pReader->have < NET_MSG_FRAME_SIZE) {
        int flags = 0;
        if (iTimeoutMs >= 0) {
            pollfd p{fd, POLLIN, 0};
            const int n = ::poll(&p, 1, iTimeoutMs);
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
