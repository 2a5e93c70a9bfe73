// The Wi-Fi module emulator in the virtual unit: the launcher starts it in the
// lab at 192.168.98.100, where the unit's broadcast search reaches it and a new
// address moves it on the lab side; `--no-wifi` leaves it out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>

#include "support/peer_wire.h"
#include "support/txsim_harness.h"

namespace {

using txtest::read_file;

// Checks the Wi-Fi module emulator from both sides of the virtual unit. The launcher re-runs this
// test binary inside the unit in a child mode: `child_wifi` broadcasts search requests, reads the
// status record over TCP, sends a move request in the "wifi" mode, and writes key=value findings
// to wifi_probe.txt. The host-side tests then run the unit, parse that file with `probe` and check
// the emulator's wifi.log. A separate test drives the emulator's control socket directly while the
// unit runs.
constexpr int kRunMs = 60000;
constexpr char kModule[] = "192.168.98.100";
// The address the move request (command 21) assigns; afterwards the search answer and the status
// link are expected from here.
constexpr char kMoved[] = "192.168.98.101";

// memcpy reads at any alignment; the value stays in host byte order, the same order `request`
// writes the command in.
std::uint32_t u32_at(const std::uint8_t* p, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}

// The four bytes are taken as a network-order address; inet_ntoa's static buffer is copied into
// the returned string.
std::string ip_at(const std::uint8_t* p, std::size_t off) {
    in_addr a{};
    std::memcpy(&a.s_addr, p + off, 4);
    return ::inet_ntoa(a);
}

// A search-protocol request as the unit sends it (checksum left 0: the module
// only reports it).
std::array<std::uint8_t, 62> request(std::uint32_t cmd, const char* ip = nullptr) {
    // Zero-filled, so a plain search (ip null) carries only the command and zeros everywhere else.
    std::array<std::uint8_t, 62> p{};
    std::memcpy(p.data(), &cmd, 4);
    if (ip != nullptr) {
        // inet_addr yields network order; the address goes at offset 12, which is where `ip_at`
        // reads it back from the answer.
        const std::uint32_t a = ::inet_addr(ip), m = ::inet_addr("255.255.255.0"),
                            g = ::inet_addr("192.168.98.1");
        std::memcpy(p.data() + 12, &a, 4);
        std::memcpy(p.data() + 16, &m, 4);
        std::memcpy(p.data() + 20, &g, 4);
    }
    return p;
}

// Broadcasts p to port 6789 from the unit's eth0, as the unit's search does, up
// to `tries` times 300 ms apart; "from ip" of the first answer, "" for none.
std::string broadcast(const std::array<std::uint8_t, 62>& p, int tries,
                      std::array<std::uint8_t, 256>* answer) {
    platform::Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6789);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    for (int i = 0; i < tries; ++i) {
        ::sendto(fd.get(), p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd pf{fd.get(), POLLIN, 0};
        // Each try waits 300 ms, so 20 tries give up after about 6 s, and a single try after about
        // 300 ms.
        if (::poll(&pf, 1, 300) != 1)
            continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // Only a 62-byte datagram counts as an answer; any other size is dropped and the next try
        // sends again.
        if (::recvfrom(fd.get(), answer->data(), answer->size(), 0,
                       reinterpret_cast<sockaddr*>(&from), &len) == 62)
            return ::inet_ntoa(from.sin_addr);
    }
    return "";
}

// The status record's channel and address text, as "149 192.168.98.100".
std::string status_of(const char* ip) {
    // Failures return readable text instead of figures, so a mismatch in the test shows which
    // stage failed.
    platform::Fd fd = txtest::tcp_connect(ip, 6677, 3000);
    if (!fd.valid())
        return "no connection";
    const NetFrameBytes req =
        txtest::peer_frame(QTN_CMD_GET_STATUS, 0, {}, NET_MSG_ORIGIN_STATUS_REQUEST);
    NetFrameBytes a{};
    if (!txtest::send_all(fd.get(), req.data(), req.size()) ||
        !txtest::recv_exact(fd.get(), a.data(), a.size(), 5000))
        return "no answer";
    return std::to_string(u32_at(a.data(), 16)) + " " +
           std::string(reinterpret_cast<const char*>(a.data() + 12 + 128));
}

// Runs inside the unit: search, status, move, search and status again; the
// findings go to DIR/wifi_probe.txt as key=value lines.
int child_wifi() {
    const char* dir = std::getenv("TXSIM_DIR");
    if (dir == nullptr)
        return 90;
    std::ostringstream out;
    std::array<std::uint8_t, 256> a{};
    const std::string from = broadcast(request(0), 20, &a);
    out << "search_from=" << from << "\n";
    if (!from.empty())
        out << "search_cmd=" << u32_at(a.data(), 0) << "\nsearch_ip=" << ip_at(a.data(), 12)
            << "\n";
    out << "status=" << status_of(kModule) << "\n";
    // Only the "wifi" mode tries the move; in "nowifi" there is no module to move.
    if (std::string(std::getenv(txtest::kChildModeVar)) == "wifi") {
        (void)broadcast(request(21, kMoved), 1, &a); // not answered
        // The module answers from its new address once it has moved.
        std::string moved;
        // Answers still coming from the old address keep the loop going; it stops after 20 single
        // tries (about 6 s) with the last source seen.
        for (int i = 0; i < 20 && moved != kMoved; ++i)
            moved = broadcast(request(0), 1, &a);
        out << "moved_from=" << moved << "\n";
        out << "moved_status=" << status_of(kMoved) << "\n";
    }
    txtest::write_file(std::string(dir) + "/wifi_probe.txt", out.str());
    return 0;
}

// Both modes run the same probe and differ only in the mode variable the child reads.
constexpr txtest::ChildMode kChildModes[] = {{"wifi", child_wifi}, {"nowifi", child_wifi}};
// Evaluated during static initialization, before main and so before any test runs.
const bool g_child = txtest::run_child_mode(kChildModes, std::size(kChildModes));

// Lines without '=' are skipped, and a later duplicate key overwrites the earlier value.
std::map<std::string, std::string> probe(const std::string& path) {
    std::map<std::string, std::string> p;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            p[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return p;
}

txtest::TxsimOptions unit_with(const std::string& dir, const char* mode, bool wifi) {
    // Codec, peer and camera are left out, so the unit runs with only the module.
    txtest::TxsimOptions o = txtest::lab_options(dir, {"--no-codec", "--no-peer", "--no-camera"});
    if (!wifi)
        o.args.push_back("--no-wifi");
    // The unit runs this test binary as its command, with the mode passed through the environment.
    o.cmd = txtest::child_command();
    o.env = {std::string(txtest::kChildModeVar) + "=" + mode};
    return o;
}

} // namespace

TEST(WifiEmuE2E, TxsimStartsTheModuleInTheLabWhereTheSearchFindsItAndMovesIt) {
    txtest::TempDir tmp;
    const std::string dir = tmp.file("unit");
    const auto r = txtest::run_txsim(unit_with(dir, "wifi", true), kRunMs);
    ASSERT_EQ(r.status, 0) << r.output;
    auto p = probe(dir + "/wifi_probe.txt");
    ASSERT_FALSE(p.empty()) << r.output;

    EXPECT_EQ(p["search_from"], kModule) << read_file(dir + "/wifi.log");
    // A search request (command 0) is answered with command 1.
    EXPECT_EQ(p["search_cmd"], "1");
    EXPECT_EQ(p["search_ip"], kModule);
    EXPECT_EQ(p["status"], "149 192.168.98.100");
    EXPECT_EQ(p["moved_from"], kMoved) << read_file(dir + "/wifi.log");
    EXPECT_EQ(p["moved_status"], "149 192.168.98.101");

    const std::string log = read_file(dir + "/wifi.log");
    EXPECT_NE(log.find("start addr=192.168.98.100 if=lab0"), std::string::npos) << log;
    EXPECT_NE(log.find("cmd=0 Search local=0.0.0.0"), std::string::npos) << log;
    EXPECT_NE(log.find("address moved from=192.168.98.100 to=192.168.98.101"), std::string::npos);
}

TEST(WifiEmuE2E, ControlSocketAnswersWhileTheUnitRuns) {
    txtest::TempDir tmp;
    txtest::TxsimOptions o =
        txtest::lab_options(tmp.file("unit"), {"--no-codec", "--no-peer", "--no-camera"});
    txtest::Txsim run(o);
    const std::string sock = o.dir + "/wifi.sock";
    // The emulator creates its socket only after it starts, so the test waits up to 15 s before
    // asking.
    ASSERT_TRUE(txtest::wait_until([&] { return txtest::file_exists(sock); }, 15000))
        << run.output();
    const std::string state = txtest::sock_request(sock, "state");
    EXPECT_NE(state.find("\"address\":\"192.168.98.100\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"channel\":149"), std::string::npos) << state;
    EXPECT_EQ(txtest::sock_request(sock, "signal 20"), "{\"ok\":true}\n");
    EXPECT_NE(txtest::sock_request(sock, "state").find("\"signal\":20"), std::string::npos);
}

TEST(WifiEmuE2E, NoWifiLeavesTheModuleOut) {
    txtest::TempDir tmp;
    const std::string dir = tmp.file("unit");
    const auto r = txtest::run_txsim(unit_with(dir, "nowifi", false), kRunMs);
    ASSERT_EQ(r.status, 0) << r.output;
    auto p = probe(dir + "/wifi_probe.txt");
    ASSERT_FALSE(p.empty()) << r.output;
    // All 20 tries (about 6 s) pass without an answer, since no module runs.
    EXPECT_EQ(p["search_from"], "") << "nobody answers the search";
    EXPECT_FALSE(txtest::file_exists(dir + "/wifi.sock"));
    EXPECT_FALSE(txtest::file_exists(dir + "/wifi.log"));
}
