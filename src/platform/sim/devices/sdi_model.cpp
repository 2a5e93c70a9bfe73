// The virtual unit's SDI receiver model and its board socket verbs.
#include "platform/sim/devices/sdi_model.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/fd_io.h"
#include "platform/sim/devices/board_sock.h"
#include "platform/sim/sandbox.h"

namespace sim {
namespace {

// How the receiver shows each input format: the 6-bit standard in registers
// 0x06 and 0x07 (bits 13..8), the segmented-frame flag (register 0x19 bit 14)
// and the 1/1.001 rate flag (register 0x22 bit 13). Written from the receiver's
// point of view, independently of the detection code that decodes them.
struct InputRecipe {
    // The format code the board socket and sdi_model_set_code take; it is only matched against and
    // never lands in a register.
    int code;
    std::uint8_t standard;
    std::uint8_t standard_b; // register 0x07; a level-B 1080p signal repeats 0x0A or 0x0C
    bool psf;
    bool fractional;
};

// Read both ways: sdi_model_set_code builds registers from the entry with a given code, and
// code_of finds the code whose registers match. Each standard byte is shifted into the register's
// high byte, so code 28 (0x0A, 0x0A) gives r06 = r07 = 0x0A00 with r19 and r22 zero.
constexpr std::array<InputRecipe, 24> kRecipes{{
    {2, 0x16, 0, false, false},     // 525i 59.94
    {3, 0x18, 0, false, false},     // 625i 50
    {9, 0x00, 0, false, false},     // 720p 60
    {10, 0x04, 0, false, false},    // 720p 50
    {11, 0x0A, 0, false, false},    // 1080i 60
    {12, 0x0C, 0, false, false},    // 1080i 50
    {13, 0x2B, 0, false, false},    // 1080p 60, level A
    {14, 0x2D, 0, false, false},    // 1080p 50, level A
    {15, 0x10, 0, false, false},    // 1080p 24
    {16, 0x0B, 0, false, false},    // 1080p 30
    {17, 0x10, 0, false, true},     // 1080p 23.98
    {18, 0x0B, 0, false, true},     // 1080p 29.97
    {19, 0x2B, 0, false, true},     // 1080p 59.94, level A
    {20, 0x00, 0, false, true},     // 720p 59.94
    {21, 0x0A, 0, false, true},     // 1080i 59.94
    {22, 0x11, 0, false, false},    // 1080PsF 24
    {23, 0x11, 0, false, true},     // 1080PsF 23.98
    {24, 0x0D, 0, false, false},    // 1080p 25
    {25, 0x0C, 0, true, false},     // 1080PsF 25
    {26, 0x0A, 0, true, true},      // 1080PsF 29.97
    {27, 0x0A, 0, true, false},     // 1080PsF 30
    {28, 0x0A, 0x0A, false, false}, // 1080p 60, level B
    {29, 0x0A, 0x0A, false, true},  // 1080p 59.94, level B
    {30, 0x0C, 0x0C, false, false}, // 1080p 50, level B
}};

// Code for no input; it has no entry in kRecipes and stands for kSdiRegsNoInput instead.
constexpr int kCodeNoInput = 255;

// The whole device state; g_lock guards every field, and sdi_model_reset restores it by assigning
// a fresh Model.
struct Model {
    SdiRegs regs = kSdiRegsNoInput;
    SpiFailure failure = SpiFailure::None;
    // Read only for SpiFailure::Config: -1 fails every configuration request, 0 to 5 fails only
    // the SpiRequest with that ordinal.
    int failing_step = -1;
    SpiDeviceLog log{};
    SdiOpenHook hook = nullptr;
};

std::mutex g_lock;
Model g_model;

// Maps a register address onto its field in the model's registers; nullptr for any other address,
// which frames then read as 0 and whose writes they discard.
std::uint16_t* reg_slot(Model& m, std::uint16_t reg) {
    switch (reg) {
    case kSdiRegStandard:
        return &m.regs.r06;
    case kSdiRegStandardB:
        return &m.regs.r07;
    case kSdiRegPsf:
        return &m.regs.r19;
    case kSdiRegRate:
        return &m.regs.r22;
    default:
        return nullptr;
    }
}

// A register value as given on the socket: "0x..." hexadecimal or decimal,
// 0 to 0xFFFF.
bool parse_reg(const char* text, std::uint16_t* out) {
    // A leading 0x or 0X switches to base 16 and is skipped, so "0x3F00" parses as 16128 and
    // "65535" as 65535, while "65536" fails the range test.
    int base = 10;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    // Rejects an empty string and a bare "0x", which strtoul would otherwise read as 0 with
    // nothing consumed.
    if (*text == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, base);
    // Trailing characters, an out-of-range value and a leading sign all fail; the sign test
    // rejects forms such as "+5" that strtoul itself accepts.
    if (errno != 0 || *end != '\0' || v > 0xFFFFu || text[0] == '-' || text[0] == '+')
        return false;
    *out = static_cast<std::uint16_t>(v);
    return true;
}

// The format code whose registers these are; 255 for no input, -1 for
// registers no recipe gives.
int code_of(const SdiRegs& regs) {
    // The no-input pattern is checked first, so those registers report 255 before any recipe is
    // tried.
    if (regs.r06 == kSdiRegsNoInput.r06 && regs.r07 == kSdiRegsNoInput.r07 &&
        regs.r19 == kSdiRegsNoInput.r19 && regs.r22 == kSdiRegsNoInput.r22)
        return kCodeNoInput;
    // All four registers must match exactly, flag bits included; the first matching recipe wins,
    // and any extra bit (say r19 = 0x4001) leaves no match.
    for (const InputRecipe& r : kRecipes) {
        if (regs.r06 == (r.standard << 8) && regs.r07 == (r.standard_b << 8) &&
            regs.r19 == (r.psf ? 0x4000 : 0) && regs.r22 == (r.fractional ? 0x2000 : 0))
            return r.code;
    }
    return -1;
}

// Keeps the lab's input for the next power-on: a temporary file renamed over
// the old one, so a power cut leaves one or the other.
void input_save(const SdiRegs& regs) {
    // Saving fails silently: a sandbox path that does not fit returns before anything is written,
    // and any error below leaves the previous file in place.
    char path[256];
    char tmp[260];
    if (sandbox_file(kSdiInputFile, path, sizeof path) == nullptr)
        return;
    std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
    char text[64];
    // Writes the same 0x-prefixed form that parse_reg reads back in sdi_model_restore, four words
    // on one line.
    const int len = std::snprintf(text, sizeof text, "0x%04x 0x%04x 0x%04x 0x%04x\n", regs.r06,
                                  regs.r07, regs.r19, regs.r22);
    platform::Fd fd(::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    // The steps short-circuit in order: open, write everything, close (fd.reset must report
    // success) and only then rename; if any step fails the temporary is removed and the old file
    // stays.
    if (!fd.valid() || !platform::write_all(fd.get(), text, static_cast<std::size_t>(len)) ||
        fd.reset() != 0 || ::rename(tmp, path) != 0)
        ::unlink(tmp);
}

bool parse_code(const char* text, int* out) {
    // Requires a leading digit, which rules out empty text, spaces and signs before strtol sees
    // them.
    if (text[0] < '0' || text[0] > '9')
        return false;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // The bound of 1000 keeps the int conversion exact and turns strtol's overflow value into a
    // rejection; "30x" fails on the trailing character.
    if (*end != '\0' || v > 1000)
        return false;
    *out = static_cast<int>(v);
    return true;
}

} // namespace

void sdi_model_set_regs(const SdiRegs& regs) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_model.regs = regs;
}

SdiRegs sdi_model_regs() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_model.regs;
}

int sdi_model_set_code(int code) {
    // Goes through sdi_model_set_regs, which takes g_lock itself, so this function holds no lock
    // of its own.
    if (code == kCodeNoInput) {
        sdi_model_set_regs(kSdiRegsNoInput);
        return 0;
    }
    for (const InputRecipe& r : kRecipes) {
        if (r.code == code) {
            // Code 13, for example, gives r06 = 0x2B00 and zero in the other three registers.
            sdi_model_set_regs(SdiRegs{static_cast<std::uint16_t>(r.standard << 8),
                                       static_cast<std::uint16_t>(r.standard_b << 8),
                                       static_cast<std::uint16_t>(r.psf ? 0x4000 : 0),
                                       static_cast<std::uint16_t>(r.fractional ? 0x2000 : 0)});
            return 0;
        }
    }
    // An unknown code leaves the registers as they were.
    return -1;
}

void sdi_model_set_failure(SpiFailure failure, int step) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_model.failure = failure;
    g_model.failing_step = step;
}

SpiDeviceLog sdi_model_log() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_model.log;
}

void sdi_model_set_open_hook(SdiOpenHook hook) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_model.hook = hook;
}

void sdi_model_reset() {
    std::lock_guard<std::mutex> hold(g_lock);
    // A fresh Model means no-input registers, no failure, failing step -1, a zeroed log and no
    // hook.
    g_model = Model{};
}

int sdi_model_open() {
    SdiOpenHook hook = nullptr;
    unsigned attempt = 0;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // The attempt is counted before the hook and the failure check, so failed opens are
        // counted too.
        attempt = ++g_model.log.opens;
        hook = g_model.hook;
    }
    if (hook != nullptr)
        hook(attempt); // outside the lock: the hook uses the setters
    std::lock_guard<std::mutex> hold(g_lock);
    // Checked after the hook, so a hook can set or clear the open failure for this very attempt.
    if (g_model.failure == SpiFailure::Open) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int sdi_model_config(SpiRequest request, std::uint32_t* value) {
    std::lock_guard<std::mutex> hold(g_lock);
    // The request's ordinal is the step number sdi_model_set_failure takes, 0 for SetMode up to 5
    // for GetSpeed.
    const int step = static_cast<int>(request);
    // A failing request returns before the switch, so a failed setter stores nothing and a failed
    // getter leaves *value untouched.
    if (g_model.failure == SpiFailure::Config &&
        (g_model.failing_step < 0 || g_model.failing_step == step)) {
        errno = EINVAL;
        return -1;
    }
    SpiDeviceLog& log = g_model.log;
    switch (request) {
    case SpiRequest::SetMode:
        // Mode and bits are kept as one byte each, so a written 0x1FF reads back as 0xFF; the
        // speed keeps all 32 bits.
        log.mode = static_cast<std::uint8_t>(*value);
        break;
    case SpiRequest::GetMode:
        *value = log.mode;
        break;
    case SpiRequest::SetBits:
        log.bits = static_cast<std::uint8_t>(*value);
        break;
    case SpiRequest::GetBits:
        *value = log.bits;
        break;
    case SpiRequest::SetSpeed:
        log.speed_hz = *value;
        break;
    case SpiRequest::GetSpeed:
        *value = log.speed_hz;
        break;
    }
    return 0;
}

int sdi_model_frame(const std::uint8_t* tx, std::uint8_t* rx) {
    std::lock_guard<std::mutex> hold(g_lock);
    // A failed transfer touches neither the log nor rx.
    if (g_model.failure == SpiFailure::Transfer) {
        errno = EIO;
        return -1;
    }
    SpiDeviceLog& log = g_model.log;
    std::memcpy(log.last_tx, tx, sizeof log.last_tx);
    // Word 0 is little-endian: tx = {0x06, 0x80, ...} gives 0x8006, a read of register 0x06.
    const auto word0 = static_cast<std::uint16_t>(tx[0] | tx[1] << 8);
    const auto reg = static_cast<std::uint16_t>(word0 & 0x7FFF);
    std::uint16_t* slot = reg_slot(g_model, reg);
    rx[0] = 0;
    rx[1] = 0;
    if ((word0 & 0x8000) != 0) {
        const std::uint16_t value = slot != nullptr ? *slot : 0;
        rx[2] = static_cast<std::uint8_t>(value & 0xFF);
        rx[3] = static_cast<std::uint8_t>(value >> 8);
        // Only the first eight register addresses are kept, but read_count keeps counting, so a
        // value above 8 shows reads that were not recorded; writes are never listed.
        if (log.read_count < sizeof log.reads / sizeof log.reads[0])
            log.reads[log.read_count] = reg;
        ++log.read_count;
    } else {
        // A write to an unknown register is acknowledged but dropped; tx = {0x22, 0x00, 0x00,
        // 0x20} stores 0x2000 in r22.
        if (slot != nullptr)
            *slot = static_cast<std::uint16_t>(tx[2] | tx[3] << 8);
        rx[2] = 0;
        rx[3] = 0;
    }
    return 0;
}

int sdi_model_restore() {
    char path[256];
    if (sandbox_file(kSdiInputFile, path, sizeof path) == nullptr)
        return -1;
    // O_NONBLOCK keeps the open from waiting on a FIFO put in the file's place, which the S_ISREG
    // test then rejects.
    platform::Fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return errno == ENOENT ? 0 : -1;
    struct stat st {};
    char text[64] = {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0)
        return -1;
    text[n] = '\0';
    char words[4][16] = {};
    std::uint16_t v[4] = {};
    char rest = '\0';
    // The fifth conversion only succeeds when something other than whitespace follows the fourth
    // word, so a count of exactly 4 means four words and nothing more.
    if (std::sscanf(text, "%15s %15s %15s %15s %c", words[0], words[1], words[2], words[3],
                    &rest) != 4)
        return -1;
    for (int i = 0; i < 4; ++i) {
        if (!parse_reg(words[i], &v[i]))
            return -1;
    }
    // The registers change only after all four words parse, so a malformed file changes nothing.
    sdi_model_set_regs(SdiRegs{v[0], v[1], v[2], v[3]});
    return 0;
}

void sdi_input_forget(const char* dir) {
    char path[512];
    // A path that would be truncated is never unlinked; an unlink error is ignored.
    if (std::snprintf(path, sizeof path, "%s/%s", dir, kSdiInputFile) <
        static_cast<int>(sizeof path))
        ::unlink(path);
}

void sdi_verb(int argc, const char* const* argv, char* out, std::size_t size) {
    // With no arguments it reports the current input as JSON: the matching code, or null when the
    // registers fit no recipe, plus the four raw register values in decimal.
    if (argc == 1) {
        const SdiRegs r = sdi_model_regs();
        const int code = code_of(r);
        char code_text[16] = "null";
        if (code >= 0)
            std::snprintf(code_text, sizeof code_text, "%d", code);
        std::snprintf(out, size, "{\"ok\":true,\"code\":%s,\"regs\":[%u,%u,%u,%u]}", code_text,
                      r.r06, r.r07, r.r19, r.r22);
        return;
    }
    // Each change below stores the registers first and then saves what the model now holds, so the
    // next daemon starts with the same input; a failed save still answers ok.
    if (argc == 2 && std::strcmp(argv[1], "none") == 0) {
        sdi_model_set_code(kCodeNoInput);
        input_save(sdi_model_regs());
        board_ok(out, size);
        return;
    }
    if (argc >= 2 && std::strcmp(argv[1], "regs") == 0) {
        std::uint16_t v[4] = {};
        // A regs command with the wrong number of values gets its own usage text rather than the
        // general one.
        if (argc != 6) {
            board_error(out, size, "usage: sdi regs R06 R07 R19 R22");
            return;
        }
        for (int i = 0; i < 4; ++i) {
            if (!parse_reg(argv[2 + i], &v[i])) {
                board_error(out, size,
                            "register value must be 0 to 0xFFFF, hex with 0x or decimal");
                return;
            }
        }
        sdi_model_set_regs(SdiRegs{v[0], v[1], v[2], v[3]});
        input_save(sdi_model_regs());
        board_ok(out, size);
        return;
    }
    int code = 0;
    // Words are tried as "none" and "regs" before a number; "255" therefore works like "none", and
    // a number outside the table reaches the unknown-code error.
    if (argc == 2 && parse_code(argv[1], &code)) {
        if (sdi_model_set_code(code) != 0) {
            board_error(out, size, "unknown format code (2, 3, 9 to 30)");
            return;
        }
        input_save(sdi_model_regs());
        board_ok(out, size);
        return;
    }
    board_error(out, size, "usage: sdi | sdi CODE | sdi none | sdi regs R06 R07 R19 R22");
}

void spi_verb(int argc, const char* const* argv, char* out, std::size_t size) {
    struct Choice {
        const char* word;
        SpiFailure failure;
    };
    static constexpr Choice kChoices[] = {{"open", SpiFailure::Open},
                                          {"config", SpiFailure::Config},
                                          {"transfer", SpiFailure::Transfer},
                                          {"off", SpiFailure::None}};
    if (argc == 3 && std::strcmp(argv[1], "fail") == 0) {
        for (const Choice& c : kChoices) {
            if (std::strcmp(argv[2], c.word) == 0) {
                // No step is passed, so a config failure set from the socket makes every
                // configuration request fail; off clears any failure.
                sdi_model_set_failure(c.failure);
                board_ok(out, size);
                return;
            }
        }
    }
    board_error(out, size, "usage: spi fail open|config|transfer|off");
}

} // namespace sim
