// The get/set accessors: each one reaches its documented bytes and no others,
// checks its arguments before the record, and saves the main file only.
#include "support/sys_param_util.h"

#include <cstdint>
#include <functional>

namespace {

using ptest::first_diff;
using ptest::StoreTest;

// Exact console text an accessor prints when called before the load; each check compares the whole
// captured output, so a one-character change in the message fails every case in
// AccessorsBeforeLoad.
constexpr const char* kNotInit = "\n\r [host] Invalid sysparam, please init first";

// One row per 16-bit setting: its getter and setter plus the byte offset of its word in the saved
// image, read back with ptest::get_u16.
struct U16Field {
    const char* name;
    int (*get)(unsigned short*);
    int (*set)(unsigned int);
    std::size_t offset;
    // Most values are distinct (0x0A01 upward) so a write landing in another row's slot shows;
    // VideoBitRate uses 3 and DisplayVideoFomat 12 because, as NumericSpecialRules shows, those
    // getters only pass values up to 5 and 15 unchanged.
    std::uint16_t value; // a value the getter hands back unchanged
};

// Offsets as documented for the settings file.
const U16Field kU16Fields[] = {
    {"WirelessChannelFreq", iGetWirelessChannelFreq, iSetWirelessChannelFreq, 16, 0x0A01},
    {"WirelessChannelPower", iGetWirelessChannelPower, iSetWirelessChannelPower, 18, 0x0A02},
    {"WirelessWdsEnable", iGetWirelessWdsEnable, iSetWirelessWdsEnable, 52, 0x0A03},
    {"EthernetIpMode", iGetEthernetIpMode, iSetEthernetIpMode, 122, 0x0A04},
    {"VideoInputSelect", iGetVideoInputSelect, iSetVideoInputSelect, 204, 0x0A05},
    {"VideoH264Profile", iGetVideoH264Profile, iSetVideoH264Profile, 206, 0x0A06},
    {"VideoBitRate", iGetVideoBitRate, iSetVideoBitRate, 208, 3},
    {"VideoReturnFlag", iGetVideoReturnFlag, iSetVideoReturnFlag, 210, 0x0A08},
    {"VideoEmbeddedAudio", iGetVideoEmbeddedAudio, iSetVideoEmbeddedAudio, 212, 0x0A09},
    {"TallyMode", iGetTallyMode, iSetTallyMode, 216, 0x0A0A},
    {"FanMode", iGetFanMode, iSetFanMode, 220, 0x0A0B},
    {"RemoteInterface", iGetRemoteInterface, iSetRemoteInterface, 224, 0x0A0C},
    {"RemoteRs422BaudRate", iGetRemoteRs422BaudRate, iSetRemoteRs422BaudRate, 240, 0x0A0D},
    {"RemoteRs422DataBit", iGetRemoteRs422DataBit, iSetRemoteRs422DataBit, 242, 0x0A0E},
    {"RemoteRs422Parity", iGetRemoteRs422Parity, iSetRemoteRs422Parity, 244, 0x0A0F},
    {"RemoteRs422StopBit", iGetRemoteRs422StopBit, iSetRemoteRs422StopBit, 246, 0x0A10},
    {"IntercomEnableFlag", iGetIntercomEnableFlag, iSetIntercomEnableFlag, 248, 0x0A11},
    {"IntercomMicLevel", iGetIntercomMicLevel, iSetIntercomMicLevel, 250, 0x0A12},
    {"IntercomPhoneLevel", iGetIntercomPhoneLevel, iSetIntercomPhoneLevel, 252, 0x0A13},
    {"DisplayVideoFomat", iGetDisplayVideoFomat, iSetDisplayVideoFomat, 358, 12},
    {"DisplaySysState", iGetDisplaySysState, iSetDisplaySysState, 360, 0x0A15},
    {"DisplaySignalQuality", iGetDisplaySignalQuality, iSetDisplaySignalQuality, 362, 0x0A16},
    {"DisplaySignalSnr", iGetDisplaySignalSnr, iSetDisplaySignalSnr, 364, 0x0A17},
    {"DisplayLinkSpeed", iGetDisplayLinkSpeed, iSetDisplayLinkSpeed, 366, 0x0A18},
};

// One row per text setting; a length equal to min_length is the longest one refused and min_length
// + 1 the shortest one accepted, and get_name/set_name are the parameter names the refusal line
// prints.
struct TextField {
    const char* name;
    int (*get)(unsigned char**, int);
    int (*set)(unsigned char*, int);
    std::size_t offset;
    std::size_t width; // bytes moved
    int min_length;    // iStrLength must be above this
    const char* get_name;
    const char* set_name;
};

// Widths are 16 except WirelessWdsMac1 with 17; WdsMac2 to WdsMac4 sit 17 bytes apart but move
// only 16, so each slot's last byte is left as it was (see WdsMacWidths).
const TextField kTextFields[] = {
    {"WirelessSSID", iGetWirelessSSID, iSetWirelessSSID, 20, 16, 15, "ucppSsid", "ucpSsid"},
    {"WirelessPassWd", iGetWirelessPassWd, iSetWirelessPassWd, 36, 16, 15, "ucppPasswd",
     "ucpPasswd"},
    {"WirelessWdsMac1", iGetWirelessWdsMac1, iSetWirelessWdsMac1, 54, 17, 16, "ucppMac", "ucpMac"},
    {"WirelessWdsMac2", iGetWirelessWdsMac2, iSetWirelessWdsMac2, 71, 16, 15, "ucppMac", "ucpMac"},
    {"WirelessWdsMac3", iGetWirelessWdsMac3, iSetWirelessWdsMac3, 88, 16, 15, "ucppMac", "ucpMac"},
    {"WirelessWdsMac4", iGetWirelessWdsMac4, iSetWirelessWdsMac4, 105, 16, 15, "ucppMac", "ucpMac"},
    {"WifiEthernetIpAddress", iGetWifiEthernetIpAddress, iSetWifiEthernetIpAddress, 124, 16, 15,
     "ucppIpAddr", "ucpIpAddr"},
    {"EthernetNetmask", iGetEthernetNetmask, iSetEthernetNetmask, 140, 16, 15, "ucppNetmask",
     "ucpNetmask"},
    {"EthernetGatewayIp", iGetEthernetGatewayIp, iSetEthernetGatewayIp, 156, 16, 15,
     "ucppGatewayIp", "ucpGatewayIp"},
    {"CodecLocalIpAddress", iGetCodecLocalIpAddress, iSetCodecLocalIpAddress, 172, 16, 15,
     "ucppIpAddr", "ucpIpAddr"},
    {"EthernetServerIpAddress", iGetEthernetServerIpAddress, iSetEthernetServerIpAddress, 188, 16,
     15, "ucppIpAddr", "ucpIpAddr"},
};

// Rebuilds an accessor's refusal line; the pointer is printed with %d as its value cut to int, so
// the caller must pass the very pointer the accessor got, and nullptr prints 0, e.g. "... ucpSsid
// = 0, iStrLength = 40" followed by a newline.
std::string bad_text_line(const char* name, const void* p, int len) {
    char line[160];
    std::snprintf(line, sizeof line, "\n\r [host] Invalid param: %s = %d, iStrLength = %d\n", name,
                  static_cast<int>(reinterpret_cast<std::intptr_t>(p)), len);
    return line;
}

// Bytes 16..1023 of a and b may differ only in [from, to).
void expect_only_changed(const std::string& before, const std::string& after, std::size_t from,
                         std::size_t to, const char* what) {
    // Sizes must match first so that indexing after with before's positions stays inside it.
    ASSERT_EQ(after.size(), before.size());
    // Starts at 16 because the header changes on every save (the checks here read the save counter
    // at 4 and the checksum at 8) and is checked separately.
    for (std::size_t i = 16; i < before.size(); ++i) {
        if (i >= from && i < to)
            continue;
        // An ASSERT in this void helper ends only the helper, so the calling loop goes on to the
        // next field after reporting the first stray byte.
        ASSERT_EQ(before[i], after[i]) << what << " touched byte " << i;
    }
}

// Loads the record before each test; plain StoreTest leaves it unloaded, which AccessorsBeforeLoad
// relies on.
class AccessTest : public StoreTest {
protected:
    void SetUp() override { ASSERT_EQ(load(), 0); }
};

TEST_F(AccessTest, NumericAccessorsReachTheirOwnWordOnly) {
    for (const U16Field& f : kU16Fields) {
        SCOPED_TRACE(f.name);
        const std::string main_before = main_file();
        const std::string bak_before = bak_file();
        int rc = -1;
        // console_of captures what the setter prints; a successful numeric set prints nothing.
        const std::string out = ptest::console_of([&] { rc = f.set(f.value); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, "");
        const std::string main_after = main_file();
        EXPECT_EQ(ptest::get_u16(main_after, f.offset), f.value);
        expect_only_changed(main_before, main_after, f.offset, f.offset + 2, f.name);
        // Each save bumps the counter at offset 4 by exactly one.
        EXPECT_EQ(ptest::get_u32(main_after, 4), ptest::get_u32(main_before, 4) + 1);
        // The stored checksum at offset 8 must match file_sum of the image as saved.
        EXPECT_EQ(ptest::get_u32(main_after, 8), ptest::file_sum(main_after));
        EXPECT_EQ(bak_file(), bak_before) << "a setter saves the main file only";

        unsigned short got = 0;
        // The getter reads the value back from the record in memory, not from the file.
        EXPECT_EQ(f.get(&got), 0);
        EXPECT_EQ(got, f.value);
    }
}

TEST_F(AccessTest, TextAccessorsMoveTheirWidthExactly) {
    for (const TextField& f : kTextFields) {
        SCOPED_TRACE(f.name);
        unsigned char text[24];
        // Bytes 'A' to 'X' are all different, so a shifted or short copy shows; 24 is more than
        // the widest field (17), so bytes past the width exist for the accessor to leave alone.
        for (std::size_t i = 0; i < sizeof text; ++i)
            text[i] = static_cast<unsigned char>('A' + i);
        const std::string main_before = main_file();
        const std::string bak_before = bak_file();

        // One byte too short: refused with the field's own names.
        std::string out = ptest::console_of([&] { EXPECT_EQ(f.set(text, f.min_length), -1); });
        // With a length of min_length (15 for the SSID) the setter refuses and prints the address
        // it was given.
        EXPECT_EQ(out, bad_text_line(f.set_name, text, f.min_length));
        // A null buffer is refused even with a length well above the minimum.
        out = ptest::console_of([&] { EXPECT_EQ(f.set(nullptr, 40), -1); });
        EXPECT_EQ(out, bad_text_line(f.set_name, nullptr, 40));
        unsigned char sink[24];
        unsigned char* sinkp = sink;
        // The getter's refusal prints the address of sinkp, its pointer-to-pointer argument, not
        // the address of sink.
        out = ptest::console_of([&] { EXPECT_EQ(f.get(&sinkp, f.min_length), -1); });
        EXPECT_EQ(out, bad_text_line(f.get_name, &sinkp, f.min_length));
        out = ptest::console_of([&] { EXPECT_EQ(f.get(nullptr, 40), -1); });
        EXPECT_EQ(out, bad_text_line(f.get_name, nullptr, 40));
        // None of the four refusals may have saved anything.
        EXPECT_EQ(main_file(), main_before);

        // Long enough: exactly `width` bytes, whatever they are.
        int rc = -1;
        // Output of a successful set is not checked here, only the return code and the bytes.
        ptest::console_of([&] { rc = f.set(text, f.min_length + 1); });
        EXPECT_EQ(rc, 0);
        const std::string main_after = main_file();
        // Exactly width bytes land at offset with no terminator added, e.g. SSID bytes 20..35
        // become "ABCDEFGHIJKLMNOP".
        EXPECT_EQ(main_after.substr(f.offset, f.width),
                  std::string(reinterpret_cast<const char*>(text), f.width));
        expect_only_changed(main_before, main_after, f.offset, f.offset + f.width, f.name);
        EXPECT_EQ(bak_file(), bak_before);

        // Filling with 0xEE makes any byte the getter writes past the field's width visible.
        std::memset(sink, 0xEE, sizeof sink);
        EXPECT_EQ(f.get(&sinkp, f.min_length + 1), 0);
        EXPECT_EQ(std::memcmp(sink, text, f.width), 0);
        EXPECT_EQ(sink[f.width], 0xEE) << "nothing added after the field";
    }
}

TEST_F(AccessTest, WdsMacWidths) {
    unsigned char mac[18] = "12:34:56:78:9A:BC";
    // MAC 1 needs room for all 17 characters and stores them all.
    EXPECT_EQ(ptest::console_of([&] { EXPECT_EQ(iSetWirelessWdsMac1(mac, 16), -1); }),
              bad_text_line("ucpMac", mac, 16));
    // With the full 17 characters the set is accepted.
    ptest::console_of([&] { EXPECT_EQ(iSetWirelessWdsMac1(mac, 17), 0); });
    EXPECT_EQ(main_file().substr(54, 17), "12:34:56:78:9A:BC");
    // MAC 2 takes the first 16 characters; the 17th byte keeps the old '0'.
    ptest::console_of([&] { EXPECT_EQ(iSetWirelessWdsMac2(mac, 17), 0); });
    EXPECT_EQ(main_file().substr(71, 17), "12:34:56:78:9A:B0");
}

TEST_F(AccessTest, NumericSpecialRules) {
    unsigned short v = 0;
    // Only the low 16 bits are stored.
    ptest::console_of([] { EXPECT_EQ(iSetTallyMode(0x12345u), 0); });
    // 0x12345 keeps its low 16 bits, 0x2345.
    EXPECT_EQ(ptest::get_u16(main_file(), 216), 0x2345);
    EXPECT_EQ(iGetTallyMode(&v), 0);
    EXPECT_EQ(v, 0x2345);

    // Out-of-range bit rates read as 0, display formats above 15 as 10; the
    // record keeps what was stored.
    const struct {
        int (*set)(unsigned int);
        int (*get)(unsigned short*);
        std::size_t offset;
        unsigned int stored;
        unsigned short read;
    } cases[] = {
        {iSetVideoBitRate, iGetVideoBitRate, 208, 5, 5},
        {iSetVideoBitRate, iGetVideoBitRate, 208, 6, 0},
        {iSetVideoBitRate, iGetVideoBitRate, 208, 7, 0},
        {iSetDisplayVideoFomat, iGetDisplayVideoFomat, 358, 15, 15},
        {iSetDisplayVideoFomat, iGetDisplayVideoFomat, 358, 16, 10},
        {iSetDisplayVideoFomat, iGetDisplayVideoFomat, 358, 0xFFFF, 10},
    };
    // All rows run in order on the same loaded record, so each set overwrites the one before on
    // that field.
    for (const auto& c : cases) {
        ptest::console_of([&] { EXPECT_EQ(c.set(c.stored), 0); });
        // 0xBEEF shows whether the getter wrote v at all.
        v = 0xBEEF;
        EXPECT_EQ(c.get(&v), 0);
        EXPECT_EQ(v, c.read) << "stored " << c.stored;
        // The file keeps the raw value (6 is stored as 6 yet read as 0), so the limiting happens
        // on read only.
        EXPECT_EQ(ptest::get_u16(main_file(), c.offset), c.stored);
    }
}

TEST_F(AccessTest, EverySetterSavesEvenWhenUnchangedAndSyncs) {
    const std::uint32_t before = ptest::get_u32(main_file(), 4);
    ptest::console_of([] {
        EXPECT_EQ(iSetFanMode(0), 0);
        EXPECT_EQ(iSetFanMode(0), 0);
    });
    // Two identical writes still make two saves: the counter grows by 2.
    EXPECT_EQ(ptest::get_u32(main_file(), 4), before + 2);
    // The sandbox's shell.log is where the test looks for the sync line.
    const std::string log = txtest::read_file(sandbox_.path("shell.log"));
    EXPECT_NE(log.find("sync\n"), std::string::npos) << log;
}

TEST_F(AccessTest, Rs422Block) {
    ptest::console_of([] {
        iSetRemoteRs422BaudRate(4);
        iSetRemoteRs422DataBit(1);
        iSetRemoteRs422Parity(2);
        iSetRemoteRs422StopBit(1);
    });
    unsigned char block[10];
    std::memset(block, 0xEE, sizeof block);
    EXPECT_EQ(iGetRemoteRs422Info(block), 0);
    // The four words come back in the order baud rate, data bits, parity, stop bits, each as low
    // byte then high byte (4 reads as 4, 0); the two trailing 0xEE show that only 8 bytes are
    // written.
    const unsigned char expected[10] = {4, 0, 1, 0, 2, 0, 1, 0, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(block, expected, sizeof expected), 0);
    // The null refusal prints the short message with no trailing newline.
    EXPECT_EQ(ptest::console_of([] { EXPECT_EQ(iGetRemoteRs422Info(nullptr), -1); }),
              "\n\r [host] Invalid param");
}

TEST_F(AccessTest, ProvisioningTakesOnlyTheFirstSsid) {
    const std::string bak_before = bak_file();
    // 14 characters, a terminator at index 14, then 'z' at 15, so the copy of 16 bytes also takes
    // the byte after the terminator.
    unsigned char first[17] = "Studio-Link-07\0z";
    unsigned char second[17] = "SomethingElse";

    // Length 15 is refused, as for the working SSID.
    EXPECT_EQ(ptest::console_of([&] { EXPECT_EQ(iSetDefaultWirelessSSID_PASSWD(first, 15), -1); }),
              bad_text_line("ucpSsid", first, 15));

    std::string out =
        ptest::console_of([&] { EXPECT_EQ(iSetDefaultWirelessSSID_PASSWD(first, 16), 0); });
    // The accepted first call prints the default SSID the unit held before, with no trailing
    // newline.
    EXPECT_EQ(out, "\n\r [host] ___________________________ucDefaultSSID=='yie7438'!!!!!!!!!!!!!");
    const std::string after_first = main_file();
    // All 16 bytes (including what follows the terminator) into both fields.
    EXPECT_EQ(after_first.substr(370, 16), std::string(reinterpret_cast<char*>(first), 16));
    EXPECT_EQ(after_first.substr(386, 16), std::string(reinterpret_cast<char*>(first), 16));
    EXPECT_EQ(after_first.substr(20, 16), ptest::factory_image().substr(20, 16))
        << "the working SSID is not changed";
    EXPECT_EQ(bak_file(), bak_before);

    // Once provisioned the call returns 1, prints the stored default up to its terminator and adds
    // a newline.
    out = ptest::console_of([&] { EXPECT_EQ(iSetDefaultWirelessSSID_PASSWD(second, 16), 1); });
    EXPECT_EQ(out,
              "\n\r [host] ___________________________ucDefaultSSID=Studio-Link-07!!!!!!!!!!!!!\n");
    EXPECT_EQ(main_file(), after_first) << "a provisioned unit changes nothing";
}

// A first SSID beginning with the unit's original default text does not close provisioning: the
// next one is still accepted, and only after that does a call return 1.
TEST_F(AccessTest, ProvisioningWithTheFactoryPrefixStaysOpen) {
    unsigned char first[16] = "yie7438-spare";
    unsigned char second[16] = "Final";
    ptest::console_of([&] {
        EXPECT_EQ(iSetDefaultWirelessSSID_PASSWD(first, 16), 0);
        EXPECT_EQ(iSetDefaultWirelessSSID_PASSWD(second, 16), 0);
        EXPECT_EQ(iSetDefaultWirelessSSID_PASSWD(first, 16), 1);
    });
    // Only the second SSID, "Final", remains in the field at 370.
    EXPECT_EQ(main_file().substr(370, 5), "Final");
}

TEST_F(AccessTest, DirectHelpersChangeMemoryOnly) {
    const std::string main_before = main_file();
    // Changes only the record in memory; the following iSetFanMode save writes those changes out
    // too.
    vSysParamSetWifiEthernetConfig(0x10001, "10.1.2.3", "255.0.0.0", "10.1.2.254");
    ptest::console_of([] { EXPECT_EQ(iSetFanMode(1), 0); });
    const std::string saved = main_file();
    // After this call the fan mode reads 0 although 1 was just stored, and the file stays as
    // saved.
    vSysParamForceFanOn();
    EXPECT_EQ(main_file(), saved) << "no save";

    unsigned short v = 9;
    EXPECT_EQ(iGetFanMode(&v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(iGetEthernetIpMode(&v), 0);
    // 0x10001 reads back as 1, its low 16 bits.
    EXPECT_EQ(v, 1);
    unsigned char buf[16];
    unsigned char* p = buf;
    EXPECT_EQ(iGetWifiEthernetIpAddress(&p, 16), 0);
    // The address is padded with zeros to all 16 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 16),
              std::string("10.1.2.3\0\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(iGetEthernetGatewayIp(&p, 16), 0);
    // The same buffer is reused; the gateway text is terminated, so reading it as a C string
    // suffices.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "10.1.2.254");

    unsigned char ssid[16], psk[16];
    // Nothing was provisioned, so the unit's own default SSID and key are still returned.
    EXPECT_EQ(iSysParamGetDefaultWifi(ssid, psk), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ssid)), "yie7438");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(psk)), "472913685");
}

// Before the load every accessor refuses; a numeric getter's null pointer is
// reported before the record is looked at.
TEST_F(StoreTest, AccessorsBeforeLoad) {
    unsigned short v = 0;
    unsigned char buf[24] = {};
    unsigned char* p = buf;
    for (const U16Field& f : kU16Fields) {
        EXPECT_EQ(ptest::console_of([&] { EXPECT_EQ(f.get(&v), -1); }), kNotInit) << f.name;
        EXPECT_EQ(ptest::console_of([&] { EXPECT_EQ(f.set(1), -1); }), kNotInit) << f.name;
        EXPECT_EQ(ptest::console_of([&] { EXPECT_EQ(f.get(nullptr), -1); }),
                  "\n\r [host] Invalid param")
            << f.name;
    }
    for (const TextField& f : kTextFields) {
        EXPECT_EQ(ptest::console_of([&] { EXPECT_EQ(f.get(&p, 24), -1); }), kNotInit) << f.name;
        EXPECT_EQ(ptest::console_of([&] { EXPECT_EQ(f.set(buf, 24), -1); }), kNotInit) << f.name;
    }
    EXPECT_EQ(ptest::console_of([&] { EXPECT_EQ(iGetRemoteRs422Info(buf), -1); }), kNotInit);
    EXPECT_EQ(ptest::console_of([&] { EXPECT_EQ(iSetDefaultWirelessSSID_PASSWD(buf, 16), -1); }),
              kNotInit);
    EXPECT_FALSE(txtest::file_exists(sandbox_.path("sysconfig"))) << "nothing saved";
}

} // namespace
