#pragma once
// Address search and remote IP setting of the Wi-Fi module: a small UDP
// protocol on the unit's Ethernet segment. The unit broadcasts a 62-byte
// packet to port 6789 and listens on port 6889; the module answers the search
// (command 0) with its own IP mode, address, netmask and gateway. The set
// commands are fire-and-forget. Anyone on the segment can send to port 6889,
// so the search takes only a datagram that looks like the answer to it.
#include <cstddef>
#include <cstdint>

constexpr std::uint16_t SEARCH_IP_MODULE_PORT = 6789; // where requests go
constexpr std::uint16_t SEARCH_IP_LOCAL_PORT = 6889;  // where answers come
constexpr int SEARCH_IP_WAIT_MS = 3000;
// Receive buffer of the search; only a datagram of exactly the packet's size
// can be the answer.
constexpr std::size_t SEARCH_IP_RECV_MAX = 256;
constexpr std::size_t SEARCH_IP_TEXT_LEN = 16;

// Commands of the packet.
enum SearchIpCmd : std::uint32_t {
    SEARCH_IP_CMD_SEARCH = 0,      // ask for the configuration
    SEARCH_IP_CMD_ANSWER = 1,      // first word of a valid answer
    SEARCH_IP_CMD_SET_MODE = 3,    // ipMode
    SEARCH_IP_CMD_SET_DEFAULT = 4, // factory configuration
    SEARCH_IP_CMD_SET_IPADDR = 21, // ipAddr, netmask, gateway
    SEARCH_IP_CMD_SET_NETMASK = 22,
    SEARCH_IP_CMD_SET_GATEWAY = 23,
};

// The request and the answer. Integers little-endian; the four addresses in
// network byte order, as inet_addr gives them. The checksum is the RFC 1071
// sum over all 62 bytes with the field itself 0, stored in the unit's order.
#pragma pack(push, 2)
struct SearchIpPacket {
    std::uint32_t cmd;
    std::uint32_t reserved;
    std::uint32_t localIp; // the unit's eth0 address
    std::uint32_t ipAddr;  // the module's
    std::uint32_t netmask;
    std::uint32_t gateway;
    std::uint32_t ipMode; // 0 manual, 1 DHCP client
    std::uint16_t checksum;
    std::uint8_t ssid[SEARCH_IP_TEXT_LEN]; // not terminated when 16 long
    std::uint8_t psk[SEARCH_IP_TEXT_LEN];
};
#pragma pack(pop)
static_assert(sizeof(SearchIpPacket) == 62, "search packet is 62 bytes");
static_assert(offsetof(SearchIpPacket, cmd) == 0 && offsetof(SearchIpPacket, reserved) == 4 &&
                  offsetof(SearchIpPacket, localIp) == 8 &&
                  offsetof(SearchIpPacket, ipAddr) == 12 &&
                  offsetof(SearchIpPacket, netmask) == 16 &&
                  offsetof(SearchIpPacket, gateway) == 20 &&
                  offsetof(SearchIpPacket, ipMode) == 24 &&
                  offsetof(SearchIpPacket, checksum) == 28 &&
                  offsetof(SearchIpPacket, ssid) == 30 && offsetof(SearchIpPacket, psk) == 46,
              "search packet layout");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "packet words go out as stored");

// RFC 1071 checksum: 16-bit words in the unit's byte order, a trailing odd
// byte added as a plain value, carries folded, one's complement.
std::uint16_t csum(const std::uint8_t* buf, int len);

// Creates the UDP socket (broadcast allowed) and binds it to port 6889 on any
// address. 0, or -1 when the bind fails. The argument is not used.
int SearchIpInit(void* localIp);
// Closes the socket.
int SearchIpDeInit();

// Broadcasts the search and waits at most 3 s in all for its answer. What
// waits on the socket before the search goes out is dropped. An answer is a
// 62-byte datagram from the port the search went to (6789); when its cmd is 1
// it must carry a usable module address (bSearchIpUsableHost with the unit's
// own address and netmask). Any other datagram is counted as invalid and the
// wait goes on for the rest of its time. 0 when an answer with cmd 1 came (it
// is in *buf), 1 on time-out, -1 when the wait failed or an answer's cmd is
// not 1.
int SearchIp_sendbuff(SearchIpPacket* buf);

// Whether addr (network order) can be a module's address: not in 0/8, not
// loopback (127/8), not multicast or above (224/4, 240/4, 255.255.255.255),
// not the unit's own address (own, 0 when unknown), and neither the number
// nor the broadcast address of its subnet under its own netmask or, when it
// lies in the unit's subnet, under the unit's (ownNetmask, 0 when unknown). A
// module in another subnet is fine: the search reaches the whole segment.
bool bSearchIpUsableHost(std::uint32_t addr, std::uint32_t netmask, std::uint32_t own,
                         std::uint32_t ownNetmask);

// Datagrams on the search socket not taken as an answer, since start.
std::uint32_t uiSearchIpInvalidCount();

// Set commands: sent once, nothing waited for. 0, or -1 without a socket.
int SetDhcp_sendbuff(std::uint32_t ipMode);
int SetDefault_sendbuff();
int SetIp_sendbuff(SearchIpPacket info, int cmd);

// The address of interface eth0 (SIOCGIFADDR on fd) into out (4 bytes, network
// order): 1, or 0 after a console line when the request fails.
int get_ip_address(int fd, void* out);

// Puts an answer's configuration into the settings in memory, without saving:
// address, netmask and gateway as dotted text, the low 16 bits of ipMode.
void vSearchIpApplyAnswer(const SearchIpPacket& answer);

// ---- for tests -------------------------------------------------------------
// Destination of the requests (default 255.255.255.255, 6789), local port of
// the socket (default 6889; 0 picks a free one), the answer wait (default
// 3000 ms) and the interface whose address goes out (default "eth0"). Null
// text restores the default. Take effect at the next init or send.
void vSearchIpSetTarget(const char* cpIp, std::uint16_t usPort);
void vSearchIpSetLocalPort(std::uint16_t usPort);
void vSearchIpSetWaitMs(int iMs);
void vSearchIpSetInterface(const char* cpName);
// Port the socket is bound to, or -1 without a socket.
int iSearchIpLocalPort();
