// The module's answer to the address search: a datagram of any size, taken as
// the search takes it (at least the 62-byte packet, first word 1), then put
// into the settings. The checksum routine runs over every datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link/search_ip.h"
#include "params/ctrl_sys_param.h"
#include "support/fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzenv::setup();
    fuzzenv::factory_settings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > SEARCH_IP_RECV_MAX)
        size = SEARCH_IP_RECV_MAX;
    (void)csum(data, static_cast<int>(size));
    if (size < sizeof(SearchIpPacket))
        return 0;
    SearchIpPacket answer;
    std::memcpy(&answer, data, sizeof answer);
    if (answer.cmd != SEARCH_IP_CMD_ANSWER)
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
