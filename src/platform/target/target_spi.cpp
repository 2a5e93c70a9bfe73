// Board backend of the SPI seam: the spidev ioctls.
#include "platform/spi.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

namespace platform {
namespace {

// The kernel's transfer record, as the driver reads it.
static_assert(sizeof(spi_ioc_transfer) == 32, "spidev transfer record");

// Folds the ioctl's result to 0 or -1, leaving errno as the ioctl set it; every getter and setter
// below goes through it, so a getter writes straight into the caller's pointer.
int request(int fd, unsigned long req, void* arg) {
    return ::ioctl(fd, req, arg) == -1 ? -1 : 0;
}

} // namespace

// The path is passed on unchecked, so a missing device shows as -1 with errno from open.
int spi_open(const char* path) {
    return ::open(path, O_RDWR | O_CLOEXEC);
}

int spi_set_mode(int fd, std::uint8_t mode) {
    return request(fd, SPI_IOC_WR_MODE, &mode);
}

int spi_get_mode(int fd, std::uint8_t* mode) {
    return request(fd, SPI_IOC_RD_MODE, mode);
}

int spi_set_bits(int fd, std::uint8_t bits) {
    return request(fd, SPI_IOC_WR_BITS_PER_WORD, &bits);
}

int spi_get_bits(int fd, std::uint8_t* bits) {
    return request(fd, SPI_IOC_RD_BITS_PER_WORD, bits);
}

int spi_set_speed(int fd, std::uint32_t hz) {
    return request(fd, SPI_IOC_WR_MAX_SPEED_HZ, &hz);
}

int spi_get_speed(int fd, std::uint32_t* hz) {
    return request(fd, SPI_IOC_RD_MAX_SPEED_HZ, hz);
}

// Unlike the configuration calls, this returns the ioctl's own result: bytes moved on success, -1
// with errno when the driver refuses the message.
int spi_transfer(int fd, const SpiTransfer& t) {
    // Every field not given here stays 0.
    spi_ioc_transfer tr{};
    // The kernel record holds buffer addresses as integers, so the pointers are cast to their
    // numeric values.
    tr.tx_buf = reinterpret_cast<unsigned long>(t.tx);
    tr.rx_buf = reinterpret_cast<unsigned long>(t.rx);
    tr.len = t.len;
    tr.speed_hz = t.speed_hz;
    tr.delay_usecs = t.delay_usecs;
    tr.bits_per_word = t.bits_per_word;
    return ::ioctl(fd, SPI_IOC_MESSAGE(1), &tr);
}

} // namespace platform
