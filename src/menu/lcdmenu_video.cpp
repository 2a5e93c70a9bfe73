// Video menu, with the profile and bit-rate refusals.
#include "menu/lcdmenu_video.h"

#include "base/journal.h"
#include "base/unit_state.h"
#include "codec/msg_server.h"
#include "hw/lcd_driver.h"
#include "menu/display_manager.h"
#include "menu/menu_nav.h"
#include "params/ctrl_sys_param.h"
#include "platform/platform.h"

namespace {

enum VideoId : std::uint16_t {
    VIDEO_PROFILE = 101,
    VIDEO_BIT_RATE = 102,
    VIDEO_EMBEDDED_AUDIO = 103,
};

constexpr LcdMenuItem m_itemVideo[] = {{"H.264 profile", VIDEO_PROFILE},
                                       {"Video bit rate", VIDEO_BIT_RATE},
                                       {"Embedded audio", VIDEO_EMBEDDED_AUDIO}};
// The index is the profile value stored and sent to the encoder; index 0 (Baseline) is the only
// one that can be refused.
constexpr const char* m_itemVideoProfile[] = {"Baseline", "Main", "High"};
// Index 3 is 20 Mbps and index 4 is 25 Mbps, which are the two choices refused on SD; index 5 is
// AUTO and is never refused.
constexpr const char* m_itemVideoBit[] = {"3 Mbps",  "5 Mbps",  "10 Mbps",
                                          "20 Mbps", "25 Mbps", "AUTO"};
constexpr const char* m_itemEmbeddedAudio[] = {"ON", "OFF"};

constexpr std::uint8_t kProfileBaseline = 0;
constexpr std::uint8_t kBitRate20M = 3;
constexpr std::uint8_t kBitRate25M = 4;
constexpr std::uint32_t kNoticeUs = 2000000;

// The refusal notices: what the console and the two LCD rows say.
// What the console and the two LCD rows say, and the notice as one line for a
// remote request.
struct Refusal {
    // Printed to the console unchanged, with its leading blank lines.
    const char* console;
    const char* row0;
    // The column where row0 starts; row1 always starts at column 0.
    std::uint8_t col0;
    const char* row1;
    // The whole notice on one line, returned by MenuVideo_refusal to a caller that has no LCD.
    const char* text;
};

constexpr Refusal k1080iBaseline = {"\n\n ####1080i isn't support baseline,don't changed####\n",
                                    "1080i does not", 1, "support baseline",
                                    "1080i does not support baseline"};
constexpr Refusal kPsfBaseline = {"\n\n ####1080PSF isn't support baseline,don't changed####\n",
                                  "1080PSF does not", 0, "support baseline",
                                  "1080PSF does not support baseline"};
constexpr Refusal kSdBaseline = {"\n\n ####SD  isn't support baseline,don't changed####\n",
                                 " SD does not", 1, "support baseline",
                                 "SD does not support baseline"};
constexpr Refusal kSdBitRate = {"\n\n ####sd video  isn't support 20M/25M,don't changed####\n",
                                "sd video can not", 0, "support 20M/25M",
                                "sd video can not support 20M/25M"};

bool is_sd(std::uint32_t code) {
    // Codes 2 and 3 of gVideoEncResolution are the ones both checks treat as SD.
    return code == 2 || code == 3;
}

// Which notice refuses Baseline for the format the encoder runs with, if any;
// tested in the order 1080i, 1080 PsF, SD.
const Refusal* baseline_refusal(std::uint32_t code) {
    // A code not listed in any test gets no notice, so Baseline is allowed for it.
    if (code == 11 || code == 12 || code == 21)
        return &k1080iBaseline;
    if (code == 22 || code == 23 || code == 25 || code == 26 || code == 27)
        return &kPsfBaseline;
    if (is_sd(code))
        return &kSdBaseline;
    return nullptr;
}

// Shows the notice for 2 s. The main thread, and with it the buttons and the
// supervision loop, waits meanwhile.
void show_refusal(const Refusal& r) {
    platform::console_printf("%s", r.console);
    {
        // The lock covers only the drawing and is released before the 2 s wait.
        LcdDriverLock ui;
        // No effect of the picker below may write over the notice.
        DisplayManager_stopAllMotion();
        LcdDriver_putString(0, 0, spaceString);
        LcdDriver_putString(1, 0, spaceString);
        LcdDriver_cursorOff();
        LcdDriver_putString(0, r.col0, r.row0);
        LcdDriver_putString(1, 0, r.row1);
    }
    platform::sleep_us(kNoticeUs);
}

const Refusal* profile_refusal(std::uint8_t sel) {
    // The encoder's format is read at the moment of the check, so the same choice may be refused
    // now and accepted later.
    return sel == kProfileBaseline ? baseline_refusal(gVideoEncResolution.load()) : nullptr;
}

const Refusal* bit_rate_refusal(std::uint8_t sel) {
    // For example, with code 2 and choice 3 (20 Mbps) the result is kSdBitRate, while choice 5
    // (AUTO) returns null on any format.
    return is_sd(gVideoEncResolution.load()) && (sel == kBitRate20M || sel == kBitRate25M)
               ? &kSdBitRate
               : nullptr;
}

// Where the list was left.
LcdMenuState m_menuVideoState = {};

// Where each page was left.
LcdChildState m_menuVideoProfileState = {2};
// These are the starting choices, High for the profile and AUTO for the bit rate, and they are
// used until a stored value loads successfully.
LcdChildState m_menuVideoBitState = {5};
LcdChildState m_menuEmbeddedAudioState = {0};

} // namespace

// The count 3 has to match m_itemVideo, and the 3 and 6 below have to match their arrays, because
// the sizes are written out rather than computed.
constexpr LcdMenu m_menuVideo = {
    3,          m_itemVideo,     MenuVideo_selectCb, LcdManager_openParent,
    &m_menuTop, MenuVideo_enter, &m_menuVideoState};
constexpr LcdChildMenu m_menuVideoProfile = {CHILD_LIST,
                                             "H.264 profile",
                                             3,
                                             m_itemVideoProfile,
                                             MenuVideo_videoProfileSelectCb,
                                             MenuVideo_toCb,
                                             nullptr,
                                             &m_menuVideoProfileState};
constexpr LcdChildMenu m_menuVideoBit = {CHILD_LIST,     "Video bit rate",           6,
                                         m_itemVideoBit, MenuVideo_videoBitSelectCb, MenuVideo_toCb,
                                         nullptr,        &m_menuVideoBitState};
constexpr LcdChildMenu m_menuEmbeddedAudio = {CHILD_TOGGLE,
                                              "Embedded audio",
                                              2,
                                              m_itemEmbeddedAudio,
                                              MenuVideo_embeddedAudioSelectCb,
                                              MenuVideo_toCb,
                                              nullptr,
                                              &m_menuEmbeddedAudioState};

void MenuVideo_enter() {
    platform::console_printf("Enter Video Menu\n");
    LcdManager_opentMenu(&m_menuVideo);
}

void MenuVideo_selectCb(std::uint16_t id) {
    switch (id) {
    case VIDEO_PROFILE:
        MenuVideo_videoProfileEnter();
        break;
    case VIDEO_BIT_RATE:
        MenuVideo_videoBitEnter();
        break;
    case VIDEO_EMBEDDED_AUDIO:
        MenuVideo_embeddedAudioEnter();
        break;
    default:
        break;
    }
}

void MenuVideo_toCb() {
    MenuVideo_enter();
}

void MenuVideo_videoProfileEnter() {
    unsigned short value = 0;
    // The picker is loaded only when the read succeeds; otherwise it keeps the choice it was left
    // on.
    if (iGetVideoH264Profile(&value) == 0)
        LcdChildMenu_load(&m_menuVideoProfile, value);
    LcdManager_openChildMenu(&m_menuVideoProfile);
}

void MenuVideo_videoBitEnter() {
    unsigned short value = 0;
    if (iGetVideoBitRate(&value) == 0)
        LcdChildMenu_load(&m_menuVideoBit, value);
    LcdManager_openChildMenu(&m_menuVideoBit);
}

void MenuVideo_embeddedAudioEnter() {
    unsigned short value = 0;
    if (iGetVideoEmbeddedAudio(&value) == 0)
        LcdChildMenu_load(&m_menuEmbeddedAudio, value);
    LcdManager_openChildMenu(&m_menuEmbeddedAudio);
}

void MenuVideo_videoProfileSelectCb(int) {
    const std::uint8_t sel = m_menuVideoProfile.state->sel;
    // A refused choice is neither stored nor sent to the encoder. Reopening the picker reloads it
    // from storage, so the refused choice does not stay selected.
    if (const Refusal* r = profile_refusal(sel)) {
        show_refusal(*r);
        // Reloaded from the stored profile; the engine then shows the list.
        MenuVideo_videoProfileEnter();
        return;
    }
    (void)iSetVideoH264Profile(sel);
    (void)iMsgQueueSetEncodeProfile(sel);
}

void MenuVideo_videoBitSelectCb(int) {
    const std::uint8_t sel = m_menuVideoBit.state->sel;
    if (const Refusal* r = bit_rate_refusal(sel)) {
        show_refusal(*r);
        MenuVideo_videoBitEnter();
        return;
    }
    (void)iSetVideoBitRate(sel);
    // The home screen shows the rate the encoder was told to run with.
    if (iMsgQueueSetEncodeBitRate(sel) == 0) {
        // The rate is recorded only after the encoder accepted it, and the journal gets an entry
        // only on a change; for example, a previous rate of 5 and a new rate of 3 log (5, 3).
        const int before = m_videoBit.exchange(sel);
        if (before != sel)
            vJournalAdd(JournalCode::BitRateChange, before, sel, 0, "menu");
    }
}

// This applies the same checks as the panel's selectCb but draws nothing on the LCD; any page
// other than the profile and bit-rate pickers gets null.
const char* MenuVideo_refusal(const LcdChildMenu* page, std::uint8_t sel) {
    const Refusal* r = nullptr;
    if (page == &m_menuVideoProfile)
        r = profile_refusal(sel);
    else if (page == &m_menuVideoBit)
        r = bit_rate_refusal(sel);
    if (r == nullptr)
        return nullptr;
    platform::console_printf("%s", r->console);
    return r->text;
}

void MenuVideo_embeddedAudioSelectCb(int) {
    // Embedded audio has no refusal, so every choice is stored and sent, and both results are
    // ignored.
    const std::uint8_t sel = m_menuEmbeddedAudio.state->sel;
    (void)iSetVideoEmbeddedAudio(sel);
    (void)iMsgQueueSetSdiAudio(sel);
}
