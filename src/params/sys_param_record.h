/*
 * Fixes the byte layout of the settings record that lives in g_strSysParam and is copied raw to
 * and from the settings files. The record is 1796 bytes: a 16-byte head, ten setting blocks
 * filling bytes 16..401, then ucFill to the end. Only the first 1024 bytes are written, so the
 * saved image and its checksum range 16..1023 also take in the first 622 fill bytes. Each block
 * holds only 16-bit words and byte arrays. The static_asserts at the end pin every offset and
 * size, so a field whose offset or size moves stops the build instead of changing the file format.
 */
#pragma once
// Layout of the settings record. The first 1024 bytes are the settings file
// image, byte for byte, so every offset below is a file format: little-endian,
// no padding, the same on the board and on the host.
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// __BYTE_ORDER__ and __ORDER_LITTLE_ENDIAN__ are compiler-predefined macros; on a big-endian
// target the build stops here because words go to the file without conversion.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the settings record is stored as raw little-endian words");

// Magic at byte 0: the file begins with "PSYS".
constexpr std::uint32_t SYS_PARAM_MAGIC = 0x53595350u;

// Whole in-memory record, settings file image, parameter part.
constexpr std::size_t SYS_PARAM_RECORD_SIZE = 1796;
constexpr std::size_t SYS_PARAM_FILE_SIZE = 1024;
// Bytes 0..401 hold parameters; 402 must equal the offset of ucFill, which is checked against the
// computed SYS_PARAM_DATA_LENGTH_SIZEOF below.
constexpr int SYS_PARAM_DATA_LENGTH = 402;

// The checksum covers the file image from byte 16 to its end.
constexpr std::size_t SYS_PARAM_CHECKSUM_START = 16;
// 1024 - 16 = 1008 bytes, so nothing in the 16-byte head, the checksum word included, feeds the
// sum.
constexpr std::size_t SYS_PARAM_CHECKSUM_LENGTH = SYS_PARAM_FILE_SIZE - SYS_PARAM_CHECKSUM_START;

// Text widths.
constexpr std::size_t SYS_PARAM_TEXT_LEN = 16; // SSID, passphrase, IPv4 text
constexpr std::size_t SYS_PARAM_MAC_LEN = 17;  // "00:00:00:00:00:00", no terminator

using SysParamText = std::array<std::uint8_t, SYS_PARAM_TEXT_LEN>;
using SysParamMac = std::array<std::uint8_t, SYS_PARAM_MAC_LEN>;

struct SysParamHead {          // bytes 0..15
    std::uint32_t uiMagic;     // SYS_PARAM_MAGIC
    std::uint32_t uiSaveCount; // +1 on every save, not checksummed
    std::uint32_t uiChecksum;  // iDataCrcCounter over bytes 16..1023
    std::uint32_t uiReserved;
};

// 2 + 2 + 16 + 16 + 2 + 4 x 17 = 106 bytes. The four odd-width MAC arrays together add an even 68,
// so strNetwork's first word lands on even offset 122 with no padding.
struct SysParamWireless { // bytes 16..121
    std::uint16_t usChannelFreq;
    std::uint16_t usChannelPower; // 0..9 = 10%..100%
    SysParamText ucSSID;
    SysParamText ucPassWd;
    std::uint16_t usWdsEnable; // 0 ON, 1 OFF
    SysParamMac ucWdsMac1;
    SysParamMac ucWdsMac2;
    SysParamMac ucWdsMac3;
    SysParamMac ucWdsMac4;
};

struct SysParamNetwork {         // bytes 122..203
    std::uint16_t usIpMode;      // 0 manual, 1 DHCP client (Wi-Fi module's wired side)
    SysParamText ucIpAddr;       // Wi-Fi module address
    SysParamText ucNetmask;      // Wi-Fi module netmask
    SysParamText ucGatewayIp;    // Wi-Fi module gateway
    SysParamText ucCodecLocalIp; // this unit's eth0
    SysParamText ucServerIp;     // the peer unit
};

struct SysParamVideo {             // bytes 204..215
    std::uint16_t usInputSelect;   // 0 SDI, 1 Ethernet
    std::uint16_t usH264Profile;   // 0 Baseline, 1 Main, 2 High
    std::uint16_t usBitRate;       // 0..4 = 3/5/10/20/25 Mbps, 5 AUTO
    std::uint16_t usReturnFlag;    // 0 ON, 1 OFF
    std::uint16_t usEmbeddedAudio; // 0 ON, 1 OFF
    std::uint16_t usReserved;
};

struct SysParamTally {    // bytes 216..219
    std::uint16_t usMode; // 0 remote, 1 link status
    std::uint16_t usReserved;
};

struct SysParamFan {      // bytes 220..223
    std::uint16_t usMode; // 0 ON, 1 OFF
    std::uint16_t usReserved;
};

// The four RS-422 words, also handed out as one 8-byte unit.
struct SysParamRs422 {
    std::uint16_t usBaudRate; // 0..6 = 9600..460800
    std::uint16_t usDataBit;  // 0 = 8, 1 = 7
    std::uint16_t usParity;   // 0 none, 1 odd, 2 even
    std::uint16_t usStopBit;  // 0 = 1, 1 = 2
};

// 2 + 2 + 2 + 10 + 8 = 24 bytes; the five reserved words are what push strRs422 to offset 240.
struct SysParamRemote {        // bytes 224..247
    std::uint16_t usInterface; // 0 RS-422, 1 OFF
    std::uint16_t usReserved0;
    std::uint16_t usReserved1;
    std::array<std::uint16_t, 5> usReserved2;
    SysParamRs422 strRs422;
};

struct SysParamIntercom {       // bytes 248..255
    std::uint16_t usEnable;     // 0 ON, 1 OFF
    std::uint16_t usMicLevel;   // 0..10
    std::uint16_t usPhoneLevel; // 0..10
    std::uint16_t usReserved;
};

// 16 + 2 + 2 + 4 x 16 + 18 = 102 bytes. ucMac is one byte wider than SysParamMac, so a
// 17-character MAC text fits with a terminator.
struct SysParamInformation { // bytes 256..357, written by the defaults only
    SysParamText ucVersion;
    std::uint16_t usReserved0;
    std::uint16_t usReserved1;
    SysParamText ucMode;
    SysParamText ucModel;
    SysParamText ucIpAddr;
    SysParamText ucNetmask;
    std::array<std::uint8_t, 18> ucMac;
};

struct SysParamStatus { // bytes 358..369
    std::uint16_t usVideoFomat;
    std::uint16_t usSysState;
    std::uint16_t usSignalQuality;
    std::uint16_t usSignalSnr;
    std::uint16_t usLinkSpeed;
    std::uint16_t usReserved;
};

// Last parameter block, ending at 370 + 32 = 402, where ucFill starts.
struct SysParamDefaultWifi { // bytes 370..401
    SysParamText ucDefaultSSID;
    SysParamText ucDefaultPSK;
};

// Alignment is 4 from the head's 32-bit words, and 1796 = 449 x 4, so no tail padding is added and
// sizeof matches SYS_PARAM_RECORD_SIZE.
struct SysParam {
    SysParamHead strHead;
    SysParamWireless strWireless;
    SysParamNetwork strNetwork;
    SysParamVideo strVideo;
    SysParamTally strTally;
    SysParamFan strFan;
    SysParamRemote strRemote;
    SysParamIntercom strIntercom;
    SysParamInformation strInformation;
    SysParamStatus strStatus;
    SysParamDefaultWifi strDefaultWifi;
    // 1796 - 402 = 1394 bytes; set_defaults_locked fills it with 0xFF, and the first 622 of them
    // are saved with the file image.
    std::array<std::uint8_t, SYS_PARAM_RECORD_SIZE - SYS_PARAM_DATA_LENGTH> ucFill;
};

// Measured from the real layout rather than written down, so the assertion below and the start-up
// print both compare it with SYS_PARAM_DATA_LENGTH.
constexpr int SYS_PARAM_DATA_LENGTH_SIZEOF = static_cast<int>(offsetof(SysParam, ucFill));

// ---- layout checks -------------------------------------------------------
static_assert(std::is_standard_layout<SysParam>::value, "raw file image");
// Needed because the store loads and saves the record with memcpy and raw writes, never field by
// field.
static_assert(std::is_trivially_copyable<SysParam>::value, "raw file image");
static_assert(sizeof(SysParam) == SYS_PARAM_RECORD_SIZE, "record size");
static_assert(SYS_PARAM_DATA_LENGTH_SIZEOF == SYS_PARAM_DATA_LENGTH, "parameter part");
// Eight bytes means the four words sit back to back with no padding, so the unit can be copied as
// one block.
static_assert(sizeof(SysParamRs422) == 8, "RS-422 unit");

// Checks one top-level member of SysParam: its absolute offset and its size.
#define SYS_PARAM_AT(member, off, size)                                                            \
    static_assert(offsetof(SysParam, member) == (off), "offset of " #member);                      \
    static_assert(sizeof(SysParam::member) == (size), "size of " #member)
// Adds the block's offset to the field's offset within the block, so each field is checked at its
// absolute file offset. The sizeof on decltype(SysParam::block)::field is unevaluated and needs no
// object.
#define SYS_PARAM_FIELD_AT(block, field, off, size)                                                \
    static_assert(offsetof(SysParam, block) + offsetof(decltype(SysParam::block), field) == (off), \
                  "offset of " #block "." #field);                                                 \
    static_assert(sizeof(decltype(SysParam::block)::field) == (size), "size of " #block "." #field)

SYS_PARAM_AT(strHead, 0, 16);
SYS_PARAM_FIELD_AT(strHead, uiMagic, 0, 4);
SYS_PARAM_FIELD_AT(strHead, uiSaveCount, 4, 4);
SYS_PARAM_FIELD_AT(strHead, uiChecksum, 8, 4);
SYS_PARAM_FIELD_AT(strHead, uiReserved, 12, 4);

SYS_PARAM_AT(strWireless, 16, 106);
SYS_PARAM_FIELD_AT(strWireless, usChannelFreq, 16, 2);
SYS_PARAM_FIELD_AT(strWireless, usChannelPower, 18, 2);
SYS_PARAM_FIELD_AT(strWireless, ucSSID, 20, 16);
SYS_PARAM_FIELD_AT(strWireless, ucPassWd, 36, 16);
SYS_PARAM_FIELD_AT(strWireless, usWdsEnable, 52, 2);
// Odd offsets such as 71 and 105 are allowed because these are byte arrays with alignment 1.
SYS_PARAM_FIELD_AT(strWireless, ucWdsMac1, 54, 17);
SYS_PARAM_FIELD_AT(strWireless, ucWdsMac2, 71, 17);
SYS_PARAM_FIELD_AT(strWireless, ucWdsMac3, 88, 17);
SYS_PARAM_FIELD_AT(strWireless, ucWdsMac4, 105, 17);

SYS_PARAM_AT(strNetwork, 122, 82);
SYS_PARAM_FIELD_AT(strNetwork, usIpMode, 122, 2);
SYS_PARAM_FIELD_AT(strNetwork, ucIpAddr, 124, 16);
SYS_PARAM_FIELD_AT(strNetwork, ucNetmask, 140, 16);
SYS_PARAM_FIELD_AT(strNetwork, ucGatewayIp, 156, 16);
SYS_PARAM_FIELD_AT(strNetwork, ucCodecLocalIp, 172, 16);
SYS_PARAM_FIELD_AT(strNetwork, ucServerIp, 188, 16);

SYS_PARAM_AT(strVideo, 204, 12);
SYS_PARAM_FIELD_AT(strVideo, usInputSelect, 204, 2);
SYS_PARAM_FIELD_AT(strVideo, usH264Profile, 206, 2);
SYS_PARAM_FIELD_AT(strVideo, usBitRate, 208, 2);
SYS_PARAM_FIELD_AT(strVideo, usReturnFlag, 210, 2);
SYS_PARAM_FIELD_AT(strVideo, usEmbeddedAudio, 212, 2);
SYS_PARAM_FIELD_AT(strVideo, usReserved, 214, 2);

SYS_PARAM_AT(strTally, 216, 4);
SYS_PARAM_FIELD_AT(strTally, usMode, 216, 2);
SYS_PARAM_FIELD_AT(strTally, usReserved, 218, 2);

SYS_PARAM_AT(strFan, 220, 4);
SYS_PARAM_FIELD_AT(strFan, usMode, 220, 2);
SYS_PARAM_FIELD_AT(strFan, usReserved, 222, 2);

SYS_PARAM_AT(strRemote, 224, 24);
SYS_PARAM_FIELD_AT(strRemote, usInterface, 224, 2);
SYS_PARAM_FIELD_AT(strRemote, usReserved0, 226, 2);
SYS_PARAM_FIELD_AT(strRemote, usReserved1, 228, 2);
SYS_PARAM_FIELD_AT(strRemote, usReserved2, 230, 10);
SYS_PARAM_FIELD_AT(strRemote, strRs422, 240, 8);
static_assert(offsetof(SysParamRs422, usBaudRate) == 0 && offsetof(SysParamRs422, usDataBit) == 2 &&
                  offsetof(SysParamRs422, usParity) == 4 && offsetof(SysParamRs422, usStopBit) == 6,
              "RS-422 words at 240, 242, 244, 246");

SYS_PARAM_AT(strIntercom, 248, 8);
SYS_PARAM_FIELD_AT(strIntercom, usEnable, 248, 2);
SYS_PARAM_FIELD_AT(strIntercom, usMicLevel, 250, 2);
SYS_PARAM_FIELD_AT(strIntercom, usPhoneLevel, 252, 2);
SYS_PARAM_FIELD_AT(strIntercom, usReserved, 254, 2);

SYS_PARAM_AT(strInformation, 256, 102);
SYS_PARAM_FIELD_AT(strInformation, ucVersion, 256, 16);
SYS_PARAM_FIELD_AT(strInformation, usReserved0, 272, 2);
SYS_PARAM_FIELD_AT(strInformation, usReserved1, 274, 2);
SYS_PARAM_FIELD_AT(strInformation, ucMode, 276, 16);
SYS_PARAM_FIELD_AT(strInformation, ucModel, 292, 16);
SYS_PARAM_FIELD_AT(strInformation, ucIpAddr, 308, 16);
SYS_PARAM_FIELD_AT(strInformation, ucNetmask, 324, 16);
SYS_PARAM_FIELD_AT(strInformation, ucMac, 340, 18);

SYS_PARAM_AT(strStatus, 358, 12);
SYS_PARAM_FIELD_AT(strStatus, usVideoFomat, 358, 2);
SYS_PARAM_FIELD_AT(strStatus, usSysState, 360, 2);
SYS_PARAM_FIELD_AT(strStatus, usSignalQuality, 362, 2);
SYS_PARAM_FIELD_AT(strStatus, usSignalSnr, 364, 2);
SYS_PARAM_FIELD_AT(strStatus, usLinkSpeed, 366, 2);
SYS_PARAM_FIELD_AT(strStatus, usReserved, 368, 2);

SYS_PARAM_AT(strDefaultWifi, 370, 32);
SYS_PARAM_FIELD_AT(strDefaultWifi, ucDefaultSSID, 370, 16);
SYS_PARAM_FIELD_AT(strDefaultWifi, ucDefaultPSK, 386, 16);

// Ends at 402 + 1394 = 1796, the whole record.
SYS_PARAM_AT(ucFill, 402, 1394);

#undef SYS_PARAM_AT
#undef SYS_PARAM_FIELD_AT
