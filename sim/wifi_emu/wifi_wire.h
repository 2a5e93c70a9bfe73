#pragma once
// What the Wi-Fi module puts on the wire, as far as the unit can see it: the
// address-search datagram (UDP 6789 in, answers to the sender's port) and the
// status record it answers command 17 with on its TCP link (port 6677). The
// control frame itself is the unit's (link/net_msg.h).
#include <cstddef>
#include <cstdint>

#include "link/net_msg.h"

namespace wifiwire {

// ---- address search --------------------------------------------------------------
constexpr std::uint16_t kSearchPort = 6789;      // the module listens here
constexpr std::uint16_t kSearchReplyPort = 6889; // the unit listens here
constexpr std::size_t kSearchTextLen = 16;

// Integers little-endian; the four addresses in network byte order.
struct __attribute__((packed)) SearchIpPacket {
    std::uint32_t cmd; // in a reply: 1 = valid answer
    std::uint32_t reserved;
    std::uint32_t localIp; // the sender's (the unit's) own address
    std::uint32_t ipAddr;
    std::uint32_t netmask;
    std::uint32_t gateway;
    std::uint32_t ipMode;      // 0 manual, 1 DHCP client
    std::uint16_t checksum;    // RFC 1071 over all 62 bytes, this field 0
    char ssid[kSearchTextLen]; // not terminated when 16 characters long
    char psk[kSearchTextLen];
};
static_assert(sizeof(SearchIpPacket) == 62, "search packet is 62 bytes");
static_assert(offsetof(SearchIpPacket, cmd) == 0, "cmd at 0");
static_assert(offsetof(SearchIpPacket, reserved) == 4, "reserved at 4");
static_assert(offsetof(SearchIpPacket, localIp) == 8, "localIp at 8");
static_assert(offsetof(SearchIpPacket, ipAddr) == 12, "ipAddr at 12");
static_assert(offsetof(SearchIpPacket, netmask) == 16, "netmask at 16");
static_assert(offsetof(SearchIpPacket, gateway) == 20, "gateway at 20");
static_assert(offsetof(SearchIpPacket, ipMode) == 24, "ipMode at 24");
static_assert(offsetof(SearchIpPacket, checksum) == 28, "checksum at 28");
static_assert(offsetof(SearchIpPacket, ssid) == 30, "ssid at 30");
static_assert(offsetof(SearchIpPacket, psk) == 46, "psk at 46");

enum SearchCmd : std::uint32_t {
    kSearch = 0,       // asks for the configuration
    kSearchAnswer = 1, // the answer
    kSetIpMode = 3,
    kSetDefault = 4, // factory configuration, with the default SSID and key
    kSetIpAddr = 21,
    kSetNetmask = 22,
    kSetGateway = 23,
};

// RFC 1071: 16-bit words in the host's (little-endian) order, a trailing odd
// byte added as it is, carries folded back, one's complement.
inline std::uint16_t csum(const std::uint8_t* buf, std::size_t len) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < len; i += 2)
        sum += static_cast<std::uint32_t>(buf[i]) | (static_cast<std::uint32_t>(buf[i + 1]) << 8);
    if (i < len)
        sum += buf[i];
    for (int folds = 0; folds < 4 && (sum >> 16) != 0; ++folds)
        sum = (sum & 0xffffu) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffffu);
}

// ---- status record (reply to command 17, bytes 12..375 of the frame) ----------------
constexpr std::size_t kStatusOffset = 12;

struct WifiStatus {
    std::uint32_t connected; // 0 disconnected, 1 connected
    std::uint32_t channel;   // 5 GHz channel number
    std::uint32_t wifiMode;  // 2 access point, 3 station
    char ssid[33];
    char passwd[65];
    char region[18];
    char ipAddr[16]; // dotted text
    std::uint8_t reserved1[84];
    char netmask[16]; // dotted text
    std::uint8_t reserved2[90];
    std::uint8_t mac[6];
    std::uint32_t wdsEnable; // 0 on, 1 off
    std::uint8_t wdsMac[6];
    std::uint8_t reserved3[2];
    std::uint32_t signal;
    std::int32_t snr;
    std::uint32_t linkSpeed; // twice the rate the unit shows
};
static_assert(sizeof(WifiStatus) == 364, "status record is 364 bytes");
static_assert(offsetof(WifiStatus, connected) == 0, "connected at 0");
static_assert(offsetof(WifiStatus, channel) == 4, "channel at 4");
static_assert(offsetof(WifiStatus, wifiMode) == 8, "wifiMode at 8");
static_assert(offsetof(WifiStatus, ssid) == 12, "ssid at 12");
static_assert(offsetof(WifiStatus, passwd) == 45, "passwd at 45");
static_assert(offsetof(WifiStatus, region) == 110, "region at 110");
static_assert(offsetof(WifiStatus, ipAddr) == 128, "ip address at 128");
static_assert(offsetof(WifiStatus, netmask) == 228, "netmask at 228");
static_assert(offsetof(WifiStatus, mac) == 334, "mac at 334");
static_assert(offsetof(WifiStatus, wdsEnable) == 340, "wdsEnable at 340");
static_assert(offsetof(WifiStatus, wdsMac) == 344, "wdsMac at 344");
static_assert(offsetof(WifiStatus, signal) == 352, "signal at 352");
static_assert(offsetof(WifiStatus, snr) == 356, "snr at 356");
static_assert(offsetof(WifiStatus, linkSpeed) == 360, "linkSpeed at 360");
static_assert(kStatusOffset + sizeof(WifiStatus) == 376, "record ends at frame byte 375");
static_assert(kStatusOffset + sizeof(WifiStatus) <= NET_MSG_FRAME_SIZE, "fits the frame");

// WDS record of command 16, from frame byte 12.
struct WdsInfo {
    std::uint32_t enable; // 0 on, 1 off
    std::uint8_t mac[6];
    std::uint8_t pad[2];
};
static_assert(sizeof(WdsInfo) == 12, "wds_info is 12 bytes");
static_assert(offsetof(WdsInfo, mac) == 4, "WDS MAC at 4 of wds_info");

// Command 7: param is a frequency code 0..4, or kChannelFixed with the channel
// in frame byte 14 (byte 13 is 0).
constexpr std::uint8_t kChannelFixed = 10;
constexpr std::size_t kChannelByte = 14;
constexpr std::size_t kTextCmdLen = 16; // SSID and passphrase of commands 11, 12

} // namespace wifiwire
