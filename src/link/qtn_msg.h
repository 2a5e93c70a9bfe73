#pragma once
// The link with the Wi-Fi module: one TCP connection to the module's port
// 6677, on which the unit is the client. The wireless-status thread opens it,
// is the only one that receives on it (the module answers only the status
// request) and the only one that closes it; any thread may send.
//
// Sends go out whole under one lock, so frames of different threads never mix
// on the wire, and a send that cannot go out within QTN_SEND_TIMEOUT_MS fails,
// so a menu sending to a module that has stopped reading is not held up for
// long. A failed send breaks the connection (shut down, Client_socket -1) but
// leaves closing the descriptor to the status thread, which may still be
// waiting on it: a descriptor is never closed under another thread's feet.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "link/net_msg.h"

constexpr std::uint16_t QTN_MODULE_PORT = 6677;
constexpr int QTN_SEND_TIMEOUT_MS = 1000;
constexpr std::size_t QTN_TEXT_LEN = 16; // SSID and passphrase commands

// Descriptor of the connection to the module; -1 while there is none (or it
// was broken by a failed send).
extern std::atomic<int> Client_socket;

// WDS settings, command 16, from offset 12 of the frame.
struct WdsInfo {
    std::uint32_t enable; // 0 on, 1 off
    std::uint8_t mac[6];  // the WDS peer, in transmission order
    std::uint8_t zero[2];
};
static_assert(sizeof(WdsInfo) == 12, "wds_info is 12 bytes");
static_assert(offsetof(WdsInfo, enable) == 0 && offsetof(WdsInfo, mac) == 4 &&
                  offsetof(WdsInfo, zero) == 10,
              "wds_info layout");

// Sends one message (the header word is prepended) to the module. 0 when the
// whole frame went out; -1 with a console line otherwise: "Invalid param." for
// a null message, "Please Connect first." without a connection, "Server MSG
// send failed." when the send failed (the connection is then broken).
int iQtnNetMsgSend(const NetMsg* msg);

// The module command set; each builds its message from zeros and sends it.
int iQtnMsgRebootNotice();                        // 5
int iQtnMsgSetChannelFreq(std::uint8_t code);     // 7, param = frequency code
int iQtnMsgSetDfsChannel(std::uint8_t channel);   // 7, param 10, byte 14 = channel
int iQtnMsgSetSsid(const unsigned char* ssid16);  // 11, 16 bytes from offset 12
int iQtnMsgSetPasswd(const unsigned char* psk16); // 12, 16 bytes from offset 12
int iQtnMsgSetWds(const WdsInfo& info);           // 16, from offset 12
int iQtnMsgStatusRequest();                       // 17, origin 1

// Param of command 7 that fixes a DFS channel given in byte 14.
constexpr std::uint8_t QTN_CHANNEL_PARAM_DFS = 10;

// ---- the connection, for the wireless-status thread --------------------------
// Publishes a connected descriptor (ownership passes to this module) and gives
// it the send time-out. 0, or -1 when one is published already (fd is closed).
int iQtnLinkPublish(int fd);
// Breaks the connection: shut down (a wait on it returns), Client_socket -1.
// The descriptor stays allocated until vQtnLinkClose.
void vQtnLinkBreak();
// Breaks the connection and closes the descriptor. Only the thread that
// receives on it may call this.
void vQtnLinkClose();
// Number of the connection: changes whenever one is published or broken, so
// that what arrived on one connection can be told from what arrived earlier.
std::uint32_t uiQtnLinkGeneration();
