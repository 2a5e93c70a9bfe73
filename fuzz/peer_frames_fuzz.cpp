// The peer's control stream: bytes as they come on the TCP connection, cut
// into 524-byte frames by the frame reader, each frame with a good header
// carried out as the link's message thread does. A frame with a wrong header
// ends the stream, as it ends the connection.
#include <array>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

#include "hw/uart_driver.h"
#include "link/frame_reader.h"
#include "link/peer_commands.h"
#include "platform/fd.h"
#include "support/fuzz_env.h"

namespace {

// At most this many frames per input: enough for every command pair.
constexpr std::size_t kMaxFrames = 8;
int g_camera = -1;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzenv::setup();
    fuzzenv::factory_settings();
    g_camera = fuzzenv::open_camera_line();
    (void)UartDriver_open(UART_CAMERA_PORT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxFrames * NET_MSG_FRAME_SIZE)
        size = kMaxFrames * NET_MSG_FRAME_SIZE;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    platform::Fd unit(sv[0]);
    platform::Fd peer(sv[1]);
    if (size > 0 && ::write(peer.get(), data, size) != static_cast<ssize_t>(size))
        return 0;
    ::shutdown(peer.get(), SHUT_WR);

    NetFrameReader reader;
    vNetFrameReaderReset(&reader);
    for (std::size_t i = 0; i < kMaxFrames; ++i) {
        if (iNetFrameRead(&reader, unit.get(), 0) != NET_FRAME_READY)
            break;
        if (uiNetFrameHeader(reader.buf) != NET_MSG_HEADER)
            break;
        vNetServerMsgExecute(reader.buf);
    }
    if (g_camera >= 0)
        fuzzenv::drain(g_camera);
    return 0;
}
