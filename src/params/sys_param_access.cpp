// The get/set accessors of the settings record, generated from one field table.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "params/ctrl_sys_param.h"
#include "params/sys_param_internal.h"
#include "platform/console.h"

namespace {

// Records which macro built a row; only the compile-time table check reads it, since the accessors
// are chosen by macro and not by this value.
enum class Kind : std::uint8_t { U16, Text };

// No 16-bit value is above 0xFFFF, so a getter whose row carries this bound returns the stored
// word unchanged.
constexpr std::uint16_t kNoClamp = 0xFFFF;

// One row per setting, all built at compile time; offset counts bytes from the start of SysParam,
// and get and set copy exactly width bytes from or to that place.
struct FieldSpec {
    std::uint16_t offset;
    Kind kind;
    std::uint8_t width;       // bytes moved
    int minLength;            // a text transfer needs iStrLength above this
    const char* getName;      // name in the getter's invalid-param line
    const char* setName;      // name in the setter's invalid-param line
    // Worked case: VideoBitRate has clampAbove 5 and clampTo 0, so a stored 7 reads as 0;
    // DisplayVideoFomat has 15 and 10, so a stored 20 reads as 10.
    std::uint16_t clampAbove; // a getter returns clampTo for a stored value above this
    std::uint16_t clampTo;
};

// Every setting with a get/set pair:
//   U16(Name, member, clampAbove, clampTo)
//   TEXT(Name, member, width, minLength, getter's name, setter's name)
// Name gives iGet<Name> and iSet<Name>.
#define SYS_PARAM_FIELDS(U16, TEXT)                                                                \
    U16(WirelessChannelFreq, strWireless.usChannelFreq, kNoClamp, 0)                               \
    U16(WirelessChannelPower, strWireless.usChannelPower, kNoClamp, 0)                             \
    TEXT(WirelessSSID, strWireless.ucSSID, 16, 15, "ucppSsid", "ucpSsid")                          \
    TEXT(WirelessPassWd, strWireless.ucPassWd, 16, 15, "ucppPasswd", "ucpPasswd")                  \
    U16(WirelessWdsEnable, strWireless.usWdsEnable, kNoClamp, 0)                                   \
    TEXT(WirelessWdsMac1, strWireless.ucWdsMac1, 17, 16, "ucppMac", "ucpMac")                      \
    TEXT(WirelessWdsMac2, strWireless.ucWdsMac2, 16, 15, "ucppMac", "ucpMac")                      \
    TEXT(WirelessWdsMac3, strWireless.ucWdsMac3, 16, 15, "ucppMac", "ucpMac")                      \
    TEXT(WirelessWdsMac4, strWireless.ucWdsMac4, 16, 15, "ucppMac", "ucpMac")                      \
    U16(EthernetIpMode, strNetwork.usIpMode, kNoClamp, 0)                                          \
    TEXT(WifiEthernetIpAddress, strNetwork.ucIpAddr, 16, 15, "ucppIpAddr", "ucpIpAddr")            \
    TEXT(EthernetNetmask, strNetwork.ucNetmask, 16, 15, "ucppNetmask", "ucpNetmask")               \
    TEXT(EthernetGatewayIp, strNetwork.ucGatewayIp, 16, 15, "ucppGatewayIp", "ucpGatewayIp")       \
    TEXT(CodecLocalIpAddress, strNetwork.ucCodecLocalIp, 16, 15, "ucppIpAddr", "ucpIpAddr")        \
    TEXT(EthernetServerIpAddress, strNetwork.ucServerIp, 16, 15, "ucppIpAddr", "ucpIpAddr")        \
    U16(VideoInputSelect, strVideo.usInputSelect, kNoClamp, 0)                                     \
    U16(VideoH264Profile, strVideo.usH264Profile, kNoClamp, 0)                                     \
    U16(VideoBitRate, strVideo.usBitRate, 5, 0)                                                    \
    U16(VideoReturnFlag, strVideo.usReturnFlag, kNoClamp, 0)                                       \
    U16(VideoEmbeddedAudio, strVideo.usEmbeddedAudio, kNoClamp, 0)                                 \
    U16(TallyMode, strTally.usMode, kNoClamp, 0)                                                   \
    U16(FanMode, strFan.usMode, kNoClamp, 0)                                                       \
    U16(RemoteInterface, strRemote.usInterface, kNoClamp, 0)                                       \
    U16(RemoteRs422BaudRate, strRemote.strRs422.usBaudRate, kNoClamp, 0)                           \
    U16(RemoteRs422DataBit, strRemote.strRs422.usDataBit, kNoClamp, 0)                             \
    U16(RemoteRs422Parity, strRemote.strRs422.usParity, kNoClamp, 0)                               \
    U16(RemoteRs422StopBit, strRemote.strRs422.usStopBit, kNoClamp, 0)                             \
    U16(IntercomEnableFlag, strIntercom.usEnable, kNoClamp, 0)                                     \
    U16(IntercomMicLevel, strIntercom.usMicLevel, kNoClamp, 0)                                     \
    U16(IntercomPhoneLevel, strIntercom.usPhoneLevel, kNoClamp, 0)                                 \
    U16(DisplayVideoFomat, strStatus.usVideoFomat, 15, 10)                                         \
    U16(DisplaySysState, strStatus.usSysState, kNoClamp, 0)                                        \
    U16(DisplaySignalQuality, strStatus.usSignalQuality, kNoClamp, 0)                              \
    U16(DisplaySignalSnr, strStatus.usSignalSnr, kNoClamp, 0)                                      \
    U16(DisplayLinkSpeed, strStatus.usLinkSpeed, kNoClamp, 0)

// Both kinds of row become an enumerator k<Name>, in table order. kFieldCount therefore counts the
// rows, and k<Name> indexes kFields because the same list expands both.
#define SYS_PARAM_ID(Name, ...) k##Name,
enum FieldId : std::uint8_t { SYS_PARAM_FIELDS(SYS_PARAM_ID, SYS_PARAM_ID) kFieldCount };
#undef SYS_PARAM_ID

// A word row has width 2 and minLength 0 and carries no names; its getter logs a bare
// invalid-param line through invalid_param.
#define SYS_PARAM_U16_SPEC(Name, member, above, to)                                                \
    FieldSpec{offsetof(SysParam, member), Kind::U16, 2, 0, nullptr, nullptr, above, to},
#define SYS_PARAM_TEXT_SPEC(Name, member, width, minLen, getName, setName)                         \
    FieldSpec{offsetof(SysParam, member), Kind::Text, width, minLen, getName, setName, kNoClamp, 0},
// Built from the same list as FieldId, so kFields[kSomeName] is always that setting's row.
constexpr std::array<FieldSpec, kFieldCount> kFields = {
    {SYS_PARAM_FIELDS(SYS_PARAM_U16_SPEC, SYS_PARAM_TEXT_SPEC)}};
#undef SYS_PARAM_U16_SPEC
#undef SYS_PARAM_TEXT_SPEC

// The widths in the table must fit the fields they name.
#define SYS_PARAM_U16_FITS(Name, member, ...)                                                      \
    static_assert(sizeof(SysParam::member) == 2, #member " is a 16-bit word");
// Each text row must fit inside its member and have minLength below width. In every row here width
// is minLength + 1, so any accepted iStrLength is at least the number of bytes copied.
#define SYS_PARAM_TEXT_FITS(Name, member, width, minLen, ...)                                      \
    static_assert((width) <= sizeof(SysParam::member) && (minLen) < (width),                       \
                  #member " transfer width");
// Expands to one static_assert per row; a member whose type changes size stops the build.
SYS_PARAM_FIELDS(SYS_PARAM_U16_FITS, SYS_PARAM_TEXT_FITS)
#undef SYS_PARAM_U16_FITS
#undef SYS_PARAM_TEXT_FITS

constexpr bool table_in_parameter_part() {
    // Each row must lie within [SYS_PARAM_CHECKSUM_START, SYS_PARAM_DATA_LENGTH). A word row must
    // also be 2 bytes wide at an even offset.
    for (const FieldSpec& f : kFields) {
        if (f.offset < SYS_PARAM_CHECKSUM_START ||
            f.offset + f.width > static_cast<unsigned>(SYS_PARAM_DATA_LENGTH))
            return false;
        if (f.kind == Kind::U16 && (f.width != 2 || f.offset % 2 != 0))
            return false;
    }
    return true;
}
static_assert(table_in_parameter_part(), "field table stays inside the parameter blocks");

using sysparam_detail::record_bytes;
using sysparam_detail::record_lock;
using sysparam_detail::record_ready_locked;
using sysparam_detail::save_locked;

// Caller holds the record lock. Argument 0 saves the main file only, without the backup. Only a
// save that returned 0 is counted as a saved change.
int save_change_locked() {
    const int rc = save_locked(0);
    if (rc == 0)
        sysparam_detail::note_change_saved_locked();
    return rc;
}

// Used only to print the pointer in a trace line.
int pointer_as_int(const void* p) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(p));
}

void invalid_param() {
    platform::console_printf("\n\r [host] Invalid param");
}

void invalid_text_param(const char* name, const void* p, int iStrLength) {
    platform::console_printf("\n\r [host] Invalid param: %s = %d, iStrLength = %d\n", name,
                             pointer_as_int(p), iStrLength);
}

// A null pointer is logged and refused before the lock is taken. A record that is not ready gives
// -1 with no log line. The word is read with memcpy from the record's bytes at the row's offset.
int get_u16(FieldId id, unsigned short* pusValue) {
    const FieldSpec& f = kFields[id];
    if (pusValue == nullptr) {
        invalid_param();
        return -1;
    }
    std::lock_guard<std::mutex> hold(record_lock());
    if (!record_ready_locked())
        return -1;
    std::uint16_t v;
    std::memcpy(&v, record_bytes() + f.offset, sizeof v);
    *pusValue = v > f.clampAbove ? f.clampTo : v;
    return 0;
}

// Keeps only the low 16 bits, so 0x12345 is stored as 0x2345. The record in memory is changed
// before the save, and it stays changed even when the save returns -1.
int set_u16(FieldId id, unsigned int value) {
    const FieldSpec& f = kFields[id];
    std::lock_guard<std::mutex> hold(record_lock());
    if (!record_ready_locked())
        return -1;
    const auto v = static_cast<std::uint16_t>(value & 0xFFFFu);
    std::memcpy(record_bytes() + f.offset, &v, sizeof v);
    return save_change_locked();
}

// Copies exactly width bytes and adds no terminator. For the SSID that is 16 bytes into a buffer
// of at least 16.
int get_text(FieldId id, unsigned char** ucpp, int iStrLength) {
    const FieldSpec& f = kFields[id];
    // The log line prints ucpp itself, not the buffer it points to.
    if (ucpp == nullptr || *ucpp == nullptr || iStrLength <= f.minLength) {
        invalid_text_param(f.getName, ucpp, iStrLength);
        return -1;
    }
    std::lock_guard<std::mutex> hold(record_lock());
    if (!record_ready_locked())
        return -1;
    std::memcpy(*ucpp, record_bytes() + f.offset, f.width);
    return 0;
}

// Copies width bytes from ucp whatever iStrLength is beyond the minimum. WirelessWdsMac1, for
// example, moves 17 bytes and needs iStrLength of 17 or more.
int set_text(FieldId id, const unsigned char* ucp, int iStrLength) {
    const FieldSpec& f = kFields[id];
    if (ucp == nullptr || iStrLength <= f.minLength) {
        invalid_text_param(f.setName, ucp, iStrLength);
        return -1;
    }
    std::lock_guard<std::mutex> hold(record_lock());
    if (!record_ready_locked())
        return -1;
    std::memcpy(record_bytes() + f.offset, ucp, f.width);
    return save_change_locked();
}

} // namespace

// ---- the public accessors, one pair per table row --------------------------
#define SYS_PARAM_U16_ACCESSORS(Name, ...)                                                         \
    int iGet##Name(unsigned short* pusValue) {                                                     \
        return get_u16(k##Name, pusValue);                                                         \
    }                                                                                              \
    int iSet##Name(unsigned int value) {                                                           \
        return set_u16(k##Name, value);                                                            \
    }
#define SYS_PARAM_TEXT_ACCESSORS(Name, ...)                                                        \
    int iGet##Name(unsigned char** ucpp, int iStrLength) {                                         \
        return get_text(k##Name, ucpp, iStrLength);                                                \
    }                                                                                              \
    int iSet##Name(unsigned char* ucp, int iStrLength) {                                           \
        return set_text(k##Name, ucp, iStrLength);                                                 \
    }
SYS_PARAM_FIELDS(SYS_PARAM_U16_ACCESSORS, SYS_PARAM_TEXT_ACCESSORS)
#undef SYS_PARAM_U16_ACCESSORS
#undef SYS_PARAM_TEXT_ACCESSORS

int iGetRemoteRs422Info(void* buffer) {
    if (buffer == nullptr) {
        invalid_param();
        return -1;
    }
    std::lock_guard<std::mutex> hold(record_lock());
    if (!record_ready_locked())
        return -1;
    // The whole RS-422 sub-block is copied as one unit under the lock, so the four words come from
    // the same moment.
    std::memcpy(buffer, &g_strSysParam.strRemote.strRs422, sizeof(SysParamRs422));
    return 0;
}

// Checks the length the same way as a 16-byte text row, so iStrLength must be at least
// SYS_PARAM_TEXT_LEN.
int iSetDefaultWirelessSSID_PASSWD(unsigned char* ucpSsid, int iStrLength) {
    constexpr char kUnprovisioned[] = "yie7438";
    // sizeof counts the terminator, so only the seven prefix characters are compared. A default
    // SSID that begins with them counts as unprovisioned whatever follows.
    constexpr std::size_t kPrefix = sizeof kUnprovisioned - 1;
    if (ucpSsid == nullptr || iStrLength <= static_cast<int>(SYS_PARAM_TEXT_LEN) - 1) {
        invalid_text_param("ucpSsid", ucpSsid, iStrLength);
        return -1;
    }
    std::lock_guard<std::mutex> hold(record_lock());
    if (!record_ready_locked())
        return -1;
    SysParamDefaultWifi& d = g_strSysParam.strDefaultWifi;
    if (std::memcmp(d.ucDefaultSSID.data(), kUnprovisioned, kPrefix) != 0) {
        platform::console_printf(
            "\n\r [host] ___________________________ucDefaultSSID=%.16s!!!!!!!!!!!!!\n",
            reinterpret_cast<const char*>(d.ucDefaultSSID.data()));
        // Returns 1, not an error. It tells a caller that nothing was taken over, and a caller
        // that stops only on 0 goes on with its own set.
        return 1;
    }
    std::memcpy(d.ucDefaultSSID.data(), ucpSsid, SYS_PARAM_TEXT_LEN);
    // The default key gets the same 16 bytes as the default SSID.
    std::memcpy(d.ucDefaultPSK.data(), ucpSsid, SYS_PARAM_TEXT_LEN);
    platform::console_printf(
        "\n\r [host] ___________________________ucDefaultSSID=='yie7438'!!!!!!!!!!!!!");
    // 0 or -1, the result of saving the main file.
    return save_change_locked();
}

// ---- direct helpers ----------------------------------------------------------
namespace {

// A null text leaves the field unchanged. Otherwise the whole field is cleared and then at most
// field.size() bytes are copied, so a 16-character text fills the field with no NUL.
void put_dotted(SysParamText& field, const char* text) {
    if (text == nullptr)
        return;
    field.fill(0);
    std::memcpy(field.data(), text, ::strnlen(text, field.size()));
}

} // namespace

// Takes the lock but neither checks that the record is ready nor saves; the values reach a file
// only with a later save of the record.
void vSysParamSetWifiEthernetConfig(unsigned int uiIpMode, const char* cpIpAddr,
                                    const char* cpNetmask, const char* cpGateway) {
    std::lock_guard<std::mutex> hold(record_lock());
    SysParamNetwork& n = g_strSysParam.strNetwork;
    n.usIpMode = static_cast<std::uint16_t>(uiIpMode & 0xFFFFu);
    put_dotted(n.ucIpAddr, cpIpAddr);
    put_dotted(n.ucNetmask, cpNetmask);
    put_dotted(n.ucGatewayIp, cpGateway);
}

// Changes memory only; a saved fan mode in the files stays as it is until the next save.
void vSysParamForceFanOn() {
    std::lock_guard<std::mutex> hold(record_lock());
    g_strSysParam.strFan.usMode = 0;
}

// Copies 16 bytes of each without adding a terminator. Readiness is not checked, so before the
// load both come back as zeros.
int iSysParamGetDefaultWifi(unsigned char* ucpSsid16, unsigned char* ucpPsk16) {
    if (ucpSsid16 == nullptr || ucpPsk16 == nullptr)
        return -1;
    std::lock_guard<std::mutex> hold(record_lock());
    std::memcpy(ucpSsid16, g_strSysParam.strDefaultWifi.ucDefaultSSID.data(), SYS_PARAM_TEXT_LEN);
    std::memcpy(ucpPsk16, g_strSysParam.strDefaultWifi.ucDefaultPSK.data(), SYS_PARAM_TEXT_LEN);
    return 0;
}

// Copied under the lock, so the copy is never part old and part new with respect to any accessor.
void vSysParamSnapshot(SysParam* pstrOut) {
    if (pstrOut == nullptr)
        return;
    std::lock_guard<std::mutex> hold(record_lock());
    std::memcpy(pstrOut, &g_strSysParam, sizeof *pstrOut);
}

// Null clears every byte; any other pointer overwrites the whole record, with no checks and no
// save.
void vSysParamReplace(const SysParam* pstrNew) {
    std::lock_guard<std::mutex> hold(record_lock());
    if (pstrNew == nullptr)
        std::memset(&g_strSysParam, 0, sizeof g_strSysParam);
    else
        std::memcpy(&g_strSysParam, pstrNew, sizeof g_strSysParam);
}
