#pragma once
// Both ends of the peer link for tests, on real sockets over loopback: a TCP
// pair, a client of the unit's peer server, raw frames, the codec queue as the
// codec process sees it, and waiting for console text.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/net_msg.h"
#include "platform/fd.h"
#include "platform/fd_io.h"
#include "support/sandbox.h"

namespace txtest {

constexpr char kLoopback[] = "127.0.0.1";

// A connected TCP pair on loopback, Nagle off on both ends (each send goes out
// as its own segment). false when it could not be made.
bool tcp_pair(platform::Fd& a, platform::Fd& b);

// Connects to ip:port within timeout_ms, from the local address `from` when
// given (on loopback, 127.0.0.2 stands for another host). Invalid Fd on failure.
platform::Fd tcp_connect(const char* ip, std::uint16_t port, int timeout_ms = 2000,
                         const char* from = nullptr);

// Sends all bytes without SIGPIPE; false on failure.
using platform::send_all;

// Puts the peer-link words back as they are before any peer was seen: no peer,
// no missed heartbeat, no heartbeat address, encoder and decoder stopped, no
// decode format to tell.
void reset_peer_link_state();

// Sends the bytes in pieces cut at the given offsets, pausing pause_ms between
// pieces so that each travels on its own.
bool send_in_pieces(int fd, const std::uint8_t* data, std::size_t len,
                    const std::vector<std::size_t>& cuts, int pause_ms = 20);

// Reads exactly len bytes within timeout_ms. false on time-out or end of stream.
bool recv_exact(int fd, void* out, std::size_t len, int timeout_ms);

// True when the other end closes within timeout_ms (bytes before it are skipped).
bool wait_closed(int fd, int timeout_ms);

// True when nothing arrives within ms (and the connection stays open).
bool quiet_for(int fd, int ms);

// A frame as the peer unit builds one: header 0x55AA, cmd, origin, param, data.
NetFrameBytes peer_frame(std::uint32_t cmd, std::uint8_t param = 0,
                         const std::vector<std::uint8_t>& data = {},
                         std::uint32_t origin = NET_MSG_ORIGIN_UNIT);
// The greeting of the connecting peer (0xAA with its text from offset 12).
NetFrameBytes peer_hello();

// Console text captured since the last call, accumulated: waits at most
// timeout_ms for `what` to appear in everything taken so far.
//
// Everything gtest prints while the watch is on is captured too: when the test
// has failed, the watch hands the captured text back to the real output.
class ConsoleWatch {
public:
    ConsoleWatch();
    ~ConsoleWatch();
    ConsoleWatch(const ConsoleWatch&) = delete;
    ConsoleWatch& operator=(const ConsoleWatch&) = delete;
    bool wait_for(const std::string& what, int timeout_ms = 3000);
    // Everything captured so far.
    const std::string& text();
    std::size_t count(const std::string& what);
    void clear();

private:
    std::optional<ConsoleCapture> capture_;
    std::string all_;
    std::string shown_; // what clear() dropped, kept for a failure report
};

// The codec queue of a sandbox, seen from the codec process's side: commands
// the unit sent (type 2) are taken off raw, code first.
class CodecQueueTap {
public:
    CodecQueueTap(); // needs a TempSandbox in the working directory
    ~CodecQueueTap();
    CodecQueueTap(const CodecQueueTap&) = delete;
    CodecQueueTap& operator=(const CodecQueueTap&) = delete;
    bool ok() const { return ok_; }
    // Codes and first payload byte ("13:12", "14") of everything queued so far.
    std::vector<std::string> take();

private:
    bool ok_ = false;
};

// Waits until pred() holds, every 5 ms, at most timeout_ms.
bool eventually(const std::function<bool()>& pred, int timeout_ms = 3000);

} // namespace txtest
