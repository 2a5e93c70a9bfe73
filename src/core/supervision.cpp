#include "core/supervision.h"

#include <sys/time.h>

#include "codec/msg_server.h"
#include "core/ctrl_common.h"
#include "core/main_state.h"
#include "hw/button_driver.h"
#include "hw/led_monitor.h"
#include "hw/sdi_resolution_detect.h"
#include "link/peer_state.h"
#include "link/tcp_server.h"
#include "menu/lcdmenu_display.h"
#include "menu/lcdmenu_manager.h"
#include "params/ctrl_sys_param.h"
#include "platform/platform.h"

std::atomic<int> m_videoFomat{0};
std::atomic<unsigned char> m_menu_display_info{0};

namespace {

constexpr unsigned short kProfileBaseline = 0;
constexpr int kBitRate20M = 3;
constexpr int kBitRate25M = 4;

// Pauses of the loop, in microseconds.
constexpr std::uint32_t kReadFailedUs = 5000;
constexpr std::uint32_t kRefusedUs = 50000;
constexpr std::uint32_t kConfirmUs = 1000;
constexpr std::uint32_t kBeforeRedrawUs = 500000;
constexpr std::uint32_t kPassUs = 5000;
// Passes that would otherwise follow each other at once (no input, no peer,
// failed confirmation) pause instead, so the loop never spins. With no menu
// open and no button down the unit is idle: 40 ms per pass (two wake-ups, the
// button poll's settle pause and this one, so 50 a second at most) still sees
// a press within 40 ms and the LED's 500 ms blink within a tenth. Once a
// button is down or a menu is open the pass pauses 20 ms, so the 300 ms repeat
// is kept to within 20 ms and a short press is seen in at least two polls.
constexpr std::uint32_t kIdleUs = 40000;
constexpr std::uint32_t kActiveUs = 20000;
// Time the codec process needs between stopping and starting the encoder.
constexpr int kRestartWaitMs = 5000;
// A start the codec queue did not take is tried again this often, without
// waiting for room, so the loop and its buttons go on meanwhile.
constexpr std::uint32_t kStartRetryMs = 100;

// The pause of a pass that ends without work of its own.
std::uint32_t quiet_pass_us() {
    return m_menu_open.load() == 0 && !ButtonDriver_anyPressed() ? kIdleUs : kActiveUs;
}

// Step 1: peer-link state to LED state; the peer's address goes to the codec
// process once per connection.
void update_link(SupervisionState& st) {
    const int link = ClientSocket_connected.load();
    if (link == kPeerNone) {
        st.iLedState = kLedStateNoPeer;
        st.iReportFlag = 1;
    } else if (link == kPeerConnected) {
        st.iLedState = kLedStateConnected;
        if (st.iReportFlag == 1) {
            (void)iMsgQueueReportRemoteIp();
            st.iReportFlag = -1;
        }
    }
}

// Step 5, with the Baseline profile. True when the input is interlaced and the
// pass ends here.
bool refuse_for_baseline(SupervisionState& st, int code) {
    if (!bSdiFormatIsInterlaced(code)) {
        st.last_InputRes = 0;
        return false;
    }
    m_videoFomat.store(kVideoFomatProfileError);
    if (code != st.last_InputRes) {
        st.last_InputRes = code;
        m_menu_display_info.store(1);
        platform::sleep_us(kBeforeRedrawUs);
        // The two-line Baseline warning, whatever is on the LCD; it waits 2 s.
        MenuDisplay_string(code);
        m_menu_display_info.store(0);
        platform::console_printf("\n\n ####interlace isn't support baseline####\n");
    }
    platform::sleep_us(kRefusedUs);
    return true;
}

// Sends the encoder start; one the codec queue did not take leaves the encoder
// "not started" until a later pass gets it in.
void start_encoder(SupervisionState& st, int code) {
    st.bEncoderNotStarted = iMsgQueueStartVideoCapEncProc(static_cast<unsigned char>(code)) != 0;
    st.uiStartTriedMs = platform::clock_ms();
    if (st.bEncoderNotStarted)
        platform::console_printf(
            "\n\r [host] encoder not started with %d: the start is sent again until it goes in\n",
            code);
}

void retry_start(SupervisionState& st) {
    const std::uint32_t now = platform::clock_ms();
    if (now - st.uiStartTriedMs < kStartRetryMs)
        return;
    st.uiStartTriedMs = now;
    if (iMsgQueueTryStartVideoCapEncProc(st.ucLastStartedRes) != 0)
        return;
    st.bEncoderNotStarted = false;
    platform::console_printf("\n\r [host] encoder started with %d on a later try\n",
                             st.ucLastStartedRes);
}

// Step 8: start the encoder on a first input, restart it on a new one. Called
// with the peer link lock held (link), which the 5 s wait of a restart lets go.
// The peer is told through the peer server, which tells its next connections
// too (after their greeting) what it was told last.
void control_encoder(SupervisionState& st, int code, std::unique_lock<std::mutex>& link) {
    if (gVideoEncResolution.load() == 0) {
        platform::console_printf("--------------uiSdiInputRes =%d \n", code);
        st.ucLastStartedRes = static_cast<std::uint8_t>(code);
        start_encoder(st, code);
        (void)iNetServerMsgStartDecodeProcess(static_cast<unsigned char>(code));
    } else if (static_cast<std::uint8_t>(code) != st.ucLastStartedRes) {
        // The peer is told at once; the encoder starts again once the codec
        // process has settled.
        st.ucLastStartedRes = static_cast<std::uint8_t>(code);
        (void)iMsgQueueStopVideoCapEncProc();
        (void)iNetServerMsgStartDecodeProcess(static_cast<unsigned char>(code));
        timeval tv{};
        platform::clock_wall(&tv);
        platform::console_printf(
            "\n\r [host] encoder stopped for %d, tv_sec = %ld, tv_usec = %ld\n", code,
            static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
        const std::uint32_t losses = gPeerLossCount.load();
        link.unlock();
        msleep(kRestartWaitMs);
        link.lock();
        if (ClientSocket_connected.load() != kPeerConnected || gPeerLossCount.load() != losses) {
            // The peer was lost during the wait: the encoder stays stopped, and
            // its next connection (perhaps already up) takes the first-start path.
            platform::console_printf("\n\r [host] peer lost, encoder not restarted with %d\n",
                                     code);
            st.iReportFlag = 1;
            return;
        }
        start_encoder(st, code);
        if (st.bEncoderNotStarted)
            return;
        platform::clock_wall(&tv);
        platform::console_printf(
            "\n\r [host] encoder started with %d, tv_sec = %ld, tv_usec = %ld\n", code,
            static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
    } else if (st.bEncoderNotStarted) {
        retry_start(st);
    }
}

} // namespace

int iSupervisionPass(SupervisionState& st) {
    update_link(st);
    unsigned short tally = 0;
    (void)iGetTallyMode(&tally);
    monitor_update_led(st.iLedState, tally);
    ButtonDriver_poll();

    int code = 0;
    if (SdiInputResolutionDetect(&code) != 0) {
        platform::sleep_us(kReadFailedUs);
        return 0;
    }

    unsigned short profile = 0;
    if (iGetVideoH264Profile(&profile) == 0 && profile == kProfileBaseline &&
        refuse_for_baseline(st, code))
        return 0;

    const int bitrate = m_videoBit.load();
    if (bSdiFormatIsSd(code) && (bitrate == kBitRate20M || bitrate == kBitRate25M)) {
        m_videoFomat.store(kVideoFomatSdRateError);
        platform::sleep_us(kRefusedUs);
        return 0;
    }

    // A new format counts only when a second read agrees, so that one misread
    // does not restart the encoder.
    if (m_videoFomat.load() != code) {
        platform::sleep_us(kConfirmUs);
        if (SdiInputResolutionDetect(&code) != 0) {
            platform::sleep_us(quiet_pass_us());
            return 0;
        }
        if (m_videoFomat.load() != code) {
            m_videoFomat.store(code);
            platform::console_printf("\n\r [host] SDI input format %d\n", code);
            if (m_menu_open.load() == 0) {
                m_menu_display_info.store(1);
                platform::sleep_us(kBeforeRedrawUs);
                // Tested again under the UI lock, with the redraw.
                (void)MenuDisplay_redrawIfHome();
                m_menu_display_info.store(0);
            }
        }
    }

    {
        std::unique_lock<std::mutex> link(peer_link_lock());
        if (code != kSdiCodeNoInput && st.iReportFlag == -1 &&
            ClientSocket_connected.load() == kPeerConnected) {
            control_encoder(st, code, link);
            link.unlock();
            platform::sleep_us(kPassUs);
            return 0;
        }
    }
    platform::sleep_us(quiet_pass_us());
    return 0;
}

void vSupervisionLoop() {
    SupervisionState state;
    while (iMainProcessExit.load() == 0)
        (void)iSupervisionPass(state);
}
