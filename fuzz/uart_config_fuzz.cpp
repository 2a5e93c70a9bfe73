// The serial configuration record (peer command 9's payload): decoded, and
// applied to the camera port, a pseudo-terminal, then a few bytes written
// under it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hw/uart_driver.h"
#include "support/fuzz_env.h"

namespace {
int g_camera = -1;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzenv::setup();
    g_camera = fuzzenv::open_camera_line();
    (void)UartDriver_open(UART_CAMERA_PORT);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(UartLineRecord))
        return 0;
    UartLineRecord cfg;
    std::memcpy(&cfg, data, sizeof cfg);
    const UartLineSettings line = UartConfig_decode(cfg);
    if (line.dataBits != 7 && line.dataBits != 8)
        __builtin_trap();
    if (line.stopBits != 1 && line.stopBits != 2)
        __builtin_trap();
    if (line.parity != 'N' && line.parity != 'O' && line.parity != 'E')
        __builtin_trap();
    (void)UartDriver_setOpt(&cfg);
    const std::size_t rest = size - sizeof cfg;
    (void)UartDriver_write(data + sizeof cfg, static_cast<unsigned short>(rest > 256 ? 256 : rest));
    if (g_camera >= 0)
        fuzzenv::drain(g_camera);
    return 0;
}
