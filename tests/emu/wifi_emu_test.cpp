// The Wi-Fi module emulator in the test's private network namespace, its lab
// address on loopback: the address search and its answer bytes, the status
// record on the TCP link, frames cut anywhere, the settings it takes, its
// control socket (silent, drop, restart, fade, errors) and the move of its
// address by command 21.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ifaddrs.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "netlink.h"
#include "support/peer_wire.h"
#include "support/txsim_harness.h"

namespace {

using json = nlohmann::json;
using txtest::eventually;

// Path of the emulator binary; SetUp stops the test at once if it is not executable.
constexpr const char* kWifiEmu = TX_BINARY_DIR "/sim/wifi_emu/wifi_emu";
// The emulator is started on this address, and SetUp puts it on loopback first so that the
// emulator can bind it.
constexpr char kModule[] = "192.168.98.100";
constexpr char kMoved[] = "192.168.98.50";
constexpr char kPeer[] = "192.168.98.111"; // a second lab address, as the peer's
constexpr char kIf[] = "lo";
constexpr std::uint16_t kTcpPort = 6677;
constexpr std::uint16_t kSearchPort = 6789;
// The default wait, in milliseconds, for log lines, whole answer frames and connections.
constexpr int kWaitMs = 5000;
// Size of a search request and of its answer; a Packet has exactly this many bytes.
constexpr std::size_t kSearchSize = 62;
// Record offsets used below, such as 352 for signal and 4 for channel, count from f + kRecord, not
// from the frame start.
constexpr std::size_t kRecord = 12; // the status record's place in the answer frame

// Copies the four bytes through memcpy, so odd offsets such as 334 can be read without alignment
// trouble. The value keeps the buffer's byte order, so addresses compare directly with addr().
std::uint32_t u32_at(const std::uint8_t* p, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}

void put_u32_at(std::uint8_t* p, std::size_t off, std::uint32_t v) {
    std::memcpy(p + off, &v, sizeof v);
}

// Stops at the first NUL or after max bytes. A 16-character SSID that fills its field with no
// terminator therefore still reads back as all 16 characters.
std::string text_at(const std::uint8_t* p, std::size_t off, std::size_t max) {
    std::size_t n = 0;
    while (n < max && p[off + n] != 0)
        ++n;
    return std::string(reinterpret_cast<const char*>(p + off), n);
}

// inet_addr gives the address in network byte order, the same form the packets hold, so raw fields
// compare with it as they are.
std::uint32_t addr(const char* text) {
    return ::inet_addr(text);
}

// IPv4 addresses of one interface of this namespace.
std::vector<std::string> addresses_on(const char* ifname) {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        // Skips entries with no address, non-IPv4 entries and other interfaces.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET ||
            std::strcmp(a->ifa_name, ifname) != 0)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                    sizeof text);
        out.push_back(text);
    }
    ::freeifaddrs(list);
    std::sort(out.begin(), out.end());
    return out;
}

// RFC 1071 over the buffer as little-endian words, odd byte added as it is.
std::uint16_t rfc1071(const std::uint8_t* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(p[i] | (p[i + 1] << 8));
    if (n % 2 != 0)
        sum += p[n - 1];
    // Folds the carries back in, for example 0x1fffe becomes 0xfffe + 1 = 0xffff, and repeats
    // until nothing is above bit 15.
    while ((sum >> 16) != 0)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

using Packet = std::array<std::uint8_t, kSearchSize>;

// A request as the unit builds one: cleared, cmd, its own address, checksum.
Packet search_packet(std::uint32_t cmd, const char* ip = nullptr, const char* mask = nullptr,
                     const char* gw = nullptr) {
    // Value-initialised, so the checksum field at 28..29 is still zero when the sum is taken
    // below.
    Packet p{};
    put_u32_at(p.data(), 0, cmd);
    // Sender address at offset 8; the emulator logs it as local=192.168.98.112.
    put_u32_at(p.data(), 8, addr("192.168.98.112"));
    // ip, mask and gw are written together at 12, 16 and 20, so a caller that passes ip must pass
    // mask and gw too.
    if (ip != nullptr) {
        put_u32_at(p.data(), 12, addr(ip));
        put_u32_at(p.data(), 16, addr(mask));
        put_u32_at(p.data(), 20, addr(gw));
    }
    // The checksum covers all 62 bytes with its own field still zero and is stored in host order
    // at 28.
    const std::uint16_t sum = rfc1071(p.data(), p.size());
    std::memcpy(p.data() + 28, &sum, sizeof sum);
    return p;
}

// A GetStatus frame marked as a status request; the emulator logs its origin as origin=1.
NetFrameBytes status_request() {
    return txtest::peer_frame(QTN_CMD_GET_STATUS, 0, {}, NET_MSG_ORIGIN_STATUS_REQUEST);
}

// Each test gets a fresh sandbox for the control socket and log, the module and peer addresses on
// loopback, and its own emulator child process.
class WifiEmu : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::access(kWifiEmu, X_OK), 0) << kWifiEmu << " is not built";
        // The module's lab address, on this namespace's loopback.
        ASSERT_EQ(nl_.open_private(), 0) << std::strerror(errno);
        lo_ = nl_.link_index(kIf);
        ASSERT_GT(lo_, 0);
        for (const char* a : {kModule, kPeer}) {
            // EEXIST is accepted, so an address already on the interface does not fail the setup.
            if (nl_.addr_add(lo_, a, 24) != 0) {
                ASSERT_EQ(errno, EEXIST) << a;
            }
        }
        // Started only after the addresses exist, because the emulator serves on kModule.
        start_emulator();
    }

    void TearDown() override {
        // The emulator is stopped before the moved address is deleted, so a test that moved the
        // module leaves only the factory addresses behind.
        stop_emulator();
        (void)nl_.addr_del(lo_, kMoved, 24); // a moved module goes back for the next test
    }

    void start_emulator() {
        // The child runs the emulator with the sandbox as its directory and exits with 127 if
        // execl fails.
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            const std::string dir = box_.dir();
            ::execl(kWifiEmu, kWifiEmu, "--addr", kModule, "--if", kIf, "--dir", dir.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The emulator counts as ready once its control socket file appears in the sandbox.
        ASSERT_TRUE(eventually([&] { return txtest::file_exists(box_.path("wifi.sock")); }));
    }

    // Returns the wait status from stop_process, which EndsCleanlyOnSigterm inspects with
    // WIFEXITED.
    int stop_emulator() {
        const int status = txtest::stop_process(pid_);
        pid_ = -1;
        return status;
    }

    json ask(const std::string& line) {
        // Exceptions are off, so a reply that does not parse gives a discarded value instead of
        // throwing.
        return json::parse(txtest::sock_request(box_.path("wifi.sock"), line), nullptr, false);
    }

    // Matches a substring anywhere in the log, so lines logged earlier in the same test also
    // count.
    bool logged(const std::string& what, int ms = kWaitMs) {
        return eventually(
            [&] {
                return txtest::read_file(box_.path("wifi.log")).find(what) != std::string::npos;
            },
            ms);
    }

    // Sends a datagram to the module's search port from a port of our own;
    // the answer (at most 256 bytes) and its sender, if one came within ms.
    struct Reply {
        std::vector<std::uint8_t> bytes;
        std::string from;
    };
    // A new unbound socket each call gets an ephemeral port, so the answer shows whether the
    // module replies to the sender's port. Returns nullopt on a short send, no datagram within ms,
    // or a recvfrom error.
    std::optional<Reply> search(const std::uint8_t* data, std::size_t n, const char* to = kModule,
                                int ms = 2000) {
        platform::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(kSearchPort);
        dst.sin_addr.s_addr = addr(to);
        if (::sendto(fd.get(), data, n, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) !=
            static_cast<ssize_t>(n))
            return std::nullopt;
        pollfd pf{fd.get(), POLLIN, 0};
        // Both a timeout (0) and a poll error (-1) count as no answer.
        if (::poll(&pf, 1, ms) != 1)
            return std::nullopt;
        Reply r;
        // A datagram longer than 256 bytes is cut to 256 by recvfrom.
        r.bytes.resize(256);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t got = ::recvfrom(fd.get(), r.bytes.data(), r.bytes.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &len);
        if (got < 0)
            return std::nullopt;
        r.bytes.resize(static_cast<std::size_t>(got));
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        r.from = text;
        return r;
    }
    std::optional<Reply> search(const Packet& p, const char* to = kModule, int ms = 2000) {
        return search(p.data(), p.size(), to, ms);
    }

    // With ms 0 the connect is tried once, which the restart test uses to see refusal.
    platform::Fd connect_module(const char* ip = kModule, int ms = 2000) {
        return txtest::tcp_connect(ip, kTcpPort, ms);
    }

    // One status request on fd and its whole answer frame.
    std::optional<NetFrameBytes> status(int fd) {
        const NetFrameBytes req = status_request();
        if (!txtest::send_all(fd, req.data(), req.size()))
            return std::nullopt;
        NetFrameBytes answer{};
        if (!txtest::recv_exact(fd, answer.data(), answer.size(), kWaitMs))
            return std::nullopt;
        return answer;
    }

    txtest::TempSandbox box_;
    simnl::Route nl_;
    // Loopback's link index, kept for the address deletion in TearDown.
    int lo_ = -1;
    pid_t pid_ = -1;
};

TEST_F(WifiEmu, AnswersTheSearchWithItsConfigurationToTheSendersPort) {
    const auto r = search(search_packet(0));
    ASSERT_TRUE(r) << txtest::read_file(box_.path("wifi.log"));
    ASSERT_EQ(r->bytes.size(), kSearchSize);
    const std::uint8_t* p = r->bytes.data();
    EXPECT_EQ(r->from, kModule);
    // The answer carries command 1, a field that holds 0, then the module's address, mask, gateway
    // and address mode at 12, 16, 20 and 24.
    EXPECT_EQ(u32_at(p, 0), 1u) << "a valid answer";
    EXPECT_EQ(u32_at(p, 4), 0u);
    EXPECT_EQ(u32_at(p, 12), addr(kModule));
    EXPECT_EQ(u32_at(p, 16), addr("255.255.255.0"));
    EXPECT_EQ(u32_at(p, 20), addr("192.168.98.1"));
    EXPECT_EQ(u32_at(p, 24), 0u) << "manual";
    EXPECT_EQ(rfc1071(p, kSearchSize), 0) << "checksum over the answer with its field in place";
    EXPECT_EQ(text_at(p, 30, 16), "yie7438");
    EXPECT_EQ(text_at(p, 46, 16), "472913685");
    EXPECT_TRUE(logged("cmd=0 Search local=192.168.98.112 csum=ok"));

    // What is not a search gets no answer; each is logged.
    const std::uint8_t shorter[10] = {};
    // A 300 ms wait is enough to show no answer without slowing the test.
    EXPECT_FALSE(search(shorter, sizeof shorter, kModule, 300));
    EXPECT_TRUE(logged("bad_size=10"));
    Packet bad_sum = search_packet(0);
    // Flipping one checksum byte makes the stored sum wrong; the packet is still answered and
    // logged with csum=bad.
    bad_sum[28] ^= 0xff;
    EXPECT_TRUE(search(bad_sum)) << "the checksum is only reported";
    EXPECT_TRUE(logged("cmd=0 Search local=192.168.98.112 csum=bad"));
    // Command 3 gets no reply within 300 ms.
    EXPECT_FALSE(search(search_packet(3), kModule, 300)) << "set commands are not answered";

    // Turning the search off silences answers until "search on".
    EXPECT_EQ(ask("search off")["ok"], true);
    EXPECT_FALSE(search(search_packet(0), kModule, 300));
    EXPECT_TRUE(logged("(search off: no answer)"));
    EXPECT_EQ(ask("search on")["ok"], true);
    EXPECT_TRUE(search(search_packet(0)));
}

TEST_F(WifiEmu, StatusRecordShowsTheFactoryStateAndFollowsTheControlSocket) {
    platform::Fd fd = connect_module();
    ASSERT_TRUE(fd.valid());
    auto a = status(fd.get());
    ASSERT_TRUE(a) << txtest::read_file(box_.path("wifi.log"));
    const std::uint8_t* f = a->data();
    EXPECT_EQ(u32_at(f, 0), NET_MSG_HEADER);
    // The word at 4 is the command, 17, which the log names GetStatus.
    EXPECT_EQ(u32_at(f, 4), 17u);
    const std::uint8_t* r = f + kRecord;
    EXPECT_EQ(u32_at(r, 0), 1u) << "connected";
    EXPECT_EQ(u32_at(r, 4), 149u) << "channel";
    EXPECT_EQ(text_at(r, 12, 33), "yie7438");
    EXPECT_EQ(text_at(r, 45, 65), "472913685");
    EXPECT_EQ(text_at(r, 128, 16), kModule);
    EXPECT_EQ(text_at(r, 228, 16), "255.255.255.0");
    // ORs the word at 334 with bytes 338 and 339, so any nonzero byte among the six MAC bytes
    // passes.
    EXPECT_NE(u32_at(r, 334) | r[338] | r[339], 0u) << "a MAC address";
    EXPECT_EQ(u32_at(r, 340), 1u) << "WDS off";
    EXPECT_EQ(u32_at(r, 352), 45u) << "signal";
    EXPECT_EQ(u32_at(r, 356), 30u) << "snr";
    EXPECT_EQ(u32_at(r, 360), 300u) << "link rate";
    // Every byte from frame offset 376 to the end of the frame must be zero.
    EXPECT_TRUE(
        std::all_of(f + 376, f + NET_MSG_FRAME_SIZE, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(logged("rx 17 GetStatus origin=1"));

    struct Case {
        const char* request;
        std::size_t offset; // in the record
        std::uint32_t value;
    };
    // Each case sets a value through the control socket and reads one record field back. For
    // example, "snr -5" shows up as 0xfffffffb, its two's-complement form.
    const Case cases[] = {
        {"signal 49", 352, 49}, {"signal 0", 352, 0},    {"snr -5", 356, 0xfffffffbu},
        {"rate 301", 360, 301}, {"channel 116", 4, 116}, {"connected 0", 0, 0},
        {"connected 1", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(ask(c.request)["ok"], true);
        a = status(fd.get());
        ASSERT_TRUE(a);
        EXPECT_EQ(u32_at(a->data() + kRecord, c.offset), c.value);
    }
    const json st = ask("state");
    EXPECT_EQ(st["signal"], 0);
    EXPECT_EQ(st["snr"], -5);
    EXPECT_EQ(st["rate"], 301);
    EXPECT_EQ(st["channel"], 116);
    // 8 is the one request at the start plus one for each of the seven cases.
    EXPECT_EQ(st["tcp"]["status_requests"], 8);
}

TEST_F(WifiEmu, FramesCutAnywhereAreReassembledAndGarbageIsDropped) {
    platform::Fd fd = connect_module();
    ASSERT_TRUE(fd.valid());
    const NetFrameBytes req = status_request();
    // Every split point from 1 byte to one short of the frame is tried; each whole frame must
    // still produce exactly one answer.
    for (std::size_t cut = 1; cut < NET_MSG_FRAME_SIZE; ++cut) {
        SCOPED_TRACE(cut);
        ASSERT_TRUE(txtest::send_in_pieces(fd.get(), req.data(), req.size(), {cut}, 1));
        NetFrameBytes answer{};
        ASSERT_TRUE(txtest::recv_exact(fd.get(), answer.data(), answer.size(), kWaitMs));
        ASSERT_EQ(u32_at(answer.data(), 4), 17u);
        ASSERT_EQ(u32_at(answer.data() + kRecord, 4), 149u);
    }

    // A wrong header word (AA 55 then not 00 00) is logged and dropped.
    NetFrameBytes garbage = req;
    // The frame now starts aa 55 01 00, which the log prints as the little-endian word 000155aa.
    garbage[2] = 0x01;
    ASSERT_TRUE(txtest::send_all(fd.get(), garbage.data(), garbage.size()));
    // No answer may arrive within 300 ms for the dropped frame.
    EXPECT_TRUE(txtest::quiet_for(fd.get(), 300));
    EXPECT_TRUE(logged("rx bad_header=000155aa"));
    EXPECT_TRUE(status(fd.get())) << "the next whole frame is served";

    // A frame cut short by the unit's close; a new connection is served.
    ASSERT_TRUE(txtest::send_all(fd.get(), req.data(), 100));
    // Closing after 100 of the frame's bytes makes the emulator log partial=100.
    fd.reset();
    EXPECT_TRUE(logged("tcp closed by unit partial=100"));
    fd = connect_module();
    ASSERT_TRUE(fd.valid());
    EXPECT_TRUE(status(fd.get()));

    // One connection at a time: a new one replaces the old.
    platform::Fd second = connect_module();
    ASSERT_TRUE(second.valid());
    EXPECT_TRUE(txtest::wait_closed(fd.get(), kWaitMs));
    EXPECT_TRUE(status(second.get()));
    EXPECT_TRUE(logged("tcp replaced by a new connection"));
}

TEST_F(WifiEmu, SilentDropAndRestart) {
    platform::Fd fd = connect_module();
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(status(fd.get()));

    EXPECT_EQ(ask("silent on")["ok"], true);
    const NetFrameBytes req = status_request();
    ASSERT_TRUE(txtest::send_all(fd.get(), req.data(), req.size()));
    // The connection stays open while no answer comes.
    EXPECT_TRUE(txtest::quiet_for(fd.get(), 500)) << "no answer, connection kept";
    EXPECT_TRUE(logged("rx 17 GetStatus origin=1 (silent: no answer)"));
    EXPECT_EQ(ask("silent off")["ok"], true);
    EXPECT_TRUE(status(fd.get()));

    EXPECT_EQ(ask("drop")["ok"], true);
    EXPECT_TRUE(txtest::wait_closed(fd.get(), kWaitMs));
    // Fails after a drop, because no connection is left.
    EXPECT_EQ(ask("drop")["ok"], false) << "nothing left to drop";
    fd = connect_module();
    ASSERT_TRUE(fd.valid()) << "a dropped connection can be made again at once";
    ASSERT_TRUE(status(fd.get()));

    EXPECT_EQ(ask("restart 1")["ok"], true);
    EXPECT_TRUE(txtest::wait_closed(fd.get(), kWaitMs));
    // With no wait, the connection must be refused at once while the restart runs.
    EXPECT_FALSE(connect_module(kModule, 0).valid()) << "refused while restarting";
    EXPECT_GT(ask("state")["refusing_ms"], 0);
    // Waits up to kWaitMs for the emulator to accept again.
    fd = connect_module(kModule, kWaitMs);
    ASSERT_TRUE(fd.valid()) << "accepting again after the restart";
    EXPECT_TRUE(status(fd.get()));
    EXPECT_TRUE(logged("tcp accepting at 192.168.98.100"));
    // 3 counts the connections at the start, after the drop and after the restart; the refused
    // attempt is not counted.
    EXPECT_EQ(ask("state")["tcp"]["connects"], 3);
}

TEST_F(WifiEmu, StrayBytesFloodsAndCutAnswersForAttackingTheUnit) {
    // Refused before any connection exists.
    EXPECT_EQ(ask("stray 3")["ok"], false) << "no connection to send on";
    platform::Fd fd = connect_module();
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(status(fd.get()));

    EXPECT_EQ(ask("stray 5")["ok"], true);
    std::array<std::uint8_t, 5> stray{};
    ASSERT_TRUE(txtest::recv_exact(fd.get(), stray.data(), stray.size(), kWaitMs));
    EXPECT_EQ(stray, (std::array<std::uint8_t, 5>{0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_TRUE(txtest::quiet_for(fd.get(), 200));

    // Three status frames arrive without any request, then the stream goes quiet.
    EXPECT_EQ(ask("flood 3")["ok"], true);
    for (int i = 0; i < 3; ++i) {
        NetFrameBytes f{};
        ASSERT_TRUE(txtest::recv_exact(fd.get(), f.data(), f.size(), kWaitMs)) << i;
        EXPECT_EQ(u32_at(f.data(), 0), NET_MSG_HEADER);
        EXPECT_EQ(u32_at(f.data(), 4), 17u);
    }
    EXPECT_TRUE(txtest::quiet_for(fd.get(), 200));

    // Cut: the next answer only, and only its first bytes.
    EXPECT_EQ(ask("cut 100")["ok"], true);
    EXPECT_EQ(ask("state")["cut"], 100);
    const NetFrameBytes req = status_request();
    ASSERT_TRUE(txtest::send_all(fd.get(), req.data(), req.size()));
    std::array<std::uint8_t, 100> head{};
    ASSERT_TRUE(txtest::recv_exact(fd.get(), head.data(), head.size(), kWaitMs));
    EXPECT_TRUE(txtest::quiet_for(fd.get(), 300)) << "the rest never comes";
    EXPECT_TRUE(logged(" cut=100"));
    EXPECT_EQ(ask("state")["cut"], 0);
    // The check for whole answers is made on a new connection.
    fd = connect_module();
    ASSERT_TRUE(fd.valid());
    EXPECT_TRUE(status(fd.get())) << "answers are whole again";
}

TEST_F(WifiEmu, FadeMovesTheSignalStepByStepToItsEnd) {
    platform::Fd fd = connect_module();
    ASSERT_TRUE(fd.valid());
    // The signal fades from 50 toward 10; the loop below polls every 20 ms, at most 200 times,
    // until it reads 10.
    ASSERT_EQ(ask("fade 50 10 1")["ok"], true);
    std::vector<std::uint32_t> seen;
    for (int i = 0; i < 200 && (seen.empty() || seen.back() != 10); ++i) {
        const auto a = status(fd.get());
        ASSERT_TRUE(a);
        seen.push_back(u32_at(a->data() + kRecord, 352));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_LE(seen.front(), 50u);
    EXPECT_EQ(seen.back(), 10u);
    // Sorted in reverse means the readings never rise.
    EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend())) << "never rises";
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](auto s) { return s > 10 && s < 50; }))
        << "steps between the ends";
    // The fade entry in the state is null once the fade has ended.
    EXPECT_EQ(ask("state")["fade"], nullptr);
    // `signal` ends a fade at once.
    ASSERT_EQ(ask("fade 10 90 60")["ok"], true);
    ASSERT_EQ(ask("signal 33")["ok"], true);
    const auto a = status(fd.get());
    ASSERT_TRUE(a);
    EXPECT_EQ(u32_at(a->data() + kRecord, 352), 33u);
}

TEST_F(WifiEmu, ActsOnChannelOrdersAndSettings) {
    platform::Fd fd = connect_module();
    ASSERT_TRUE(fd.valid());
    // .value() throws if no answer frame came.
    auto channel = [&] { return u32_at(status(fd.get()).value().data() + kRecord, 4); };
    // A failed ASSERT inside this lambda returns only from the lambda, so the test goes on with
    // its next step.
    auto send = [&](const NetFrameBytes& f) {
        ASSERT_TRUE(txtest::send_all(fd.get(), f.data(), f.size()));
    };

    // param goes into the frame's param, byte14 is the second payload byte, channel is the
    // expected channel afterwards, and logged is the expected log text.
    struct Order {
        std::uint8_t param;
        std::uint8_t byte14;
        std::uint32_t channel; // after the order
        const char* logged;
    };
    // The orders run in sequence, each starting from the previous channel:
    // 149->36->44->52->52->116->108->157->149, with the last one ignored.
    const Order orders[] = {
        {0, 0, 36, "rx 7 SetChannel param=0 byte13=0 code=5190MHz channel 149->36"},
        {1, 0, 44, "code=5230MHz channel 36->44"},
        {4, 0, 52, "code=DFS channel 44->52"},
        {4, 0, 52, "code=DFS channel 52->52"}, // already on a DFS channel
        {10, 116, 116, "rx 7 SetChannel param=10 byte13=0 byte14=116 dfs=0 channel 52->116"},
        {10, 108, 108, "byte14=108 dfs=1 channel 116->108"},
        {3, 0, 157, "code=5795MHz channel 108->157"},
        {2, 0, 149, "code=5755MHz channel 157->149"},
        {9, 0, 149, "param=9 byte13=0 ignored (unknown code)"},
    };
    for (const Order& o : orders) {
        SCOPED_TRACE(o.logged);
        send(txtest::peer_frame(QTN_CMD_SET_CHANNEL, o.param, {0, o.byte14}));
        EXPECT_EQ(channel(), o.channel);
        EXPECT_TRUE(logged(o.logged));
    }
    // With obey off the channel stays at 149, but the order is still recorded in the state.
    EXPECT_EQ(ask("obey off")["ok"], true);
    send(txtest::peer_frame(QTN_CMD_SET_CHANNEL, 10, {0, 60}));
    EXPECT_EQ(channel(), 149u);
    EXPECT_TRUE(logged("byte14=60 dfs=1 ignored (obey off)"));
    EXPECT_EQ(ask("state")["last"]["channel"]["channel"], 60) << "the order is kept all the same";

    // SSID and passphrase: 16 bytes from offset 12, here all 16 used.
    const std::string ssid = "ABCDEFGHIJKLMNOP";
    NetFrameBytes f = txtest::peer_frame(QTN_CMD_SET_SSID);
    // All 16 bytes are filled with no NUL, and the read back through text_at must stop at 16.
    std::memcpy(f.data() + 12, ssid.data(), 16);
    send(f);
    f = txtest::peer_frame(QTN_CMD_SET_PASSWD);
    std::memcpy(f.data() + 12, "secret99", 8);
    send(f);
    // WDS on, with its peer's MAC.
    f = txtest::peer_frame(QTN_CMD_SET_WDS);
    // A first word of 0 is logged as enable=0 and reported as WDS on; the MAC is bytes 4..9.
    const std::uint8_t wds[12] = {0, 0, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0};
    std::memcpy(f.data() + 12, wds, sizeof wds);
    send(f);
    send(txtest::peer_frame(QTN_CMD_REBOOT_NOTICE));
    const auto a = status(fd.get());
    ASSERT_TRUE(a);
    const std::uint8_t* r = a->data() + kRecord;
    EXPECT_EQ(text_at(r, 12, 33), ssid);
    EXPECT_EQ(text_at(r, 45, 65), "secret99");
    EXPECT_EQ(u32_at(r, 340), 0u) << "WDS on";
    EXPECT_EQ(std::vector<std::uint8_t>(r + 344, r + 350),
              (std::vector<std::uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_TRUE(logged("rx 11 SetSsid ssid=ABCDEFGHIJKLMNOP"));
    EXPECT_TRUE(logged("rx 16 SetWds enable=0 mac=00:11:22:33:44:55"));
    EXPECT_TRUE(logged("rx 5 RebootNotice"));
    const json st = ask("state");
    EXPECT_EQ(st["last"]["ssid"], ssid);
    EXPECT_EQ(st["last"]["passwd"], "secret99");
    EXPECT_EQ(st["last"]["reboot_notices"], 1);

    // Bytes a command does not use are reported when not zero.
    send(txtest::peer_frame(QTN_CMD_REBOOT_NOTICE, 0, {0, 0, 7}));
    EXPECT_TRUE(logged("rx 5 RebootNotice unused_nonzero"));
}

TEST_F(WifiEmu, NewAddressMovesTheModuleAndTheFactoryCommandBringsItBack) {
    // Outside the lab's network: noted, but the module stays where it serves.
    ASSERT_TRUE(search(search_packet(21, "10.0.0.5", "255.0.0.0", "10.0.0.1"), kModule, 300) ==
                std::nullopt);
    EXPECT_TRUE(logged("address 10.0.0.5 not moved: outside the lab network"));
    EXPECT_EQ(ask("state")["ip"]["address"], "10.0.0.5");
    EXPECT_EQ(ask("state")["address"], kModule);

    // Command 21 gets no answer; the module moves to kMoved instead.
    ASSERT_FALSE(search(search_packet(21, kMoved, "255.255.255.0", "192.168.98.1"), kModule, 300));
    ASSERT_TRUE(logged("address moved from=192.168.98.100 to=192.168.98.50"))
        << txtest::read_file(box_.path("wifi.log"));
    // The old address is gone from the interface; the other lab address stays
    // although the module's was the first of that network on it.
    EXPECT_EQ(addresses_on(kIf),
              (std::vector<std::string>{"127.0.0.1", "192.168.98.111", "192.168.98.50"}));
    // Both the search answer and the status record now come from the new address.
    auto r = search(search_packet(0), kMoved);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->from, kMoved);
    EXPECT_EQ(u32_at(r->bytes.data(), 12), addr(kMoved));
    platform::Fd fd = connect_module(kMoved);
    ASSERT_TRUE(fd.valid());
    const auto a = status(fd.get());
    ASSERT_TRUE(a);
    EXPECT_EQ(text_at(a->data() + kRecord, 128, 16), kMoved);

    // The factory configuration, with a default SSID of all 16 characters.
    Packet def = search_packet(4, kModule, "255.255.255.0", "192.168.98.1");
    // Sets a 16-character SSID at 30 and a passphrase at 46, after search_packet has already
    // stored a checksum.
    std::memcpy(def.data() + 30, "0123456789abcdef", 16);
    std::memcpy(def.data() + 46, "KEY", 3);
    // The old checksum is zeroed before summing again; left in place, it would be included in the
    // new sum.
    def[28] = def[29] = 0;
    const std::uint16_t sum = rfc1071(def.data(), def.size());
    std::memcpy(def.data() + 28, &sum, sizeof sum);
    // Sent to the moved address; command 4 brings the module back to kModule.
    ASSERT_FALSE(search(def, kMoved, 300));
    ASSERT_TRUE(logged("address moved from=192.168.98.50 to=192.168.98.100"));
    EXPECT_EQ(addresses_on(kIf),
              (std::vector<std::string>{"127.0.0.1", "192.168.98.100", "192.168.98.111"}));
    r = search(search_packet(0));
    ASSERT_TRUE(r);
    EXPECT_EQ(text_at(r->bytes.data(), 30, 16), "0123456789abcdef");
    EXPECT_EQ(text_at(r->bytes.data(), 46, 16), "KEY");
    EXPECT_EQ(ask("state")["ssid"], "0123456789abcdef");
}

TEST_F(WifiEmu, ControlSocketRefusesBadRequests) {
    for (const char* bad :
         {"",           "signal",       "signal x",     "signal 101",    "signal 5 6",   "snr 101",
          "rate -1",    "channel 0",    "channel 197",  "connected 2",   "obey maybe",   "silent",
          "search yes", "fade 50 10",   "fade 50 10 0", "fade 50 101 2", "fade 50 10 x", "restart",
          "restart -1", "restart 4000", "state now",    "drop",          "launch",       "stray 0",
          "stray 4097", "flood 61",     "cut 0",        "cut 524",       "cut"}) {
        // Each bad line must give ok false together with an error string.
        const json a = ask(bad);
        EXPECT_EQ(a["ok"], false) << bad;
        EXPECT_TRUE(a["error"].is_string()) << bad;
    }
    // 45 is the factory signal, so none of the refused requests changed it.
    EXPECT_EQ(ask("state")["signal"], 45) << "nothing changed";
}

TEST_F(WifiEmu, EndsCleanlyOnSigterm) {
    // The emulator must exit normally with status 0, remove its socket file and log "exit" within
    // 100 ms.
    const int status = stop_emulator();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(txtest::file_exists(box_.path("wifi.sock")));
    EXPECT_TRUE(logged("exit", 100));
}

} // namespace
