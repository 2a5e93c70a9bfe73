#pragma once
// The SPI seam: the board's SDI receiver sits on an SPI bus reached through a
// spidev character device. On the board these are the spidev ioctls; in the
// virtual unit the calls reach the SDI receiver model.
#include <cstdint>

namespace platform {

// The device the SDI receiver hangs on.
constexpr const char* kSpiDevice = "/dev/spidev1.0";

// Opens the device read-write. Returns a descriptor (to be closed with close(),
// e.g. through platform::Fd) or -1 with errno set.
int spi_open(const char* path);

// Configuration requests, each one ioctl. The setters write the value, the
// getters read the device's value back. 0, or -1 with errno set.
int spi_set_mode(int fd, std::uint8_t mode);
int spi_get_mode(int fd, std::uint8_t* mode);
int spi_set_bits(int fd, std::uint8_t bits);
int spi_get_bits(int fd, std::uint8_t* bits);
int spi_set_speed(int fd, std::uint32_t hz);
int spi_get_speed(int fd, std::uint32_t* hz);

// One full-duplex transfer: len bytes of tx are clocked out while len bytes are
// clocked into rx.
struct SpiTransfer {
    const std::uint8_t* tx;
    std::uint8_t* rx;
    std::uint32_t len;
    std::uint32_t speed_hz;
    std::uint16_t delay_usecs;
    std::uint8_t bits_per_word;
};

// Submits t as a message of one transfer. Returns what the driver returns: the
// number of bytes moved (at least 1) on success, below 1 when it rejected the
// message (errno set).
int spi_transfer(int fd, const SpiTransfer& t);

} // namespace platform
