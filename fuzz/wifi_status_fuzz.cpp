// The Wi-Fi module's status answers: one or two 524-byte answers as they come
// on the module link, each stored and reported as the status thread does
// (display values, AUTO bit rate, channel push and check).
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>

#include "link/frame_reader.h"
#include "link/wifi_status.h"
#include "params/ctrl_sys_param.h"
#include "platform/fd.h"
#include "support/fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzenv::setup();
    fuzzenv::factory_settings();
    vWifiStatusSetPeriodMs(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Two answers in a row reach the channel check; the first byte picks the
    // bit-rate setting (AUTO or not), the rest is the stream.
    if (size < 1)
        return 0;
    (void)iSetVideoBitRate(data[0] & 1 ? 5 : data[0] % 5);
    ++data;
    --size;
    if (size > 2 * NET_MSG_FRAME_SIZE)
        size = 2 * NET_MSG_FRAME_SIZE;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return 0;
    platform::Fd unit(sv[0]);
    platform::Fd module(sv[1]);
    if (size > 0 && ::write(module.get(), data, size) != static_cast<ssize_t>(size))
        return 0;
    ::shutdown(module.get(), SHUT_WR);

    vWifiStatusResetState();
    NetFrameReader reader;
    vNetFrameReaderReset(&reader);
    for (int i = 0; i < 2; ++i) {
        if (iWifiStatusReceive(&reader, unit.get(), 0) != NET_FRAME_READY)
            break;
        WifiAllInfo info;
        vWifiAllInfoGet(&info);
        vWifiStatusReport(info);
    }
    vWifiStatusLinkDown();
    return 0;
}
