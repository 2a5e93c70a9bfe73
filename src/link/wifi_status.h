#pragma once
// The Wi-Fi module's status link: the thread socket_thread connects to the
// module (TCP 6677, address from the settings), asks for its status every
// 2 s and from each answer keeps the status record, sets the signal bars, SNR
// and link speed of the home screen, adapts the encoder bit rate while the
// bit-rate setting is "AUTO" and checks the module's channel.
//
// Bytes the module sends unasked are dropped before each request. A missing
// answer (one 2 s deadline for the whole answer, however it is cut), a failed
// wait, a failed send, a connection the module closed, a block out of step
// with the frames or a module that floods the link ends the connection; the
// thread then shows the link as down (no bars, SNR 0, link speed 0; the AUTO
// bit rate stays where the last report put it) and connects again every 2 s,
// then polls as before. A socket that cannot be made or bound ends the
// process at start only; later it is one more attempt that failed.
#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "link/frame_reader.h"

constexpr int WIFI_STATUS_POLL_MS = 2000;      // pause before each request
constexpr int WIFI_STATUS_ANSWER_MS = 2000;    // wait for the whole answer
constexpr int WIFI_STATUS_RETRY_MS = 2000;     // connection attempts
constexpr int WIFI_STATUS_DFS_PAUSE_MS = 2000; // after ordering a DFS channel

// The module's status record, bytes 12..375 of its answer. Little-endian.
struct WifiAllInfo {
    std::uint32_t connected; // 0 disconnected, 1 connected
    std::uint32_t channel;   // 5 GHz channel number
    std::uint32_t wifiMode;  // not interpreted
    char ssid[33];           // zero-terminated texts (as the module sends them)
    char passwd[65];
    char region[18];
    char ipAddr[16]; // dotted text
    std::uint8_t reserved1[84];
    char netmask[16]; // dotted text
    std::uint8_t reserved2[90];
    std::uint8_t mac[6];     // transmission order
    std::uint32_t wdsEnable; // 0 on, 1 off
    std::uint8_t wdsMac[6];
    std::uint8_t reserved3[2];
    std::uint32_t signal;
    std::int32_t snr;
    std::uint32_t linkSpeed; // twice the value shown
};
static_assert(sizeof(WifiAllInfo) == 364, "status record is 364 bytes");
static_assert(offsetof(WifiAllInfo, connected) == 0 && offsetof(WifiAllInfo, channel) == 4 &&
                  offsetof(WifiAllInfo, wifiMode) == 8 && offsetof(WifiAllInfo, ssid) == 12 &&
                  offsetof(WifiAllInfo, passwd) == 45 && offsetof(WifiAllInfo, region) == 110 &&
                  offsetof(WifiAllInfo, ipAddr) == 128 && offsetof(WifiAllInfo, netmask) == 228 &&
                  offsetof(WifiAllInfo, mac) == 334 && offsetof(WifiAllInfo, wdsEnable) == 340 &&
                  offsetof(WifiAllInfo, wdsMac) == 344 && offsetof(WifiAllInfo, signal) == 352 &&
                  offsetof(WifiAllInfo, snr) == 356 && offsetof(WifiAllInfo, linkSpeed) == 360,
              "status record layout");
// Where the record sits in the module's answer frame.
constexpr std::size_t WIFI_INFO_FRAME_OFFSET = 12;
static_assert(WIFI_INFO_FRAME_OFFSET + sizeof(WifiAllInfo) <= NET_MSG_FRAME_SIZE, "fits");

// A consistent copy of the last status record (zeros before the first).
void vWifiAllInfoGet(WifiAllInfo* pOut);
// The same copy; 0 when the record came on the connection that is up now, -1
// when there is none yet on it, or no connection (the record is then old or
// zeros, not what the module says now).
int iWifiAllInfoGetCurrent(WifiAllInfo* pOut);

// Signal bars for a signal level (steps in base/signal_bars.h).
int iWifiSignalBars(std::uint32_t signal);

// Thread entry; started once at start-up, runs for the life of the process.
void* socket_thread(void* pArg);

// ---- steps of the thread, also for tests -------------------------------------
// A whole 524-byte block whose header word is not the frame header: the
// reader is out of step with the module's frames.
constexpr int WIFI_STATUS_NOT_AN_ANSWER = -10;
static_assert(WIFI_STATUS_NOT_AN_ANSWER != NET_FRAME_READY &&
                  WIFI_STATUS_NOT_AN_ANSWER != NET_FRAME_CLOSED &&
                  WIFI_STATUS_NOT_AN_ANSWER != NET_FRAME_ERROR &&
                  WIFI_STATUS_NOT_AN_ANSWER != NET_FRAME_TIMEOUT,
              "a result of its own");

// Reads one whole answer from fd (waiting at most iWaitMs in all) and,
// only when it is whole and starts with the frame header, stores its record.
// The frame reader's result, or WIFI_STATUS_NOT_AN_ANSWER (nothing stored).
int iWifiStatusReceive(NetFrameReader* pReader, int fd, int iWaitMs);
// Everything one status record leads to: trace line, display values, a call
// of the listener (below), AUTO bit rate, one-time channel push, channel check.
void vWifiStatusReport(const WifiAllInfo& info);
// The link is down: display values as for a record with connected 0; the
// encoder's bit rate is left as it is.
void vWifiStatusLinkDown();

// Called on the status thread each time the display values (link speed, bars,
// SNR in base/unit_state.h) were written. Start-up installs the home screen's
// redraw; none (nullptr, the start) calls nothing.
using WifiStatusListener = void (*)();
void vWifiStatusSetListener(WifiStatusListener fn);

// ---- for tests -------------------------------------------------------------
// Module address (null: the Wi-Fi IP address setting) and port (default 6677).
void vWifiStatusSetModuleAddr(const char* cpIp, std::uint16_t usPort);
// The 2 s periods above, all scaled together: 0 restores them.
void vWifiStatusSetPeriodMs(int iMs);
// The next iCreate socket creations fail with EMFILE and the next iBind binds
// with ENOBUFS, as when descriptors or buffers run short. Cleared by the reset.
void vWifiStatusFailSockets(int iCreate, int iBind);
// Asks the thread to end, wakes it, joins it and resets the state (below).
int iWifiStatusTskStop(pthread_t* pThread);
// Puts the thread's state back to its start: last bar count 0, last channel 0,
// one-time push pending, status record zero, the next socket the first one of
// the process, no failures asked for. Only while no thread runs.
void vWifiStatusResetState();
