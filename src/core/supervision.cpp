#include "core/supervision.h"

#include <sys/time.h>

#include "base/ctrl_common.h"
#include "base/journal.h"
#include "base/liveness.h"
#include "base/main_state.h"
#include "codec/msg_server.h"
#include "core/api_server.h"
#include "core/watchdog_guard.h"
#include "hw/button_driver.h"
#include "hw/led_monitor.h"
#include "hw/sdi_resolution_detect.h"
#include "link/peer_msg.h"
#include "link/peer_state.h"
#include "menu/lcdmenu_display.h"
#include "menu/lcdmenu_manager.h"
#include "menu/lcdmenu_system.h"
#include "params/ctrl_sys_param.h"
#include "platform/platform.h"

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
// open and no button down the unit is idle: 40 ms per pass, the LED's 500 ms
// blink kept to within a tenth. Once a button is down or a menu is open the
// pass pauses 20 ms. The buttons keep their own pace inside every pause (see
// end_pass()), so the pass's pace costs no press.
constexpr std::uint32_t kIdleUs = 40000;
constexpr std::uint32_t kActiveUs = 20000;
// A look at the buttons due less than this before the pause ends is left to
// the next pass's own look.
constexpr std::uint32_t kLookSlackUs = 2000;
constexpr int kMaxLooksPerPause = 64;
// Time the codec process needs between stopping and starting the encoder.
constexpr int kRestartWaitMs = 5000;
// A start the codec queue did not take is tried again this often, without
// waiting for room, so the loop and its buttons go on meanwhile.
constexpr std::uint32_t kStartRetryMs = 100;

// The pause of a pass that ends without work of its own.
std::uint32_t quiet_pass_us() {
    return m_menu_open.load() == 0 && !ButtonDriver_anyPressed() ? kIdleUs : kActiveUs;
}

// Ends a pass: sleeps us in all, and between slices looks at the buttons as
// often as the button rule asks (ButtonDriver_lookDueUs): every 20 ms while
// none is down, so a press is seen within 20 ms of its start even from the
// idle pace; 5 ms after a press is first seen, so it is measured before a
// quick release; every 10 ms while one is held, so its release is acted on
// (the command sent and the new screen drawn) within about 10 ms. Idle, that is
// one look in the middle of the 40 ms pause: 50 wake-ups a second. The pass's
// own look follows the pause, so the last slice ends without one.
void end_pass(std::uint32_t us) {
    const std::uint64_t end = platform::clock_us() + us;
    for (int i = 0; i < kMaxLooksPerPause; ++i) {
        const std::uint64_t now = platform::clock_us();
        if (now >= end)
            return;
        const std::uint64_t left = end - now;
        const std::uint32_t due = ButtonDriver_lookDueUs();
        if (left <= static_cast<std::uint64_t>(due) + kLookSlackUs) {
            platform::sleep_us(static_cast<std::uint32_t>(left));
            return;
        }
        platform::sleep_us(due);
        ButtonDriver_look(); // a command sent here is carried out here
    }
}

// The input the loop acts on: a change is told once, no input raises its alarm
// and the next format clears it.
void note_input(SupervisionState& st, int code) {
    if (code == st.iJournalInput)
        return;
    if (code == kSdiCodeNoInput)
        vJournalAdd(JournalCode::NoInput, st.iJournalInput);
    else
        vJournalAdd(JournalCode::InputFormat, st.iJournalInput, code);
    st.iJournalInput = code;
    st.iJournalRefused = 0;
}

// The input cannot be encoded with the settings (why); told once per input and
// reason.
void note_refused(SupervisionState& st, int code, const char* why) {
    if (st.iJournalRefused == code && st.pcJournalRefusal == why)
        return;
    st.iJournalRefused = code;
    st.pcJournalRefusal = why;
    vJournalAdd(JournalCode::EncoderRefused, code, m_videoBit.load(), 0, why);
}

// The encoder's start went in (a restart's too).
void note_started(SupervisionState& st, int code) {
    vJournalAdd(st.bJournalRestart ? JournalCode::EncoderRestarted : JournalCode::EncoderStarted,
                code, m_videoBit.load());
    st.bJournalRestart = false;
    st.iJournalRefused = 0;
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
    note_input(st, code);
    note_refused(st, code, "baseline interlaced");
    if (code != st.last_InputRes) {
        st.last_InputRes = code;
        m_menu_display_info.store(1);
        platform::sleep_us(kBeforeRedrawUs);
        // The two-line Baseline warning, whatever is on the LCD; it waits 2 s.
        MenuDisplay_string(code);
        m_menu_display_info.store(0);
        platform::console_printf("\n\n ####interlace isn't support baseline####\n");
    }
    end_pass(kRefusedUs);
    return true;
}

// Sends the encoder start; one the codec queue did not take leaves the encoder
// "not started" until a later pass gets it in.
void start_encoder(SupervisionState& st, int code) {
    st.bEncoderNotStarted = iMsgQueueStartVideoCapEncProc(static_cast<unsigned char>(code)) != 0;
    st.uiStartTriedMs = platform::clock_ms();
    if (st.bEncoderNotStarted) {
        platform::console_printf(
            "\n\r [host] encoder not started with %d: the start is sent again until it goes in\n",
            code);
        note_refused(st, code, "codec queue");
    } else {
        note_started(st, code);
    }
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
    note_started(st, st.ucLastStartedRes);
}

// Step 8: start the encoder on a first input, restart it on a new one. Called
// with the peer link lock held (link), which the 5 s wait of a restart lets go.
// The peer is told through the peer server, which tells its next connections
// too (after their greeting) what it was told last.
void control_encoder(SupervisionState& st, int code, std::unique_lock<std::mutex>& link) {
    if (gVideoEncResolution.load() == 0) {
        platform::console_printf("--------------uiSdiInputRes =%d \n", code);
        st.ucLastStartedRes = static_cast<std::uint8_t>(code);
        st.bJournalRestart = false;
        start_encoder(st, code);
        (void)iNetServerMsgStartDecodeProcess(static_cast<unsigned char>(code));
    } else if (static_cast<std::uint8_t>(code) != st.ucLastStartedRes) {
        // The peer is told at once; the encoder starts again once the codec
        // process has settled.
        st.ucLastStartedRes = static_cast<std::uint8_t>(code);
        st.bJournalRestart = true;
        (void)iMsgQueueStopVideoCapEncProc();
        (void)iNetServerMsgStartDecodeProcess(static_cast<unsigned char>(code));
        timeval tv{};
        platform::clock_wall(&tv);
        platform::console_printf(
            "\n\r [host] encoder stopped for %d, tv_sec = %ld, tv_usec = %ld\n", code,
            static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
        const std::uint32_t losses = gPeerLossCount.load();
        link.unlock();
        vLivenessWait(LiveThread::Main, kRestartWaitMs);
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
    // Alive; the watchdog is kicked while every other thread is too.
    vLivenessPass(LiveThread::Main);
    vWatchdogGuardPass(platform::clock_ms());
    vApiServePending(); // the control API's settings requests, on this thread
    update_link(st);
    unsigned short tally = 0;
    (void)iGetTallyMode(&tally);
    monitor_update_led(st.iLedState, tally);
    // Every pass ends with a pause (end_pass), so the poll's own 50 us settle
    // pause would only add a wake-up per pass: the buttons are read at once.
    ButtonDriver_look();
    MenuSystem_tick(); // the web access page's time left

    int code = 0;
    if (SdiInputResolutionDetect(&code) != 0) {
        end_pass(kReadFailedUs);
        return 0;
    }

    unsigned short profile = 0;
    if (iGetVideoH264Profile(&profile) == 0 && profile == kProfileBaseline &&
        refuse_for_baseline(st, code))
        return 0;

    const int bitrate = m_videoBit.load();
    if (bSdiFormatIsSd(code) && (bitrate == kBitRate20M || bitrate == kBitRate25M)) {
        m_videoFomat.store(kVideoFomatSdRateError);
        note_input(st, code);
        note_refused(st, code, "sd bit rate");
        end_pass(kRefusedUs);
        return 0;
    }

    // A new format counts only when a second read agrees, so that one misread
    // does not restart the encoder.
    if (m_videoFomat.load() != code) {
        platform::sleep_us(kConfirmUs);
        if (SdiInputResolutionDetect(&code) != 0) {
            end_pass(quiet_pass_us());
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

    // The format shown is the one read (also "no input" from the start).
    if (m_videoFomat.load() == code)
        note_input(st, code);

    {
        std::unique_lock<std::mutex> link(peer_link_lock());
        if (code != kSdiCodeNoInput && st.iReportFlag == -1 &&
            ClientSocket_connected.load() == kPeerConnected) {
            control_encoder(st, code, link);
            link.unlock();
            end_pass(kPassUs);
            return 0;
        }
    }
    end_pass(quiet_pass_us());
    return 0;
}

void vSupervisionLoop() {
    SupervisionState state;
    const LivenessScope live(LiveThread::Main);
    while (iMainProcessExit.load() == 0)
        (void)iSupervisionPass(state);
}
