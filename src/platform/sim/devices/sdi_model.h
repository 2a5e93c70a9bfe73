#pragma once
// The virtual unit's SDI receiver: the four video-standard registers the
// control process reads over SPI, set from outside (board socket, tests), and
// failures of the SPI device that can be injected. All calls are thread-safe.
#include <cstddef>
#include <cstdint>

namespace sim {

// Receiver registers the model holds. Any other register reads 0.
constexpr std::uint16_t kSdiRegStandard = 0x06;
constexpr std::uint16_t kSdiRegStandardB = 0x07;
constexpr std::uint16_t kSdiRegPsf = 0x19;
constexpr std::uint16_t kSdiRegRate = 0x22;

struct SdiRegs {
    std::uint16_t r06;
    std::uint16_t r07;
    std::uint16_t r19;
    std::uint16_t r22;
};

// Registers with no signal at the input (a standard the unit does not know).
constexpr SdiRegs kSdiRegsNoInput{0x3F00, 0x3F00, 0, 0};

void sdi_model_set_regs(const SdiRegs& regs);
SdiRegs sdi_model_regs();

// Sets the registers as the receiver shows the input with format code code
// (2, 3, 9 to 30; 255 for no input). 0, or -1 for any other code.
int sdi_model_set_code(int code);

// Injected failures of the SPI device: it is missing (open fails), a
// configuration request fails, or the driver rejects a transfer. A failure
// stays until it is replaced or cleared with None.
enum class SpiFailure { None, Open, Config, Transfer };

// For Config, step names the one request that fails, in the order the device
// is configured: 0 set mode, 1 get mode, 2 set bits, 3 get bits, 4 set speed,
// 5 get speed; -1 makes every configuration request fail.
void sdi_model_set_failure(SpiFailure failure, int step = -1);

// What the device saw last: the configuration written and the last frame sent.
struct SpiDeviceLog {
    unsigned opens;          // open attempts since the last reset
    std::uint8_t mode;       // last mode written
    std::uint8_t bits;       // last bits per word written
    std::uint32_t speed_hz;  // last speed written
    std::uint8_t last_tx[4]; // bytes of the last transfer accepted
    std::uint16_t reads[8];  // registers read since the last reset, in order
    std::size_t read_count;  // reads recorded (the first 8 are kept)
};
SpiDeviceLog sdi_model_log();

// Called at each open attempt with the attempt's number (1 for the first after
// a reset), before the failure check: tests change the registers or failures
// between two reads with it. nullptr removes it.
using SdiOpenHook = void (*)(unsigned attempt);
void sdi_model_set_open_hook(SdiOpenHook hook);

// Back to power-on: no input, no failure, log cleared, no hook.
void sdi_model_reset();

// The SDI source is the lab's (camera and cable), not the unit's: it keeps its
// signal across the unit's power cycles. The input set through the board
// socket is written to the sandbox file kSdiInputFile ("R06 R07 R19 R22" in
// hexadecimal) and taken up again by the next daemon at its start; the
// launcher removes the file when a new lab starts.
constexpr const char* kSdiInputFile = "sdi-input";

// Sets the registers from DIR/sdi-input when it holds an input. 0 when it
// did (or there is none), -1 when the file is unreadable or malformed (the
// receiver then shows no input).
int sdi_model_restore();

// Removes dir/sdi-input (the launcher, for a new lab).
void sdi_input_forget(const char* dir);

// Board socket verbs "sdi ..." and "spi ...".
void sdi_verb(int argc, const char* const* argv, char* out, std::size_t size);
void spi_verb(int argc, const char* const* argv, char* out, std::size_t size);

} // namespace sim

// ---- used by the virtual unit's SPI seam (sim_spi.cpp) ----------------------
namespace sim {

// Configuration requests in the order the device is configured.
enum class SpiRequest { SetMode, GetMode, SetBits, GetBits, SetSpeed, GetSpeed };

// An open attempt: runs the hook, then 0, or -1 when the device is missing.
int sdi_model_open();
// A configuration request: 0, or -1 when it is made to fail. Setters store
// their value, getters read the stored one.
int sdi_model_config(SpiRequest request, std::uint32_t* value);
// A 4-byte frame of two 16-bit little-endian words: word 0 is the register
// address, bit 15 set for a read; on a read word 1 of rx gets the register, on
// a write word 1 of tx is stored. 0, or -1 when the transfer is made to fail.
int sdi_model_frame(const std::uint8_t* tx, std::uint8_t* rx);

} // namespace sim
