// The unit's side of the peer link's command set: what each received command
// does.
#include "link/peer_commands.h"

#include <cstring>
#include <mutex>

#include "base/ctrl_common.h"
#include "base/journal.h"
#include "codec/msg_server.h"
#include "hw/led_driver.h"
#include "hw/uart_driver.h"
#include "link/peer_state.h"
#include "link/tcp_server.h"
#include "params/ctrl_sys_param.h"
#include "platform/platform.h"

std::atomic<std::uint8_t> cVideoDecResolution{0};
std::atomic<int> iPeerTallyValue{-1};

namespace {

// Decoder state the heartbeat leaves when it declares the peer lost.
constexpr std::uint32_t kDecodeLostMark = 255;
// Tally mode "Remote": the peer drives the lamp.
constexpr unsigned short kTallyModeRemote = 0;
// Tally mode "Link status": the link LED monitor drives the lamp with LED1.
constexpr unsigned short kTallyModeLinkStatus = 1;
// The tally value that puts the lamp out.
constexpr int kTallyOff = 1;

// Held while the lamp is decided and driven from the peer's value, so a tally
// command and a mode change never leave the older of the two on the lamp.
std::mutex g_tally_lock;

// The lamp for a peer tally value: -1 (none yet) and 1 are off.
void drive_peer_tally(int value) {
    if (value < 0 || value == kTallyOff)
        Tally_Clear();
    else
        Tally_Set();
}

void start_decode(std::uint8_t code) {
    const std::uint8_t current = cVideoDecResolution.load();
    const bool lost = gVideoDecResolution.load() == kDecodeLostMark;
    if (current == 0 && !lost) {
        cVideoDecResolution.store(code);
        (void)iMsgQueueStartVideoDecProc(code);
    } else if (code == current) {
        if (!lost)
            platform::console_printf("tcp_server.c Resolution do not change.\n");
    } else {
        platform::console_printf(" Resolution changede cVideoDecResolution=%d cMsgParam=%d.\n",
                                 current, code);
        cVideoDecResolution.store(code);
        (void)iMsgQueueStopVideoDecProc();
        msleep(kDecodeRestartWaitMs);
        (void)iMsgQueueStartVideoDecProc(code);
    }
}

void set_tally(std::uint8_t value) {
    platform::console_printf("\n\r [host] SET_TALLY:value is %d.\n", value);
    std::lock_guard<std::mutex> hold(g_tally_lock);
    iPeerTallyValue.store(value);
    unsigned short mode = 0;
    if (iGetTallyMode(&mode) != 0 || mode != kTallyModeRemote)
        return; // "Link status": the lamp shows the link, not the peer's tally
    drive_peer_tally(value);
}

void uart_data(const NetFrameBytes& f, std::uint8_t count) {
    // The remote interface setting is not consulted.
    (void)UartDriver_write(f.data() + NET_FRAME_OFF_DATA, count);
}

void uart_config(const NetFrameBytes& f, std::uint8_t rs422Switch) {
    UartConfig cfg;
    std::memcpy(&cfg, f.data() + NET_FRAME_OFF_DATA, sizeof cfg);
    const UartLineRecord line{cfg.usBaudRate, cfg.usDataBit, cfg.usParity, cfg.usStopBit};
    (void)UartDriver_setOpt(&line);
    // The switch is only reported.
    platform::console_printf("\n\r [host] SET_UART_CONFIG:rs422Switch=%d usBaudRate=%d "
                             "usDataBit=%d usParity=%d usStopBit=%d.\n",
                             rs422Switch, cfg.usBaudRate, cfg.usDataBit, cfg.usParity,
                             cfg.usStopBit);
}

void greet(const NetFrameBytes& f) {
    // The text starts at the param byte; print no byte beyond the frame.
    const char* text = reinterpret_cast<const char*>(f.data() + NET_FRAME_OFF_TEXT);
    const std::size_t len = strnlen(text, NET_FRAME_TEXT_MAX);
    platform::console_printf("%.*s", static_cast<int>(len), text);

    NetMsg answer;
    std::memset(&answer, 0, sizeof answer);
    answer.cmd = PEER_CMD_SERVER_HELLO; // origin stays 0
    std::memcpy(pNetMsgText(&answer), PEER_SERVER_HELLO_TEXT, sizeof PEER_SERVER_HELLO_TEXT);
    if (iNetServerMsgSend(&answer) == 0)
        platform::console_printf("\n\r [host] vpNetClientMsgProcess:Send MSG to client OK.\n");
    else
        platform::console_printf("\n\r [host] vpNetClientMsgProcess:Send MSG to client failed.\n");
}

} // namespace

void vTallyFollowMode() {
    std::lock_guard<std::mutex> hold(g_tally_lock);
    unsigned short mode = 0;
    if (iGetTallyMode(&mode) != 0)
        return;
    if (mode == kTallyModeRemote)
        drive_peer_tally(iPeerTallyValue.load());
    else if (mode == kTallyModeLinkStatus)
        Led1_Read() != 0 ? Tally_Set() : Tally_Clear();
}

void vNetServerMsgExecute(const NetFrameBytes& frame) {
    const std::uint8_t param = ucNetFrameParam(frame);
    switch (uiNetFrameCmd(frame)) {
    case PEER_CMD_SYSTEM_REBOOT:
        platform::console_printf("\n\r [host] System restart now!\n");
        vJournalRebootRequested("peer");
        if (platform::shell_run("reboot") != 0)
            vJournalRebootFailed();
        break;
    case PEER_CMD_RETURN_VIDEO:
        if (iSetVideoReturnFlag(param) == 0)
            (void)iSaveSysParamToDevice(1);
        break;
    case PEER_CMD_RECONNECT:
        platform::console_printf("\n\r [host] Server reconnect!\n");
        (void)iNetServerReconnect();
        break;
    case PEER_CMD_START_DECODE:
        start_decode(param);
        break;
    case PEER_CMD_TALLY:
        set_tally(param);
        break;
    case PEER_CMD_UART_DATA:
        uart_data(frame, param);
        break;
    case PEER_CMD_UART_CONFIG:
        uart_config(frame, param);
        break;
    case PEER_CMD_CLIENT_HELLO:
        greet(frame);
        break;
    default:
        break; // not for the unit
    }
}
