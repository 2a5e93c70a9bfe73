#pragma once
// Reads whole 524-byte control frames from a TCP stream. TCP keeps no message
// boundaries: a frame may arrive in several segments, and one segment may hold
// the end of one frame and the start of the next. The reader asks the socket
// only for the bytes the current frame still lacks, so it never takes bytes of
// the next frame, and it keeps a partial frame across calls. Used on the peer
// link and on the Wi-Fi module link.
#include <cstddef>

#include "link/net_msg.h"

struct NetFrameReader {
    NetFrameBytes buf{};
    std::size_t have = 0; // bytes of the frame read so far
};

enum NetFrameReadResult : int {
    NET_FRAME_READY = 1,    // buf holds one whole frame (valid until the next call)
    NET_FRAME_CLOSED = 0,   // the peer closed the connection (a partial frame is dropped)
    NET_FRAME_ERROR = -1,   // the receive failed (errno tells why)
    NET_FRAME_TIMEOUT = -2, // no whole frame within the time-out; the partial frame is kept
};

// Forgets any partial frame (a new connection starts clean).
void vNetFrameReaderReset(NetFrameReader* pReader);

// Reads from fd until the reader holds one whole frame. With iTimeoutMs < 0 it
// blocks in recv (the peer link: a quiet peer is found by keepalive);
// otherwise the whole call ends within iTimeoutMs, however the bytes come
// (0: only what has arrived already). Interrupted waits are resumed for the
// rest of the time.
int iNetFrameRead(NetFrameReader* pReader, int fd, int iTimeoutMs);
