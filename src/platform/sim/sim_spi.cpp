// Virtual unit's SPI seam: the one SPI device of the board, wired to the SDI
// receiver model. Descriptors are real (an eventfd standing for the device) so
// that callers open and close them exactly as on the board.
#include "platform/spi.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/eventfd.h>

#include "platform/sim/devices/sdi_model.h"

namespace platform {
namespace {

bool is_open(int fd) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) == -1) {
        errno = EBADF;
        return false;
    }
    return true;
}

int config(int fd, sim::SpiRequest request, std::uint32_t* value) {
    if (!is_open(fd))
        return -1;
    return sim::sdi_model_config(request, value);
}

} // namespace

int spi_open(const char* path) {
    if (path == nullptr || std::strcmp(path, kSpiDevice) != 0) {
        errno = ENOENT;
        return -1;
    }
    if (sim::sdi_model_open() != 0)
        return -1;
    return ::eventfd(0, EFD_CLOEXEC);
}

int spi_set_mode(int fd, std::uint8_t mode) {
    std::uint32_t v = mode;
    return config(fd, sim::SpiRequest::SetMode, &v);
}

int spi_get_mode(int fd, std::uint8_t* mode) {
    std::uint32_t v = 0;
    if (config(fd, sim::SpiRequest::GetMode, &v) != 0)
        return -1;
    *mode = static_cast<std::uint8_t>(v);
    return 0;
}

int spi_set_bits(int fd, std::uint8_t bits) {
    std::uint32_t v = bits;
    return config(fd, sim::SpiRequest::SetBits, &v);
}

int spi_get_bits(int fd, std::uint8_t* bits) {
    std::uint32_t v = 0;
    if (config(fd, sim::SpiRequest::GetBits, &v) != 0)
        return -1;
    *bits = static_cast<std::uint8_t>(v);
    return 0;
}

int spi_set_speed(int fd, std::uint32_t hz) {
    return config(fd, sim::SpiRequest::SetSpeed, &hz);
}

int spi_get_speed(int fd, std::uint32_t* hz) {
    return config(fd, sim::SpiRequest::GetSpeed, hz);
}

int spi_transfer(int fd, const SpiTransfer& t) {
    if (!is_open(fd))
        return -1;
    // The receiver speaks 16-bit words, two per frame; anything else is refused
    // as the driver would refuse a malformed message.
    std::uint32_t bits = t.bits_per_word;
    if (bits == 0 && sim::sdi_model_config(sim::SpiRequest::GetBits, &bits) != 0)
        return -1;
    if (t.tx == nullptr || t.rx == nullptr || t.len != 4 || bits != 16) {
        errno = EINVAL;
        return -1;
    }
    if (sim::sdi_model_frame(t.tx, t.rx) != 0)
        return -1;
    return static_cast<int>(t.len);
}

} // namespace platform
