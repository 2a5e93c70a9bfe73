// Start-up of the control process: the fixed order from settings to the
// supervision loop.
#include "core/startup.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <sched.h>

#include "base/ctrl_common.h"
#include "base/journal.h"
#include "base/main_state.h"
#include "base/osa_thr.h"
#include "codec/msg_server.h"
#include "core/api_server.h"
#include "core/supervision.h"
#include "core/watchdog_guard.h"
#include "hw/button_driver.h"
#include "hw/gpio_driver.h"
#include "hw/lcd_driver.h"
#include "hw/led_driver.h"
#include "link/heartbeat.h"
#include "link/peer_commands.h"
#include "link/search_ip.h"
#include "link/tcp_server.h"
#include "link/uart_manager.h"
#include "link/wifi_status.h"
#include "menu/display_manager.h"
#include "menu/lcdmenu_common.h"
#include "menu/lcdmenu_display.h"
#include "menu/lcdmenu_manager.h"
#include "params/ctrl_sys_param.h"
#include "platform/platform.h"

std::atomic<int> iMainProcessExit{0};

namespace {

constexpr std::size_t kCmdLen = 64;
constexpr unsigned int kWorkerStack = 10240;

pthread_t gHeartbeatThread;
pthread_t gUartProcessThread;
pthread_t thread; // the wireless-status thread

void run_command(const char* cmd) {
    (void)platform::shell_run(cmd);
}

// Why this run started, as far as the platform can tell: the one place that
// asks the board (its reset reason, the watchdog) or the virtual unit's
// launcher; it starts the watchdog. An ordered reboot is told by the
// journal's kept tail instead.
JournalResetCause startup_reset_cause() {
    return eWatchdogGuardOpen();
}

} // namespace

void vStartupConfigureEth0(char (&local)[17]) {
    std::memset(local, 0, sizeof local);
    unsigned char* buf = reinterpret_cast<unsigned char*>(local);
    bool usable = false;
    if (iGetCodecLocalIpAddress(&buf, 16) == 0) {
        // Either the plain factory text or the zero-filled form the network menu
        // stores (192.168.098.112).
        CovertIpDeleteZero(local, local);
        usable = bIpTextIsDottedQuad(local, sizeof local);
        if (!usable)
            platform::console_printf("\n\r [host] Stored local IP is not an address, using %s\n",
                                     kDefaultLocalIp);
    }
    if (!usable) {
        std::memset(local, 0, sizeof local);
        std::memcpy(local, kDefaultLocalIp, std::strlen(kDefaultLocalIp));
        (void)iSetCodecLocalIpAddress(reinterpret_cast<unsigned char*>(local), 16);
    }

    char cmd[kCmdLen] = {};
    std::snprintf(cmd, sizeof cmd, "ifconfig eth0 %s up", local);
    platform::console_printf("%s\n", cmd);
    run_command(cmd);
}

void vStartupDefaultRoute(const char* local) {
    in_addr addr{};
    if (::inet_pton(AF_INET, local, &addr) != 1)
        return; // cannot happen: the address was checked above
    addr.s_addr = htonl((ntohl(addr.s_addr) & 0xFFFFFF00u) | 1u);
    char gw[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr, gw, sizeof gw);
    platform::console_printf("############gw %s##############", gw);
    char cmd[kCmdLen] = {};
    std::snprintf(cmd, sizeof cmd, "route add default  gw %s", gw);
    run_command(cmd);
}

void vStartupIntercomLevels() {
    unsigned short level = 0;
    if (iGetIntercomMicLevel(&level) == 0)
        vSetDevMicLevel(level);
    else
        platform::console_printf("\n\r [host] Get Mic Level failed.\n");
    if (iGetIntercomPhoneLevel(&level) == 0)
        vSetDevPhoneLevel(level);
    else
        platform::console_printf("\n\r [host] Get Phone Level failed.\n");
}

void vStartupCodecAudioStates() {
    unsigned short audio = 1;
    if (iGetVideoEmbeddedAudio(&audio) < 0) {
        audio = 1;
        platform::console_printf("\n\r [host] iGetVideoEmbeddedAudio failed.\n");
    }
    (void)iMsgQueueSetSdiAudio(audio);
    unsigned short intercom = 1;
    if (iGetIntercomEnableFlag(&intercom) < 0) {
        intercom = 1;
        platform::console_printf("\n\r [host] iGetIntercomEnableFlag failed.\n");
    }
    (void)iMsgQueueSetIntercomStatus(intercom);
}

void vStartupLaunchCodec() {
    unsigned short profile = 0;
    if (iGetVideoH264Profile(&profile) < 0) {
        profile = 0;
        platform::console_printf("\n\r [host] Get Encode profile failed.\n");
    }
    unsigned short bitrate = 0;
    if (iGetVideoBitRate(&bitrate) < 0) {
        bitrate = 0;
        platform::console_printf("\n\r [host] Get Video BitRate failed.\n");
    }
    char cmd[kCmdLen] = {};
    // The codec always gets the literal address, whatever the own address is.
    std::snprintf(cmd, sizeof cmd, "./bin/dvr_rdk_demo_mcfw_api.out %d %d %s &", profile, bitrate,
                  kDefaultLocalIp);
    run_command(cmd);
    m_videoBit.store(bitrate);
}

int iStartupSearchWifiModule(const char* local) {
    if (SearchIpInit(const_cast<char*>(local)) != 0) {
        platform::console_printf("\n\r [host] SearchIpInit failed.\n");
        return -1;
    }
    platform::console_printf("\n\r [host] SearchIpInit ok.\n");
    SearchIpPacket reply{};
    if (SearchIp_sendbuff(&reply) == 0)
        vSearchIpApplyAnswer(reply);
    else
        platform::console_printf("\n\r [host] Search wifi module IP failed.\n");
    return 0;
}

int iCtrlMain() {
    // 1. Nothing asked the process to end yet. The journal starts before
    // anything that reports to it (settings, workers); the watchdog runs from
    // here on and tells why the unit started.
    iMainProcessExit.store(0);
    vJournalInit(startup_reset_cause());
    vWatchdogGuardJournal();

    // 2. Settings.
    if (iSysParamInit() < 0) {
        platform::console_printf("\n\r [host] Failed init system parameter\n");
        return -1;
    }
    platform::console_printf("\n\r [host] init system parameter ok\n");

    // 3. Intercom levels, microphone first.
    vStartupIntercomLevels();

    // 4. The codec-queue listener runs before the codec process is launched.
    if (iMsgQueueServerTskCreate() < 0)
        return -1;

    // 5. Own address on eth0; 6. default route.
    char local[17];
    vStartupConfigureEth0(local);
    vTcpServerSetFrameHandler(vNetServerMsgExecute);
    (void)iTcpServerTskCreate(local, 16);
    vStartupDefaultRoute(local);

    // 7. The Wi-Fi module's own address configuration.
    if (iStartupSearchWifiModule(local) != 0)
        return -1;

    // 8. Heartbeat with the peer unit.
    if (OSA_thrCreate(&gHeartbeatThread, vpHeartbeatProcess, sched_get_priority_max(SCHED_FIFO),
                      kWorkerStack, nullptr) != 0) {
        platform::console_printf("\n\r [host] ****************NET: vpHeartbeatProcess thread "
                                 "create failed...********");
        return -1;
    }
    platform::console_printf(
        "\n\r [host] *************NET:vpHeartbeatProcess  task Created OK.**************");

    // 9. Serial bridge between the camera's port and the peer.
    if (OSA_thrCreate(&gUartProcessThread, UartManager_poll, sched_get_priority_max(SCHED_FIFO),
                      kWorkerStack, nullptr) != 0) {
        platform::console_printf("\n\r [host] ****************NET: gUartProcessThread thread "
                                 "create failed...********");
        return -1;
    }
    platform::console_printf(
        "\n\r [host] *************NET:gUartProcessThread  task Created OK.**************");

    // 10. Codec process.
    vStartupLaunchCodec();

    // 11. Front-panel hardware (GPIO mapped before any pin is touched).
    (void)gpio_mmap();
    LedDriver_initialize();
    // The peer may have connected and sent a tally before the lamp existed:
    // the lamp shows what the tally mode says from the start.
    vTallyFollowMode();
    LcdDriver_initialize();
    ButtonDriver_initialize();
    ButtonDriver_setCommandHandler(LcdManager_handleCommand);
    // The menus draw their first screens before the effects table is reset.
    LcdManager_initialize();
    DisplayManager_init();

    // 12. Display thread (default attributes); not fatal when it cannot start.
    if (OSA_thrCreateDefault(&threadDisplay, DisplayManager_poll, nullptr) == 0)
        platform::console_printf("\n\r [host] Display thread created.\n");
    else
        platform::console_printf("\n\r [host] Display thread create failed.\n");

    // 13. The fan always runs after start, whatever fan mode was saved.
    vSysParamForceFanOn();
    Fan_Set();
    platform::console_printf("**** Fan_Set.*****\n");

    // 14. Wireless-status thread (default attributes); not fatal either: the
    // unit then runs without the module's status. Each report redraws the home
    // screen unless a menu is open.
    vWifiStatusSetListener([] { (void)MenuDisplay_refreshIfIdle(); });
    if (OSA_thrCreateDefault(&thread, socket_thread, nullptr) == 0)
        platform::console_printf("\n\r [host] Wireless status thread created.\n");
    else
        platform::console_printf("\n\r [host] Wireless status thread create failed.\n");

    // 15., 16. Embedded audio and intercom states to the codec process.
    vStartupCodecAudioStates();

    // The watchdog's guard: names a stuck thread, the supervision loop too.
    (void)iWatchdogGuardStartThread();

    // 17. Let the workers settle.
    platform::sleep_us(1000000);

    // The control API (not fatal: the unit then runs without it).
    (void)iApiServerStart();

    // 18. Supervision.
    platform::console_printf("\n\r [host] ----------------2014-11-29.\n");
    vSupervisionLoop();
    vApiServerStop();
    (void)iTcpServerTskExit();
    // An orderly stop: no watchdog reset follows.
    vWatchdogGuardStop();
    return 0;
}
