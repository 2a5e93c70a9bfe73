// The module's answer to the address search: any datagram waiting on the
// unit's search socket (loopback) when it searches, taken as the search takes
// it, and when accepted put into the settings. The checksum routine runs over
// every datagram too.
#include <arpa/inet.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/search_ip.h"
#include "params/ctrl_sys_param.h"
#include "support/fuzz_env.h"

namespace {

// The module's side: a UDP socket on loopback the unit's requests go to.
int g_module = -1;
sockaddr_in g_unit{};

// Larger than the unit takes, to cover truncation.
constexpr std::size_t kMaxDatagram = 2 * SEARCH_IP_RECV_MAX;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzenv::setup();
    fuzzenv::factory_settings();
    g_module = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (g_module < 0 || ::bind(g_module, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(g_module, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        __builtin_trap();
    vSearchIpSetTarget("127.0.0.1", ntohs(a.sin_port));
    vSearchIpSetLocalPort(0);
    vSearchIpSetWaitMs(100);
    if (SearchIpInit(nullptr) != 0 || iSearchIpLocalPort() < 0)
        __builtin_trap();
    g_unit.sin_family = AF_INET;
    g_unit.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    g_unit.sin_port = htons(static_cast<std::uint16_t>(iSearchIpLocalPort()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxDatagram)
        size = kMaxDatagram;
    (void)csum(data, static_cast<int>(size));
    if (::sendto(g_module, data, size, 0, reinterpret_cast<const sockaddr*>(&g_unit),
                 sizeof g_unit) != static_cast<ssize_t>(size))
        return 0;
    SearchIpPacket answer{};
    const int rc = SearchIp_sendbuff(&answer);
    // Drop the unit's request (and anything else) on the module's side.
    std::array<std::uint8_t, 512> junk;
    for (int i = 0; i < 8 && ::recv(g_module, junk.data(), junk.size(), 0) >= 0; ++i) {
    }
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
