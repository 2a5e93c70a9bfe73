#pragma once
// The 524-byte control frame used on the peer link (TCP 5010, the unit serves)
// and on the Wi-Fi module link (TCP 6677, the unit is the client), and the
// command codes of both links. A code means nothing outside its own link.
//
// Wire layout, little-endian, no byte-order conversion of any field:
//   0   u32  header, 0x55AA (bytes AA 55 00 00)
//   4   u32  cmd
//   8   u32  origin (2 in what the unit builds; 1 in the module status request)
//   12  u8   param  (value, count or length; first text byte of 0xAA / 0xBB)
//   13  511  data
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr std::uint32_t NET_MSG_HEADER = 0x55AA;
constexpr std::size_t NET_MSG_FRAME_SIZE = 524;
constexpr std::size_t NET_MSG_SIZE = 520;
constexpr std::size_t NET_MSG_DATA_SIZE = 511;

// Origin word of the frames the unit builds.
constexpr std::uint32_t NET_MSG_ORIGIN_UNIT = 2;
constexpr std::uint32_t NET_MSG_ORIGIN_STATUS_REQUEST = 1;

// The frame without its header word: what every builder fills.
struct NetMsg {
    std::uint32_t cmd;
    std::uint32_t origin;
    std::uint8_t param;
    std::uint8_t data[NET_MSG_DATA_SIZE];
};

// The frame on the wire.
struct NetMsgFrame {
    std::uint32_t header;
    NetMsg msg;
};

static_assert(sizeof(NetMsg) == NET_MSG_SIZE, "NetMsg is 520 bytes");
static_assert(offsetof(NetMsg, cmd) == 0, "cmd at 0 of NetMsg");
static_assert(offsetof(NetMsg, origin) == 4, "origin at 4 of NetMsg");
static_assert(offsetof(NetMsg, param) == 8, "param at 8 of NetMsg");
static_assert(offsetof(NetMsg, data) == 9, "data at 9 of NetMsg");
static_assert(sizeof(NetMsgFrame) == NET_MSG_FRAME_SIZE, "frame is 524 bytes");
static_assert(offsetof(NetMsgFrame, header) == 0, "header at 0");
static_assert(offsetof(NetMsgFrame, msg) == 4, "NetMsg from 4");
static_assert(offsetof(NetMsgFrame, msg) + offsetof(NetMsg, cmd) == 4, "cmd at 4");
static_assert(offsetof(NetMsgFrame, msg) + offsetof(NetMsg, origin) == 8, "origin at 8");
static_assert(offsetof(NetMsgFrame, msg) + offsetof(NetMsg, param) == 12, "param at 12");
static_assert(offsetof(NetMsgFrame, msg) + offsetof(NetMsg, data) == 13, "data at 13");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "frame words go out as stored");

// Byte offsets on the wire.
constexpr std::size_t NET_FRAME_OFF_HEADER = 0;
constexpr std::size_t NET_FRAME_OFF_CMD = 4;
constexpr std::size_t NET_FRAME_OFF_ORIGIN = 8;
constexpr std::size_t NET_FRAME_OFF_PARAM = 12;
constexpr std::size_t NET_FRAME_OFF_DATA = 13;
// The greeting texts start at param, not at data.
constexpr std::size_t NET_FRAME_OFF_TEXT = NET_FRAME_OFF_PARAM;
constexpr std::size_t NET_FRAME_TEXT_MAX = NET_MSG_FRAME_SIZE - NET_FRAME_OFF_TEXT;

using NetFrameBytes = std::array<std::uint8_t, NET_MSG_FRAME_SIZE>;

// ---- peer link command set (TCP 5010) ----------------------------------------
enum PeerCmd : std::uint32_t {
    PEER_CMD_SYSTEM_REBOOT = 0,   // reboot the receiving unit
    PEER_CMD_RETURN_VIDEO = 2,    // param: flag, 0 on, 1 off
    PEER_CMD_SERVER_IPADDR = 3,   // param: text length; data: address text
    PEER_CMD_RECONNECT = 5,       // drop the connection; the peer connects again
    PEER_CMD_START_DECODE = 6,    // param: format code
    PEER_CMD_TALLY = 7,           // param: tally value
    PEER_CMD_UART_DATA = 8,       // param: byte count 1..250; data: the bytes
    PEER_CMD_UART_CONFIG = 9,     // param: RS-422 switch; data: UartConfig, 8 bytes
    PEER_CMD_CLIENT_HELLO = 0xAA, // greeting of the connecting peer
    PEER_CMD_SERVER_HELLO = 0xBB, // the unit's answer to the greeting
};

// Texts of the greeting and its answer, sent with their terminating zero.
constexpr char PEER_CLIENT_HELLO_TEXT[] = "NET MSG: I am client!\n";
constexpr char PEER_SERVER_HELLO_TEXT[] = "NET MSG: I am Server!\n";
static_assert(sizeof(PEER_CLIENT_HELLO_TEXT) == 23 && sizeof(PEER_SERVER_HELLO_TEXT) == 23,
              "greeting texts are 23 bytes with their zero");

// Largest serial block one frame carries.
constexpr std::size_t PEER_UART_DATA_MAX = 250;
// Longest server address text (dotted IPv4) with its zero.
constexpr std::size_t PEER_IPADDR_TEXT_MAX = 16;

// Serial configuration record of command 9, from offset 13: four u16 index codes.
struct UartConfig {
    std::uint16_t usBaudRate; // 0..6 = 9600..460800
    std::uint16_t usDataBit;  // 0 = 8, 1 = 7
    std::uint16_t usParity;   // 0 none, 1 odd, 2 even
    std::uint16_t usStopBit;  // 0 = 1, 1 = 2
};
static_assert(sizeof(UartConfig) == 8, "serial configuration record is 8 bytes");
static_assert(offsetof(UartConfig, usBaudRate) == 0 && offsetof(UartConfig, usDataBit) == 2 &&
                  offsetof(UartConfig, usParity) == 4 && offsetof(UartConfig, usStopBit) == 6,
              "serial configuration field order");
static_assert(NET_FRAME_OFF_DATA + sizeof(UartConfig) <= NET_MSG_FRAME_SIZE, "fits the frame");
static_assert(NET_FRAME_OFF_DATA + PEER_UART_DATA_MAX <= NET_MSG_FRAME_SIZE, "fits the frame");

// ---- Wi-Fi module command set (TCP 6677) --------------------------------------
enum QtnCmd : std::uint32_t {
    QTN_CMD_REBOOT_NOTICE = 5, // the unit is about to reboot
    QTN_CMD_SET_CHANNEL = 7,   // param: channel frequency code (10: DFS channel in byte 14)
    QTN_CMD_SET_SSID = 11,     // 16 bytes of SSID from offset 12
    QTN_CMD_SET_PASSWD = 12,   // 16 bytes of passphrase from offset 12
    QTN_CMD_SET_WDS = 16,      // wds_info, 12 bytes from offset 12
    QTN_CMD_GET_STATUS = 17,   // origin 1; the reply carries the status record
};

// ---- helpers -----------------------------------------------------------------

// Bytes of a message from its param byte on (param + data), for the commands
// whose payload starts at offset 12 of the frame.
inline std::uint8_t* pNetMsgText(NetMsg* msg) {
    return reinterpret_cast<std::uint8_t*>(msg) + offsetof(NetMsg, param);
}
constexpr std::size_t NET_MSG_TEXT_MAX = NET_MSG_SIZE - offsetof(NetMsg, param);
static_assert(NET_MSG_TEXT_MAX == NET_FRAME_TEXT_MAX, "text room is the same in both views");

// The wire image of a message: header word, then the 520 bytes of msg.
inline void vNetMsgEncode(const NetMsg& msg, NetFrameBytes& out) {
    out.fill(0);
    std::memcpy(out.data() + NET_FRAME_OFF_HEADER, &NET_MSG_HEADER, sizeof NET_MSG_HEADER);
    std::memcpy(out.data() + NET_FRAME_OFF_CMD, &msg, sizeof msg);
}

// The fields of a received frame. Nothing is checked here.
inline std::uint32_t uiNetFrameHeader(const NetFrameBytes& f) {
    std::uint32_t v;
    std::memcpy(&v, f.data() + NET_FRAME_OFF_HEADER, sizeof v);
    return v;
}
inline std::uint32_t uiNetFrameCmd(const NetFrameBytes& f) {
    std::uint32_t v;
    std::memcpy(&v, f.data() + NET_FRAME_OFF_CMD, sizeof v);
    return v;
}
inline std::uint8_t ucNetFrameParam(const NetFrameBytes& f) {
    return f[NET_FRAME_OFF_PARAM];
}
