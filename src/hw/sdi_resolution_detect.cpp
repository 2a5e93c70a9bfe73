#include "hw/sdi_resolution_detect.h"

#include <cerrno>
#include <cstring>

#include "platform/console.h"
#include "platform/fd.h"
#include "platform/spi.h"

namespace {

// ---- checks on the format table --------------------------------------------

// Every register combination of a listed standard matches exactly one format.
constexpr bool table_is_a_partition() {
    for (const SdiFormat& f : kSdiFormats) {
        for (int combo = 0; combo < 8; ++combo) {
            const bool levelB = (combo & 1) != 0;
            const bool psf = (combo & 2) != 0;
            const bool fractional = (combo & 4) != 0;
            int matches = 0;
            for (const SdiFormat& g : kSdiFormats) {
                if (g.standard == f.standard && SdiCondHolds(g.levelB, levelB) &&
                    SdiCondHolds(g.psf, psf) && SdiCondHolds(g.fractional, fractional))
                    ++matches;
            }
            if (matches != 1)
                return false;
        }
    }
    return true;
}

constexpr bool codes_are_unique_and_valid() {
    for (std::size_t i = 0; i < kSdiFormats.size(); ++i) {
        const int c = kSdiFormats[i].code;
        if (!(c == 2 || c == 3 || (c >= 9 && c <= 30)) || kSdiFormats[i].standard > 0x3F)
            return false;
        for (std::size_t j = i + 1; j < kSdiFormats.size(); ++j) {
            if (kSdiFormats[j].code == c)
                return false;
        }
    }
    return true;
}

constexpr bool interlaced_flags_match_mask() {
    for (const SdiFormat& f : kSdiFormats) {
        if (f.interlaced != bSdiFormatIsInterlaced(f.code))
            return false;
    }
    return true;
}

static_assert(table_is_a_partition(), "each register combination names one format");
static_assert(codes_are_unique_and_valid(), "format codes are 2, 3 and 9 to 30, once each");
static_assert(interlaced_flags_match_mask(), "interlaced formats are those of the mask");

// ---- the SPI frame -------------------------------------------------------------

// SPI settings; the device's read-back values are used for the transfers.
constexpr std::uint8_t kSpiMode = 0;
constexpr std::uint8_t kSpiBits = 16;
constexpr std::uint32_t kSpiSpeedHz = 500000;
constexpr std::uint16_t kSpiDelayUs = 0;

struct SpiSettings {
    std::uint8_t mode;
    std::uint8_t bits;
    std::uint32_t speed;
};

// Transmit template: word 0 (the register address) is always overwritten, word 1
// only on a write, so a read sends the filler 0x0821. Bytes 4 to 7 are never sent.
constexpr std::array<std::uint8_t, 8> kTxTemplate{0x08, 0x00, 0x21, 0x08, 0x00, 0x00, 0x00, 0x00};
constexpr std::uint32_t kFrameLen = 4;
constexpr std::uint16_t kReadFlag = 0x8000;
static_assert(kFrameLen <= kTxTemplate.size(), "frame fits the buffers");

constexpr std::uint16_t kRegStandard = 0x06;
constexpr std::uint16_t kRegStandardB = 0x07;
constexpr std::uint16_t kRegPsf = 0x19;
constexpr std::uint16_t kRegRate = 0x22;

// What the driver's error was, as perror shows it.
void report_errno(const char* text, int err) {
    platform::console_eprintf("%s: %s\n", text, std::strerror(err));
}

// One frame: reads register reg into *value, or with write set writes value to
// it. 0, or -1 when the driver rejects the transfer (reported here).
int transfer(int fd, const SpiSettings& spi, bool write, std::uint16_t reg, std::uint16_t value,
             std::uint32_t* out) {
    std::array<std::uint8_t, 8> tx = kTxTemplate;
    std::array<std::uint8_t, 8> rx{};
    const auto word0 = static_cast<std::uint16_t>(write ? reg : (kReadFlag | reg));
    tx[0] = static_cast<std::uint8_t>(word0 & 0xFF);
    tx[1] = static_cast<std::uint8_t>(word0 >> 8);
    if (write) {
        tx[2] = static_cast<std::uint8_t>(value & 0xFF);
        tx[3] = static_cast<std::uint8_t>(value >> 8);
    }
    const platform::SpiTransfer t{tx.data(), rx.data(),   kFrameLen,
                                  spi.speed, kSpiDelayUs, spi.bits};
    const int ret = platform::spi_transfer(fd, t);
    if (ret < 1) {
        // One glitch on the bus must not take the unit down: report it and let
        // the caller skip its pass.
        const int err = errno;
        platform::console_printf("Sent failed, ret = %d\n", ret);
        report_errno("can't send spi message", err);
        return -1;
    }
    if (write)
        platform::console_printf("\n WR REG[0x%x] = 0x%x\n", reg, value);
    else
        *out = static_cast<std::uint32_t>(rx[2]) | static_cast<std::uint32_t>(rx[3]) << 8;
    return 0;
}

int read_reg(int fd, const SpiSettings& spi, std::uint16_t reg, std::uint16_t* value) {
    std::uint32_t v = 0;
    if (transfer(fd, spi, false, reg, 0, &v) != 0)
        return -1;
    *value = static_cast<std::uint16_t>(v);
    return 0;
}

// Mode, bits per word and speed, each written and read back, in this order.
// 0, or -1 after printing which request failed.
int configure(int fd, SpiSettings* spi) {
    *spi = SpiSettings{kSpiMode, kSpiBits, kSpiSpeedHz};
    const char* failure = nullptr;
    if (platform::spi_set_mode(fd, spi->mode) != 0)
        failure = "can't set spi mode";
    else if (platform::spi_get_mode(fd, &spi->mode) != 0)
        failure = "can't get spi mode";
    else if (platform::spi_set_bits(fd, spi->bits) != 0)
        failure = "can't set bits per word";
    else if (platform::spi_get_bits(fd, &spi->bits) != 0)
        failure = "can't get bits per word";
    else if (platform::spi_set_speed(fd, spi->speed) != 0)
        failure = "can't set max speed hz";
    else if (platform::spi_get_speed(fd, &spi->speed) != 0)
        failure = "can't get max speed hz";
    if (failure != nullptr) {
        platform::console_printf("%s", failure);
        return -1;
    }
    return 0;
}

} // namespace

const SdiFormat* pSdiFormatFind(int code) {
    for (const SdiFormat& f : kSdiFormats) {
        if (f.code == code)
            return &f;
    }
    return nullptr;
}

int SdiInputResolutionDetect(int* code) {
    if (code == nullptr)
        return -1;
    platform::Fd fd(platform::spi_open(platform::kSpiDevice));
    if (!fd.valid()) {
        platform::console_printf("Open device %s failed!\n", platform::kSpiDevice);
        return -1;
    }
    SpiSettings spi{};
    if (configure(fd.get(), &spi) != 0)
        return -1;

    std::uint16_t r06 = 0;
    if (read_reg(fd.get(), spi, kRegStandard, &r06) != 0)
        return -1;
    // Further registers only where the standard alone does not decide.
    const SdiNeeds needs = SdiNeedsFor(SdiStandardOf(r06));
    std::uint16_t r19 = 0;
    std::uint16_t r07 = 0;
    std::uint16_t r22 = 0;
    if (needs.psf && read_reg(fd.get(), spi, kRegPsf, &r19) != 0)
        return -1;
    if (needs.levelB && read_reg(fd.get(), spi, kRegStandardB, &r07) != 0)
        return -1;
    if (needs.fractional && read_reg(fd.get(), spi, kRegRate, &r22) != 0)
        return -1;
    *code = SdiFormatDecode(r06, r07, r19, r22);
    return 0;
}
