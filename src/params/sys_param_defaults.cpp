// Factory defaults of the settings record.
#include <cstring>

#include "params/ctrl_sys_param.h"
#include "params/sys_param_internal.h"
#include "platform/console.h"

namespace {

constexpr char kDefaultSsid[] = "yie7438";
constexpr char kDefaultPsk[] = "472913685";
constexpr char kZeroMac[] = "00:00:00:00:00:00";

// Clears the whole field, then copies the text in (no terminator when it fills
// the field).
template <std::size_t N> void put_text(std::array<std::uint8_t, N>& field, const char* text) {
    // Zeroing first leaves zeros after a shorter text, so a 7-character text in a 16-byte field is
    // followed by 9 zero bytes. A text of N or more bytes is cut at N.
    field.fill(0);
    std::size_t len = std::strlen(text);
    std::memcpy(field.data(), text, len < N ? len : N);
}

} // namespace

// The checksum and save count are placeholders here: save_locked recomputes the checksum and
// raises the count, so a defaults save stores save count 1.
void vInitSysParamHead(SysParamHead* pstrHead) {
    if (pstrHead == nullptr)
        return;
    pstrHead->uiMagic = SYS_PARAM_MAGIC;
    pstrHead->uiSaveCount = 0;
    pstrHead->uiChecksum = 0;
    pstrHead->uiReserved = 0;
}

void vInitDefaultParamWireless(SysParamWireless* p) {
    if (p == nullptr)
        return;
    p->usChannelFreq = 0;
    // 9 is the top of the 0..9 scale, 100% by the record header.
    p->usChannelPower = 9;
    put_text(p->ucSSID, "QZ-M70");
    put_text(p->ucPassWd, "kwpe3#za");
    p->usWdsEnable = 0;
    // The text is exactly 17 characters, the full width of SysParamMac, so these fields carry no
    // terminator.
    put_text(p->ucWdsMac1, kZeroMac);
    put_text(p->ucWdsMac2, kZeroMac);
    put_text(p->ucWdsMac3, kZeroMac);
    put_text(p->ucWdsMac4, kZeroMac);
}

void vInitDefaultParamNetwork(SysParamNetwork* p) {
    if (p == nullptr)
        return;
    p->usIpMode = 0;
    put_text(p->ucIpAddr, "192.168.98.100");
    put_text(p->ucNetmask, "255.255.255.0");
    put_text(p->ucGatewayIp, "192.168.98.1");
    put_text(p->ucCodecLocalIp, "192.168.98.112");
    put_text(p->ucServerIp, "192.168.98.111");
}

void vInitDefaultParamVideo(SysParamVideo* p) {
    if (p == nullptr)
        return;
    p->usInputSelect = 0;
    p->usH264Profile = 2;
    p->usBitRate = 5;
    p->usReturnFlag = 0;
    p->usEmbeddedAudio = 0;
    p->usReserved = 0;
}

void vInitDefaultParamTally(SysParamTally* p) {
    if (p == nullptr)
        return;
    p->usMode = 0;
    p->usReserved = 0;
}

void vInitDefaultParamFan(SysParamFan* p) {
    if (p == nullptr)
        return;
    p->usMode = 0;
    p->usReserved = 0;
}

void vInitDefaultParamRemote(SysParamRemote* p) {
    if (p == nullptr)
        return;
    p->usInterface = 1;
    p->usReserved0 = 0;
    p->usReserved1 = 2;
    p->usReserved2.fill(0);
    p->strRs422.usBaudRate = 2;
    p->strRs422.usDataBit = 0;
    p->strRs422.usParity = 0;
    p->strRs422.usStopBit = 0;
}

void vInitDefaultParamIntercom(SysParamIntercom* p) {
    if (p == nullptr)
        return;
    p->usEnable = 0;
    p->usMicLevel = 8;
    p->usPhoneLevel = 8;
    p->usReserved = 0;
}

void vInitDefaultParamInformation(SysParamInformation* p) {
    if (p == nullptr)
        return;
    put_text(p->ucVersion, "Version:1.0");
    p->usReserved0 = 0;
    p->usReserved1 = 0;
    put_text(p->ucMode, "Station");
    put_text(p->ucModel, "QZ-M70");
    put_text(p->ucIpAddr, "192.168.98.112");
    put_text(p->ucNetmask, "255.255.255.0");
    // ucMac is 18 bytes, so here the same 17-character text keeps one zero terminator.
    put_text(p->ucMac, kZeroMac);
}

void vInitDefaultParamStatus(SysParamStatus* p) {
    if (p == nullptr)
        return;
    std::memset(p, 0, sizeof *p);
}

void vInitDefaultParamDefaultWifi(SysParamDefaultWifi* p) {
    if (p == nullptr)
        return;
    put_text(p->ucDefaultSSID, kDefaultSsid);
    put_text(p->ucDefaultPSK, kDefaultPsk);
}

namespace sysparam_detail {

// The caller must hold record_lock; vSetDefaultSysParam takes it, and load_bak_locked already runs
// under it.
int set_defaults_locked(unsigned int mode) {
    platform::console_printf("\n\r [host] vSetDefaultSysParam: restore factory settings, mode %u.",
                             mode);
    SysParam& r = g_strSysParam;
    vInitSysParamHead(&r.strHead);
    vInitDefaultParamWireless(&r.strWireless);
    vInitDefaultParamNetwork(&r.strNetwork);
    vInitDefaultParamVideo(&r.strVideo);
    vInitDefaultParamTally(&r.strTally);
    vInitDefaultParamFan(&r.strFan);
    vInitDefaultParamRemote(&r.strRemote);
    vInitDefaultParamIntercom(&r.strIntercom);
    vInitDefaultParamInformation(&r.strInformation);
    vInitDefaultParamStatus(&r.strStatus);
    // Mode 0 resets the provisioned pair as well. Any other mode copies that pair, all 16 bytes of
    // each array, over the SSID and passphrase that vInitDefaultParamWireless just wrote.
    if (mode == 0) {
        vInitDefaultParamDefaultWifi(&r.strDefaultWifi);
    } else {
        // Keep the provisioned credentials and put them into service.
        r.strWireless.ucSSID = r.strDefaultWifi.ucDefaultSSID;
        r.strWireless.ucPassWd = r.strDefaultWifi.ucDefaultPSK;
    }
    // Fill bytes 402..1023 are inside both the saved 1024-byte image and the checksum range, so
    // they get a fixed value before save_locked computes the sum.
    r.ucFill.fill(0xFF);
    // withBackup 1 writes sysconfig and then .sysconfig-bak; the result is save_locked's 0 or -1.
    return save_locked(1);
}

} // namespace sysparam_detail

int vSetDefaultSysParam(unsigned int mode) {
    // Holding the one record lock keeps the rebuild and both file writes from interleaving with a
    // load or another save.
    std::lock_guard<std::mutex> hold(sysparam_detail::record_lock());
    return sysparam_detail::set_defaults_locked(mode);
}
