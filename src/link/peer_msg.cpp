// Builders of the frames the unit sends to the peer unit.
#include "link/peer_msg.h"

#include <cstring>

#include "base/journal.h"
#include "link/net_msg.h"
#include "link/tcp_server.h"
#include "platform/platform.h"

namespace {

// Zeroes the whole message first, so param, data and every unused byte go out as zeros, and stamps
// origin 2 on each frame built here.
void clear(NetMsg& msg, std::uint32_t cmd) {
    std::memset(&msg, 0, sizeof msg);
    msg.cmd = cmd;
    msg.origin = NET_MSG_ORIGIN_UNIT;
}

} // namespace

int iNetServerMsgSystemReboot() {
    NetMsg msg;
    clear(msg, PEER_CMD_SYSTEM_REBOOT);
    // The peer's frame goes out before the unit reboots itself, since the reboot ends this process
    // and no send could follow it.
    if (iNetServerMsgSend(&msg) != 0)
        return -1;
    platform::console_printf("System will be restarted.\n");
    vJournalRebootRequested("unit");
    // A failed reboot is only journaled; 0 is still returned because the frame reached the peer.
    if (platform::shell_run("reboot") != 0)
        vJournalRebootFailed();
    return 0;
}

int iNetServerMsgSetReturnVideoFlag(unsigned short usFlag) {
    NetMsg msg;
    clear(msg, PEER_CMD_RETURN_VIDEO);
    // Only the low byte fits param: a flag of 0x0101 goes out as 1.
    msg.param = static_cast<std::uint8_t>(usFlag & 0xFFu);
    return iNetServerMsgSend(&msg);
}

int iNetServerMsgSetServerIPaddr(const char* cpIpaddr, unsigned char ucLen) {
    if (cpIpaddr == nullptr) {
        platform::console_printf("\n\r [host] Invalid param.\n");
        return -1;
    }
    NetMsg msg;
    clear(msg, PEER_CMD_SERVER_IPADDR);
    // param carries ucLen as the caller gave it, independent of how many text bytes are copied
    // below.
    msg.param = ucLen;
    // The text with its zero, 16 bytes at most.
    std::size_t n = 0;
    while (n < PEER_IPADDR_TEXT_MAX - 1 && cpIpaddr[n] != '\0')
        ++n;
    std::memcpy(msg.data, cpIpaddr, n);
    return iNetServerMsgSend(&msg);
}

int iNetServerMsgStartDecodeProcess(unsigned char ucResolution) {
    // The server keeps the format for the peer's next connections too.
    return iNetServerTellDecode(ucResolution);
}

int iNetServerMsgSetUartData(const void* pBytes, unsigned short usCount) {
    if (pBytes == nullptr || usCount > PEER_UART_DATA_MAX) {
        platform::console_printf("\n\r [host] Invalid param.\n");
        return -1;
    }
    NetMsg msg;
    clear(msg, PEER_CMD_UART_DATA);
    // Count is at most 250 here, so the low byte is the whole count.
    msg.param = static_cast<std::uint8_t>(usCount & 0xFFu);
    std::memcpy(msg.data, pBytes, usCount);
    return iNetServerMsgSend(&msg);
}
