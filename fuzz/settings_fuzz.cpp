// The settings files: any bytes as "sysconfig" and ".sysconfig-bak" (either
// may be missing), loaded as at start-up, then every setting read back. A
// flag byte can make an image's checksum right, so that the loader takes
// images with fields out of range and texts without terminator.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/ctrl_common.h"
#include "params/ctrl_sys_param.h"
#include "support/fuzz_env.h"

namespace {

enum Flags : std::uint8_t {
    kMainPresent = 1,
    kBakPresent = 2,
    kMainFixSum = 4,
    kBakFixSum = 8,
};

// Gives an image of full size the magic and the checksum the loader wants.
void make_valid(std::vector<std::uint8_t>& image) {
    if (image.size() < SYS_PARAM_FILE_SIZE)
        return;
    std::memcpy(image.data(), &SYS_PARAM_MAGIC, sizeof SYS_PARAM_MAGIC);
    std::uint32_t sum = 0;
    iDataCrcCounter(image.data() + SYS_PARAM_CHECKSUM_START, SYS_PARAM_CHECKSUM_LENGTH, &sum);
    std::memcpy(image.data() + 8, &sum, sizeof sum);
}

void read_back() {
    using Get16 = int (*)(unsigned short*);
    static constexpr Get16 kU16[] = {
        iGetWirelessChannelFreq,
        iGetWirelessChannelPower,
        iGetWirelessWdsEnable,
        iGetEthernetIpMode,
        iGetVideoInputSelect,
        iGetVideoH264Profile,
        iGetVideoBitRate,
        iGetVideoReturnFlag,
        iGetVideoEmbeddedAudio,
        iGetTallyMode,
        iGetFanMode,
        iGetRemoteInterface,
        iGetRemoteRs422BaudRate,
        iGetRemoteRs422DataBit,
        iGetRemoteRs422Parity,
        iGetRemoteRs422StopBit,
        iGetIntercomEnableFlag,
        iGetIntercomMicLevel,
        iGetIntercomPhoneLevel,
        iGetDisplayVideoFomat,
        iGetDisplaySysState,
        iGetDisplaySignalQuality,
        iGetDisplaySignalSnr,
        iGetDisplayLinkSpeed,
    };
    for (Get16 get : kU16) {
        unsigned short v = 0;
        (void)get(&v);
    }
    using GetText = int (*)(unsigned char**, int);
    static constexpr GetText kTexts[] = {
        iGetWirelessSSID,
        iGetWirelessPassWd,
        iGetWifiEthernetIpAddress,
        iGetEthernetNetmask,
        iGetEthernetGatewayIp,
        iGetCodecLocalIpAddress,
        iGetEthernetServerIpAddress,
    };
    for (GetText get : kTexts) {
        unsigned char text[SYS_PARAM_TEXT_LEN + 1] = {};
        unsigned char* p = text;
        (void)get(&p, SYS_PARAM_TEXT_LEN);
    }
    using GetMac = int (*)(unsigned char**, int);
    static constexpr GetMac kMacs[] = {iGetWirelessWdsMac1, iGetWirelessWdsMac2,
                                       iGetWirelessWdsMac3, iGetWirelessWdsMac4};
    for (GetMac get : kMacs) {
        unsigned char mac[SYS_PARAM_MAC_LEN + 1] = {};
        unsigned char* p = mac;
        (void)get(&p, SYS_PARAM_MAC_LEN);
    }
    unsigned char rs422[8] = {};
    (void)iGetRemoteRs422Info(rs422);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzenv::setup();
    params::param_io_set(&fuzzenv::memfs_io());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Layout: flags, main length (2 bytes, little-endian), main bytes, backup bytes.
    if (size < 3)
        return 0;
    const std::uint8_t flags = data[0];
    std::size_t main_len = static_cast<std::size_t>(data[1] | data[2] << 8);
    data += 3;
    size -= 3;
    if (main_len > size)
        main_len = size;
    std::vector<std::uint8_t> main(data, data + main_len);
    std::vector<std::uint8_t> bak(data + main_len, data + size);
    if (flags & kMainFixSum)
        make_valid(main);
    if (flags & kBakFixSum)
        make_valid(bak);

    fuzzenv::memfs_clear();
    if (flags & kMainPresent)
        fuzzenv::memfs_put("sysconfig", main.data(), main.size());
    if (flags & kBakPresent)
        fuzzenv::memfs_put(".sysconfig-bak", bak.data(), bak.size());
    if (iSysParamInit() == 0)
        read_back();
    return 0;
}
