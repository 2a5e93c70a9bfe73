/*
 * Tests SDI input resolution detection against a simulated receiver reached over SPI: each test
 * sets the receiver's registers, its failure mode or the lab's kept input, through the sim model
 * or the board's text verbs, then calls SdiInputResolutionDetect and checks the returned code, the
 * bus setup and register reads, and the printed messages. reference_code restates the decision
 * rules so the exhaustive test can compare every register combination against them. The fixture
 * resets the model before and after each test and holds a temporary sandbox where the model keeps
 * the lab's input across the reset/restore power cycles. Descriptor counts taken from
 * /proc/self/fd show whether a failed detection left the device open.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hw/sdi_resolution_detect.h"
#include "platform/sim/devices/board_sock.h"
#include "platform/sim/devices/sdi_model.h"
#include "support/sandbox.h"

namespace {

// The receiver's decision procedure as the chip's documentation states it,
// test by test: a default per standard, then the level-B, rate and
// segmented-frame tests in that order, each overriding the one before.
int reference_code(std::uint16_t r06, std::uint16_t r07, std::uint16_t r19, std::uint16_t r22) {
    // Bits 13..8 of register 0x06 hold the standard, 0 to 63; r06 0x0A00 gives 10, and 0xC4FF
    // gives 4 because its other bits are masked away.
    const int s = (r06 & 0x3F00) >> 8;
    const int b = (r07 & 0x3F00) >> 8;
    const bool psf = (r19 & 0x4000) != 0;
    const bool frac = (r22 & 0x2000) != 0;
    switch (s) {
    case 0:
        return frac ? 20 : 9;
    case 4:
        return 10;
    // Each test overwrites the code before it, so the last one that applies wins: r07 0x0A00, r19
    // 0x4000 and r22 0x2000 go 28, then 29 for the rate, then 26 for PsF.
    case 10: {
        int code = b == 0x0A ? 28 : 11;
        if (frac)
            code = b == 0x0A ? 29 : 21;
        if (psf)
            code = frac ? 26 : 27;
        return code;
    }
    case 11:
        return frac ? 18 : 16;
    case 12:
        // Here level B returns 30 before PsF is looked at, so level B beats PsF for standard 12,
        // the reverse of standard 10.
        if (b == 0x0C)
            return 30;
        return psf ? 25 : 12;
    case 13:
        return 24;
    case 16:
        return frac ? 17 : 15;
    case 17:
        return frac ? 23 : 22;
    case 22:
        return 2;
    case 24:
        return 3;
    case 43:
        return frac ? 19 : 13;
    case 45:
        return 14;
    // Standards with no case, such as 46 or 63, give 255.
    default:
        return 255;
    }
}

// The count includes ".", ".." and the descriptor opendir holds, so only the difference between
// two calls means anything; -1 when the directory cannot be opened.
int open_descriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    while (::readdir(d) != nullptr)
        ++n;
    ::closedir(d);
    return n;
}

// The answer's length is the byte count the handler returns, not a terminator in the buffer.
std::string ask(const std::string& line) {
    char out[sim::kBoardAnswerMax];
    std::size_t n = sim::board_handle_line(line.c_str(), out, sizeof out);
    return std::string(out, n);
}

constexpr const char* kOk = "{\"ok\":true}";

class SdiDetect : public ::testing::Test {
protected:
    void SetUp() override { sim::sdi_model_reset(); }
    void TearDown() override { sim::sdi_model_reset(); }

    txtest::TempSandbox box_; // where the lab's input is kept across power cycles

    // Detection result, or -1 when it failed (the out value must then be untouched).
    int detect() {
        // -7 lies outside every code these tests expect, so a failed call that still wrote the out
        // value is caught.
        int code = -7;
        if (SdiInputResolutionDetect(&code) != 0) {
            EXPECT_EQ(code, -7) << "a failed read leaves the code alone";
            return -1;
        }
        return code;
    }
};

} // namespace

TEST_F(SdiDetect, EveryStandardAndFlagCombinationMatchesTheReceiverRules) {
    // All 64 standards with every combination of the level-B, PsF and rate
    // flags, with and without noise in the bits that carry no meaning.
    for (int s = 0; s < 64; ++s) {
        for (int combo = 0; combo < 8; ++combo) {
            for (bool noise : {false, true}) {
                // r07 carries the same standard as r06 (level B) only when bit 0 of combo is set;
                // otherwise it is s^1, or 0 for 10 and 12, so it never matches. For example, s=10
                // and combo=5 give b=10 with the rate bit, and the expected code is 29.
                const std::uint16_t b = (combo & 1) ? s : (s == 0x0A || s == 0x0C ? 0 : s ^ 1);
                // The noise masks leave the meaningful bits alone: 0xC0A5 and 0x805A have nothing
                // in bits 13..8, 0xBFFF clears only bit 14 and 0xDFFF clears only bit 13, so the
                // flags keep their combo values.
                const auto r06 = static_cast<std::uint16_t>(s << 8 | (noise ? 0xC0A5 : 0));
                const auto r07 = static_cast<std::uint16_t>(b << 8 | (noise ? 0x805A : 0));
                const auto r19 =
                    static_cast<std::uint16_t>(((combo & 2) ? 0x4000 : 0) | (noise ? 0xBFFF : 0));
                const auto r22 =
                    static_cast<std::uint16_t>(((combo & 4) ? 0x2000 : 0) | (noise ? 0xDFFF : 0));
                sim::sdi_model_set_regs({r06, r07, r19, r22});
                EXPECT_EQ(detect(), reference_code(r06, r07, r19, r22))
                    << std::hex << "r06=" << r06 << " r07=" << r07 << " r19=" << r19
                    << " r22=" << r22;
            }
        }
    }
}

TEST_F(SdiDetect, EdgeCasesOfTheFormatTable) {
    struct Case {
        const char* what;
        sim::SdiRegs regs;
        int code;
    } cases[] = {
        {"PsF with 1/1.001 rate beats level B", {0x0A00, 0x0A00, 0x4000, 0x2000}, 26},
        {"PsF with 1/1.001 rate, any 0x07", {0x0A00, 0x1F00, 0x4000, 0x2000}, 26},
        {"PsF at the integer rate beats level B", {0x0A00, 0x0A00, 0x4000, 0x0000}, 27},
        {"level B 1080p60", {0x0A00, 0x0A00, 0x0000, 0x0000}, 28},
        {"level B 1080p59.94", {0x0A00, 0x0A00, 0x0000, 0x2000}, 29},
        {"level B 1080p50 even with the PsF bit", {0x0C00, 0x0C00, 0x4000, 0x0000}, 30},
        {"1080PsF25", {0x0C00, 0x0000, 0x4000, 0x0000}, 25},
        {"1080i50 ignores the rate bit", {0x0C00, 0x0000, 0x0000, 0x2000}, 12},
        {"standard 63", {0x3F00, 0, 0, 0}, 255},
        {"standard 46", {0x2E00, 0, 0, 0}, 255},
        {"bits 15, 14 and 7..0 of 0x06 are not the standard", {0xC4FF, 0, 0, 0}, 10},
        {"SD 625i", {0x1800, 0, 0, 0}, 3},
    };
    for (const Case& c : cases) {
        sim::sdi_model_set_regs(c.regs);
        EXPECT_EQ(detect(), c.code) << c.what;
    }
}

TEST_F(SdiDetect, ConfiguresTheBusAndReadsOnlyTheRegistersNeeded) {
    struct Case {
        sim::SdiRegs regs;
        std::vector<std::uint16_t> reads;
    } cases[] = {
        {{0x0400, 0, 0, 0}, {0x06}},                        // 720p50: the standard decides
        {{0x0000, 0, 0, 0x2000}, {0x06, 0x22}},             // 720p: the rate bit
        {{0x0C00, 0, 0, 0}, {0x06, 0x19, 0x07}},            // 1080 at 50: PsF, level B
        {{0x0A00, 0x0A00, 0, 0}, {0x06, 0x19, 0x07, 0x22}}, // 1080 at 60: everything
        {{0x3F00, 0, 0, 0}, {0x06}},                        // unknown standard
    };
    for (const auto& c : cases) {
        // The model is reset in each case so that the open count and the read log hold this
        // detection only.
        sim::sdi_model_reset();
        sim::sdi_model_set_regs(c.regs);
        ASSERT_GE(detect(), 0);
        const sim::SpiDeviceLog log = sim::sdi_model_log();
        EXPECT_EQ(log.opens, 1u);
        EXPECT_EQ(log.mode, 0);
        EXPECT_EQ(log.bits, 16);
        EXPECT_EQ(log.speed_hz, 500000u);
        // Register 0x06 is always read first, then only what that standard's rule needs: 0x22 for
        // standard 0, 0x19 then 0x07 for 12, all four for 10, and nothing more for an unknown
        // standard.
        ASSERT_EQ(log.read_count, c.reads.size());
        for (std::size_t i = 0; i < c.reads.size(); ++i)
            EXPECT_EQ(log.reads[i], c.reads[i]) << "read " << i;
        // The last frame: read flag with the address in word 0, the filler 0x0821
        // in word 1, both little-endian.
        const std::uint16_t last = c.reads.back();
        // Each word goes out low byte first: for address 0x22 the frame is 22 80 21 08, with 0x80
        // as the high byte of word 0.
        EXPECT_EQ(log.last_tx[0], last);
        EXPECT_EQ(log.last_tx[1], 0x80);
        EXPECT_EQ(log.last_tx[2], 0x21);
        EXPECT_EQ(log.last_tx[3], 0x08);
    }
}

TEST_F(SdiDetect, DeviceFailuresReportAndReturnWithoutLeakingTheDevice) {
    struct Case {
        sim::SpiFailure failure;
        int step;
        const char* stdout_text;
    } cases[] = {
        {sim::SpiFailure::Open, -1, "Open device /dev/spidev1.0 failed!\n"},
        {sim::SpiFailure::Config, 0, "can't set spi mode"},
        {sim::SpiFailure::Config, 1, "can't get spi mode"},
        {sim::SpiFailure::Config, 2, "can't set bits per word"},
        {sim::SpiFailure::Config, 3, "can't get bits per word"},
        {sim::SpiFailure::Config, 4, "can't set max speed hz"},
        {sim::SpiFailure::Config, 5, "can't get max speed hz"},
        // A rejected transfer used to end the process; it is now one failed read.
        {sim::SpiFailure::Transfer, -1, "Sent failed, ret = -1\n"},
    };
    // The registers of code 24 stay loaded, so a successful detection after each failure must give
    // 24 again, showing that the failure left nothing behind.
    sim::sdi_model_set_code(24);
    // A single baseline is taken, and every case must come back to it.
    const int fds = open_descriptors();
    for (const Case& c : cases) {
        int code = -7;
        int rc = 0;
        std::string text;
        {
            txtest::ConsoleCapture console; // gtest's own output is checked outside
            // step picks which of the six configuration calls fails, in the order set/get of mode,
            // bits and speed; Open and Transfer use -1.
            sim::sdi_model_set_failure(c.failure, c.step);
            rc = SdiInputResolutionDetect(&code);
            text = console.take();
        }
        EXPECT_EQ(rc, -1) << c.stdout_text;
        EXPECT_EQ(code, -7) << "a failed read leaves the code alone";
        EXPECT_EQ(text, c.stdout_text);
        EXPECT_EQ(open_descriptors(), fds) << "device left open after: " << c.stdout_text;
        sim::sdi_model_set_failure(sim::SpiFailure::None);
        EXPECT_EQ(detect(), 24) << "the next read after: " << c.stdout_text;
    }
    EXPECT_EQ(open_descriptors(), fds);
}

TEST(SdiFormats, InterlacedAndSdSets) {
    // Codes 2 and 3 are the SD standards 22 and 24; the loop also covers -1 and 256, just outside
    // the range.
    const std::set<int> interlaced{2, 3, 11, 12, 21, 22, 23, 25, 26, 27};
    for (int code = -1; code <= 256; ++code) {
        EXPECT_EQ(bSdiFormatIsInterlaced(code), interlaced.count(code) == 1) << code;
        EXPECT_EQ(bSdiFormatIsSd(code), code == 2 || code == 3) << code;
    }
    // 4 is no code in the table, and 255, the no-signal result, has no entry either.
    EXPECT_EQ(pSdiFormatFind(4), nullptr);
    EXPECT_EQ(pSdiFormatFind(255), nullptr);
    ASSERT_NE(pSdiFormatFind(30), nullptr);
    EXPECT_EQ(pSdiFormatFind(30)->standard, 0x0C);
}

TEST_F(SdiDetect, BoardVerbSetsEveryFormatTheDetectionThenReads) {
    // Every format in kSdiFormats is set through the verb and must come back from detection
    // unchanged.
    for (const SdiFormat& f : kSdiFormats) {
        ASSERT_EQ(ask("sdi " + std::to_string(f.code)), kOk) << f.code;
        EXPECT_EQ(detect(), f.code) << f.name;
    }
    EXPECT_EQ(ask("sdi none"), kOk);
    EXPECT_EQ(detect(), 255);
    EXPECT_EQ(ask("sdi 12"), kOk);
    // "sdi 255" is accepted and replaces the 12 with no signal, as "sdi none" does.
    EXPECT_EQ(ask("sdi 255"), kOk);
    EXPECT_EQ(detect(), 255);
}

TEST_F(SdiDetect, BoardVerbSetsRawRegistersInHexOrDecimal) {
    EXPECT_EQ(ask("sdi regs 0x0A00 0x0A00 0x0000 0x2000"), kOk);
    EXPECT_EQ(detect(), 29);
    // 2560 is 0x0A00 and 16384 is 0x4000: PsF at the integer rate, code 27.
    EXPECT_EQ(ask("sdi regs 2560 2560 16384 0"), kOk); // 0x0A00 0x0A00 0x4000 0
    EXPECT_EQ(detect(), 27);
    // The upper-case 0X prefix is accepted, and the registers are kept as given: standard bits
    // 0x3F make 63, which gives 255.
    EXPECT_EQ(ask("sdi regs 0XFFFF 65535 0 0"), kOk);
    EXPECT_EQ(detect(), 255);
    const sim::SdiRegs r = sim::sdi_model_regs();
    EXPECT_EQ(r.r06, 0xFFFF);
    EXPECT_EQ(r.r07, 0xFFFF);
}

TEST_F(SdiDetect, BoardVerbsRefuseMalformedRequestsAndKeepTheInput) {
    ASSERT_EQ(ask("sdi 24"), kOk);
    for (const char* bad :
         {"sdi 4", "sdi 31", "sdi 1", "sdi -2", "sdi 12x", "sdi regs", "sdi regs 1 2 3",
          "sdi regs 1 2 3 4 5", "sdi regs 0x10000 0 0 0", "sdi regs zz 0 0 0", "sdi regs 0x 0 0 0",
          "sdi regs -1 0 0 0", "sdi none extra", "spi", "spi fail", "spi fail sometimes",
          "spi break open"}) {
        const std::string answer = ask(bad);
        // rfind with position 0 returns 0 only when the answer starts with the error prefix.
        EXPECT_EQ(answer.rfind("{\"ok\":false,\"error\":\"", 0), 0u) << bad << " -> " << answer;
        EXPECT_EQ(answer.back(), '}') << bad;
    }
    EXPECT_EQ(detect(), 24);
    // A single open, by this detection, shows that no refused request opened the device or
    // injected a failure.
    EXPECT_EQ(sim::sdi_model_log().opens, 1u) << "no failure was injected by the refusals";
}

// The input is the lab's: `sdi` alone answers it, and the next power-on (a
// fresh model that restores from the sandbox) finds it again.
TEST_F(SdiDetect, TheLabsInputIsAnsweredAndOutlivesAPowerCycle) {
    const struct {
        const char* set;
        const char* answer;
        int detected;
    } kCases[] = {
        {"sdi 12", "{\"ok\":true,\"code\":12,\"regs\":[3072,0,0,0]}", 12},
        {"sdi 29", "{\"ok\":true,\"code\":29,\"regs\":[2560,2560,0,8192]}", 29},
        // raw registers: a code only when they are exactly that code's
        {"sdi regs 0x0A00 0 0x4000 0", "{\"ok\":true,\"code\":27,\"regs\":[2560,0,16384,0]}", 27},
        {"sdi regs 0x0A00 0x0A00 0x4000 0",
         "{\"ok\":true,\"code\":null,\"regs\":[2560,2560,16384,0]}", 27},
        {"sdi regs 0x1234 0 0 0", "{\"ok\":true,\"code\":null,\"regs\":[4660,0,0,0]}", 255},
        {"sdi none", "{\"ok\":true,\"code\":255,\"regs\":[16128,16128,0,0]}", 255},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.set);
        ASSERT_EQ(ask(c.set), kOk);
        EXPECT_EQ(ask("sdi"), c.answer);
        sim::sdi_model_reset(); // power off: the receiver forgets
        // Right after the reset the receiver reports no signal until the kept input is restored.
        EXPECT_EQ(detect(), 255);
        EXPECT_EQ(sim::sdi_model_restore(), 0); // power on
        EXPECT_EQ(ask("sdi"), c.answer);
        EXPECT_EQ(detect(), c.detected);
    }
    // A refused request keeps the input that was set.
    ASSERT_EQ(ask("sdi 24"), kOk);
    // 7 is not a format code, so the request is refused and the kept input stays 24.
    ASSERT_NE(ask("sdi 7"), kOk);
    sim::sdi_model_reset();
    EXPECT_EQ(sim::sdi_model_restore(), 0);
    EXPECT_EQ(detect(), 24);
}

TEST_F(SdiDetect, AMissingOrDamagedKeptInputStartsWithNoSignal) {
    const std::string path = box_.path(sim::kSdiInputFile);
    const struct {
        const char* content; // nullptr: no file
        int restored;
    } kCases[] = {
        {nullptr, 0},
        {"", -1},
        {"0x0c00 0 0", -1},
        {"0x0c00 0 0 0 0", -1},
        {"0x10000 0 0 0", -1},
        {"junk junk junk junk", -1},
        {"0x0c00 0x0000 0x0000 0x0000\n", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "(none)");
        sim::sdi_model_reset();
        ::unlink(path.c_str());
        if (c.content != nullptr)
            txtest::write_file(path, c.content);
        EXPECT_EQ(sim::sdi_model_restore(), c.restored);
        // Only the well-formed file yields 12, since 0x0c00 with no flags is standard 12 at the
        // integer rate.
        EXPECT_EQ(detect(), c.restored == 0 && c.content != nullptr ? 12 : 255);
    }
    // A directory in its place is no input either, and not fatal.
    ::unlink(path.c_str());
    // A directory at the file's path must make restore fail with -1 without stopping the test.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    sim::sdi_model_reset();
    EXPECT_EQ(sim::sdi_model_restore(), -1);
    EXPECT_EQ(detect(), 255);
    ::rmdir(path.c_str());
}

TEST_F(SdiDetect, BoardVerbInjectsAndClearsSpiFailures) {
    ASSERT_EQ(ask("sdi 10"), kOk);
    for (const char* failure : {"spi fail open", "spi fail config", "spi fail transfer"}) {
        // Each verb arms one kind of SPI failure, and the detection that follows must fail with
        // -1.
        ASSERT_EQ(ask(failure), kOk);
        int rc = 0;
        {
            txtest::ConsoleCapture console; // keeps the failure messages off the test output
            int code = 0;
            rc = SdiInputResolutionDetect(&code);
        }
        EXPECT_EQ(rc, -1) << failure;
        // After "spi fail off" the next detection reads the kept code 10 again.
        ASSERT_EQ(ask("spi fail off"), kOk);
        EXPECT_EQ(detect(), 10) << "after " << failure;
    }
}
