// The module's answer to the address search: any datagram reaching the
// unit's search socket (loopback), once before the search (it is dropped
// unread) and once from the module's port after the request went out, taken
// as the search takes it, and when accepted put into the settings. A closing
// datagram that is no answer ends each search without waiting for its time.
// The checksum routine runs over every datagram too.
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "link/search_ip.h"
#include "params/ctrl_sys_param.h"
#include "support/fuzz_env.h"

namespace {

// Larger than the unit takes, to cover truncation.
constexpr std::size_t kMaxDatagram = 2 * SEARCH_IP_RECV_MAX;

// The module's side: a UDP socket on loopback the unit's requests go to.
int g_module = -1;
// Another sender, for the datagram that comes before the search.
int g_stray = -1;
sockaddr_in g_unit{};

// What the module answers the next request with.
std::mutex g_lock;
std::array<std::uint8_t, kMaxDatagram> g_answer;
std::size_t g_answerLen = 0;

// Answers each request with the current input, then with a 62-byte reply
// whose cmd is not 1, which ends the search at once.
void module_loop() {
    std::array<std::uint8_t, 512> req;
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        if (::recvfrom(g_module, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       &len) < 0)
            continue;
        std::array<std::uint8_t, kMaxDatagram> out;
        std::size_t n = 0;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            n = g_answerLen;
            std::memcpy(out.data(), g_answer.data(), n);
        }
        const auto* to = reinterpret_cast<const sockaddr*>(&from);
        (void)::sendto(g_module, out.data(), n, 0, to, sizeof from);
        SearchIpPacket end{};
        end.cmd = 2;
        (void)::sendto(g_module, &end, sizeof end, 0, to, sizeof from);
    }
}

int loopback_socket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        __builtin_trap();
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzenv::setup();
    fuzzenv::factory_settings();
    g_module = loopback_socket();
    g_stray = loopback_socket();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(g_module, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        __builtin_trap();
    vSearchIpSetTarget("127.0.0.1", ntohs(a.sin_port));
    vSearchIpSetLocalPort(0);
    vSearchIpSetWaitMs(100);
    vSearchIpSetInterface("lo");
    if (SearchIpInit(nullptr) != 0 || iSearchIpLocalPort() < 0)
        __builtin_trap();
    g_unit.sin_family = AF_INET;
    g_unit.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    g_unit.sin_port = htons(static_cast<std::uint16_t>(iSearchIpLocalPort()));
    std::thread(module_loop).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxDatagram)
        size = kMaxDatagram;
    (void)csum(data, static_cast<int>(size));
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (size > 0)
            std::memcpy(g_answer.data(), data, size);
        g_answerLen = size;
    }
    (void)::sendto(g_stray, data, size, 0, reinterpret_cast<const sockaddr*>(&g_unit),
                   sizeof g_unit);
    SearchIpPacket answer{};
    const int rc = SearchIp_sendbuff(&answer);
    if (rc != 0)
        return 0;
    vSearchIpApplyAnswer(answer);
    // What the menus read back.
    unsigned char text[SYS_PARAM_TEXT_LEN + 1] = {};
    unsigned char* p = text;
    (void)iGetWifiEthernetIpAddress(&p, SYS_PARAM_TEXT_LEN);
    (void)iGetEthernetNetmask(&p, SYS_PARAM_TEXT_LEN);
    (void)iGetEthernetGatewayIp(&p, SYS_PARAM_TEXT_LEN);
    unsigned short mode = 0;
    (void)iGetEthernetIpMode(&mode);
    return 0;
}
