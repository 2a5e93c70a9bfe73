// The camera port's driver against a pseudo-terminal standing for the line:
// what each configuration record sets, whatever the line had before, the
// errors, whole writes, dropped bytes, and a reconfiguration that never cuts
// through a write.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>
#include <unistd.h>

#include "hw/uart_driver.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_serial.h"
#include "support/camera_line.h"
#include "support/journal_probe.h"
#include "support/peer_wire.h"
#include "support/sandbox.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
}

class UartDriver : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(line_.ok());
        console_.clear();
    }
    void TearDown() override {
        UartDriver_close();
        sim::serial_set_write_limit(0);
        sim::serial_set_write_hook(nullptr);
        sim::clock_set_virtual(false);
    }
    void open_port() { ASSERT_GE(UartDriver_open(1), 0) << console_.text(); }

    txtest::TempSandbox box_;
    txtest::CameraLine line_{box_.dir()};
    txtest::ConsoleWatch console_;
};

TEST_F(UartDriver, EachRecordSetsItsLine) {
    // A pseudo-terminal keeps the speed and the stop bits but always reports
    // 8 data bits without parity: those two are checked in the line record the
    // virtual unit keeps beside the device.
    struct Case {
        UartLineRecord cfg;
        speed_t speed;
        bool parity, two_stop;
        const char* line;
    } cases[] = {
        {{3, 1, 2, 1}, B57600, true, true, "57600 7E2\n"},
        {{9, 0, 0, 0}, B115200, false, false, "115200 8N1\n"}, // unknown baud code
        {{0, 0, 0, 0}, B9600, false, false, "9600 8N1\n"},
        {{1, 0, 1, 0}, B19200, true, false, "19200 8O1\n"},
        {{2, 1, 0, 0}, B38400, false, false, "38400 7N1\n"},
        {{4, 0, 0, 1}, B115200, false, true, "115200 8N2\n"},
        {{5, 0, 0, 0}, B230400, false, false, "230400 8N1\n"},
        {{6, 0, 0, 0}, B460800, false, false, "460800 8N1\n"},
        // Other codes fall back field by field: 8 data bits, no parity, 1 stop.
        {{6, 2, 3, 2}, B460800, false, false, "460800 8N1\n"},
        {{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, B115200, false, false, "115200 8N1\n"},
    };
    open_port();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "record {" << c.cfg.usBaudRate << ", " << c.cfg.usDataBit << ", "
                     << c.cfg.usParity << ", " << c.cfg.usStopBit << "}");
        ASSERT_EQ(UartDriver_setOpt(&c.cfg), 0);
        const termios t = line_.settings();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ(txtest::read_file(box_.path("root/dev/ttyO1.line")), c.line);
        // Parity is checked only with a parity bit; the top bit is stripped
        // only from 7-bit characters.
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity);
        const bool seven = std::strstr(c.line, " 7") != nullptr;
        EXPECT_EQ((t.c_iflag & ISTRIP) != 0, c.parity && seven);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
        EXPECT_NE(t.c_cflag & CLOCAL, 0u);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
        // Raw: no line editing, echo, signals or translations; reads return at once.
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & (IXON | ICRNL | IGNCR | INLCR), 0u);
        EXPECT_EQ(t.c_oflag & (ONLCR | OCRNL | ONOCR | ONLRET), 0u);
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
    }
    EXPECT_NE(console_.text().find(
                  "UartDriver_setOpt:usBaudRate=3 usDataBit=1 usParity=2 usStopBit=1.\n"),
              std::string::npos);
    EXPECT_GE(console_.count("set done!"), std::size(cases));
}

// Settings a line can be given, by their usual names.
struct Setting {
    const char* name;
    UartLineRecord cfg;
    bool seven; // 7 data bits: only the low 7 bits of a byte travel
};
constexpr Setting kSettings[] = {
    {"8N1", {4, 0, 0, 0}, false}, {"7E2", {3, 1, 2, 1}, true},  {"8E1", {4, 0, 2, 0}, false},
    {"7O1", {2, 1, 1, 0}, true},  {"8O2", {0, 0, 1, 1}, false}, {"7N1", {2, 1, 0, 0}, true},
};

// A port as another program may have left it: every translation, flow
// control, marking, echo and line editing a terminal has.
void leave_foreign_settings(int master) {
    termios t{};
    ASSERT_EQ(::tcgetattr(master, &t), 0);
    t.c_iflag |= ISTRIP | INPCK | PARMRK | IGNPAR | BRKINT | IXON | IXOFF | IXANY | ICRNL | INLCR |
                 IGNCR | IUCLC | IMAXBEL;
    t.c_oflag |= OPOST | ONLCR | OCRNL | OLCUC | XTABS;
    t.c_lflag |= ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN;
    t.c_cflag |= CRTSCTS | CMSPAR | HUPCL | PARENB;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    ASSERT_EQ(::tcsetattr(master, TCSANOW, &t), 0);
}

// What the port hands the bridge: up to n bytes, within a bound.
Bytes port_read(std::size_t n) {
    Bytes got;
    for (int i = 0; i < 300 && got.size() < n; ++i) {
        if (UartDriver_wait(10, -1) != UART_WAIT_READABLE)
            continue;
        std::uint8_t buf[512];
        const int k = UartDriver_read(buf, std::min(sizeof buf, n - got.size()));
        if (k < 0)
            break;
        got.insert(got.end(), buf, buf + k);
    }
    return got;
}

Bytes low_bits(Bytes b, bool seven) {
    if (seven) {
        for (std::uint8_t& x : b)
            x &= 0x7F;
    }
    return b;
}

void expect_same_attributes(const termios& got, const termios& want) {
    EXPECT_EQ(got.c_iflag, want.c_iflag);
    EXPECT_EQ(got.c_oflag, want.c_oflag);
    EXPECT_EQ(got.c_lflag, want.c_lflag);
    EXPECT_EQ(got.c_cflag, want.c_cflag);
    EXPECT_EQ(cfgetispeed(&got), cfgetispeed(&want));
    EXPECT_EQ(cfgetospeed(&got), cfgetospeed(&want));
    EXPECT_EQ(got.c_cc[VMIN], want.c_cc[VMIN]);
    EXPECT_EQ(got.c_cc[VTIME], want.c_cc[VTIME]);
}

TEST_F(UartDriver, EverySettingHoldsWhateverTheLineHadBefore) {
    // The attributes each setting gives a line that was raw before.
    std::vector<termios> fresh;
    for (const Setting& to : kSettings) {
        txtest::CameraLine raw(box_.dir());
        ASSERT_TRUE(raw.ok());
        open_port();
        ASSERT_EQ(UartDriver_setOpt(&to.cfg), 0);
        fresh.push_back(raw.settings());
        UartDriver_close();
    }
    Bytes all(256);
    std::iota(all.begin(), all.end(), 0);

    // From every setting (and from what another program left), to every
    // setting, with the port kept open or opened again in between, as after a
    // power cycle of the unit (the line keeps its attributes while closed).
    const Setting foreign{"foreign", {}, false};
    std::vector<const Setting*> froms{&foreign};
    for (const Setting& s : kSettings)
        froms.push_back(&s);
    for (const Setting* from : froms) {
        for (std::size_t ti = 0; ti < std::size(kSettings); ++ti) {
            const Setting& to = kSettings[ti];
            for (const bool reopen : {false, true}) {
                SCOPED_TRACE(testing::Message() << from->name << " to " << to.name
                                                << (reopen ? ", opened again between" : ""));
                txtest::CameraLine line(box_.dir());
                ASSERT_TRUE(line.ok());
                open_port();
                if (from == &foreign)
                    leave_foreign_settings(line.master());
                else
                    ASSERT_EQ(UartDriver_setOpt(&from->cfg), 0);
                if (reopen) {
                    UartDriver_close();
                    open_port();
                }
                ASSERT_EQ(UartDriver_setOpt(&to.cfg), 0);

                const termios t = line.settings();
                expect_same_attributes(t, fresh[ti]);
                // What a pseudo-terminal cannot show: parity checked only with
                // a parity bit, no flow control by the modem lines.
                const bool parity = to.cfg.usParity != 0;
                EXPECT_EQ((t.c_iflag & INPCK) != 0, parity);
                EXPECT_EQ((t.c_iflag & ISTRIP) != 0, parity && to.seven);
                EXPECT_EQ(t.c_cflag & (CRTSCTS | CMSPAR), 0u);

                // Every byte passes both ways (7 data bits: its low 7 bits).
                ASSERT_TRUE(line.send(all));
                EXPECT_EQ(low_bits(port_read(all.size()), to.seven), low_bits(all, to.seven));
                EXPECT_EQ(UartDriver_write(all.data(), static_cast<unsigned short>(all.size())),
                          256);
                EXPECT_EQ(low_bits(line.receive(all.size()), to.seven), low_bits(all, to.seven));
                EXPECT_TRUE(line.quiet_for(0)) << "more came than was sent";
                UartDriver_close();
            }
        }
    }
}

TEST_F(UartDriver, DecodedSettingsName) {
    for (int code = 0; code < UART_BAUD_CODE_COUNT; ++code)
        EXPECT_EQ(UartConfig_decode({static_cast<std::uint16_t>(code), 0, 0, 0}).baud,
                  UART_BAUD_RATES[code]);
    const UartLineSettings s = UartConfig_decode({3, 1, 2, 1});
    EXPECT_EQ(s.baud, 57600u);
    EXPECT_EQ(s.dataBits, 7);
    EXPECT_EQ(s.parity, 'E');
    EXPECT_EQ(s.stopBits, 2);
}

TEST_F(UartDriver, RefusedCalls) {
    const UartLineRecord cfg{4, 0, 0, 0};
    // Before the port is open.
    EXPECT_EQ(UartDriver_setOpt(&cfg), -1);
    EXPECT_TRUE(console_.wait_for("\n\r [host] UartDriver_setOpt:fd is -1;"));
    EXPECT_EQ(UartDriver_write("x", 1), -1);

    open_port();
    EXPECT_EQ(UartDriver_setOpt(nullptr), -1);
    EXPECT_TRUE(console_.wait_for("\n\r [host] UartDriver_setOpt Invalid param"));

    // Another port number opens nothing and keeps the open port.
    EXPECT_EQ(UartDriver_open(3), -1);
    EXPECT_EQ(UartDriver_open(-1), -1);
    EXPECT_EQ(UartDriver_write("ok", 2), 2);
    EXPECT_EQ(line_.receive(2), (Bytes{'o', 'k'}));
}

TEST_F(UartDriver, OpensOnlyAPseudoTerminalThatIsThere) {
    struct Case {
        const char* what;
        const char* target; // of root/dev/ttyO1; nullptr: nothing there
    } cases[] = {
        {"no device", nullptr},
        {"a host device that is not a pseudo-terminal", "/dev/null"},
        {"a plain file", "plain"},
    };
    txtest::write_file(box_.path("plain"), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string link = box_.path("root/dev/ttyO1");
        ::unlink(link.c_str());
        if (c.target != nullptr) {
            const std::string to = c.target[0] == '/' ? c.target : box_.path(c.target);
            ASSERT_EQ(::symlink(to.c_str(), link.c_str()), 0);
        }
        EXPECT_EQ(UartDriver_open(1), -1);
    }
}

TEST_F(UartDriver, ShortWritesAreCompleted) {
    open_port();
    const Bytes data = pattern(250);
    // The port takes only a few bytes per write, as a UART with a nearly full
    // buffer does: every byte still goes out, in order.
    for (std::size_t limit : {1u, 7u, 249u}) {
        SCOPED_TRACE(limit);
        sim::serial_set_write_limit(limit);
        EXPECT_EQ(UartDriver_write(data.data(), static_cast<unsigned short>(data.size())), 250);
        EXPECT_EQ(line_.receive(data.size()), data);
    }
}

TEST_F(UartDriver, WriteToALineNobodyReadsEnds) {
    open_port();
    // Far more than the pseudo-terminal buffers: the write gives up after its
    // stall time with what went out, instead of holding the peer's thread.
    const Bytes data = pattern(65535);
    const unsigned long dropped = ulUartDriverDroppedBytes();
    const int n = UartDriver_write(data.data(), 65535);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 65535);
    EXPECT_EQ(ulUartDriverDroppedBytes() - dropped, 65535u - static_cast<unsigned>(n));
    // Told within about a second (with whatever earlier tests dropped).
    EXPECT_TRUE(txtest::eventually([&] {
        vUartDriverReportDrops();
        return console_.text().find(" bytes dropped (" + std::to_string(dropped + 65535 - n) +
                                    " since start).\n") != std::string::npos;
    }));
    EXPECT_EQ(line_.receive(static_cast<std::size_t>(n), 3000).size(), static_cast<std::size_t>(n));
}

TEST_F(UartDriver, AStuckLineHoldsTheWriterOnlyOnce) {
    open_port();
    const Bytes big = pattern(65535);
    const unsigned long before = ulUartDriverDroppedBytes();
    const int first = UartDriver_write(big.data(), 65535);
    ASSERT_GT(first, 0);
    ASSERT_LT(first, 65535);
    // The line took nothing for a second: the frames that follow, while it
    // still takes nothing, are dropped at once instead of a second each.
    const Bytes frame = pattern(250);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(UartDriver_write(frame.data(), 250), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(ulUartDriverDroppedBytes() - before, 65535u - static_cast<unsigned>(first) + 5 * 250);
    // The camera reads again: the next frame goes whole.
    EXPECT_EQ(line_.receive(static_cast<std::size_t>(first), 3000).size(),
              static_cast<std::size_t>(first));
    EXPECT_EQ(UartDriver_write(frame.data(), 250), 250);
    EXPECT_EQ(line_.receive(frame.size()), frame);
}

TEST_F(UartDriver, DroppedBytesAreCountedAndToldAtMostOnceASecond) {
    sim::clock_set_virtual(true);
    const Bytes data = pattern(40);
    struct Case {
        const char* what;
        void (*lose_line)(txtest::CameraLine&);
    } cases[] = {
        {"the camera's end is gone", [](txtest::CameraLine& l) { l.hang_up(); }},
        {"no port open", [](txtest::CameraLine&) { UartDriver_close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        txtest::CameraLine line(box_.dir());
        ASSERT_TRUE(line.ok());
        open_port();
        // What earlier writes left untold is told now, a while later.
        sim::clock_advance_us(2 * UART_DROP_REPORT_US);
        vUartDriverReportDrops();
        sim::clock_advance_us(2 * UART_DROP_REPORT_US);
        console_.clear();
        const unsigned long before = ulUartDriverDroppedBytes();
        const std::uint32_t since = uiJournalLastSeq();
        c.lose_line(line);

        // The first drop is told at once, with the count since start.
        EXPECT_EQ(UartDriver_write(data.data(), 10), -1);
        EXPECT_EQ(ulUartDriverDroppedBytes() - before, 10u);
        EXPECT_TRUE(console_.wait_for("\n\r [host] UartDriver_write: 10 bytes dropped (" +
                                      std::to_string(before + 10) + " since start).\n"));
        // Within the second more drops are counted but not told...
        EXPECT_EQ(UartDriver_write(data.data(), 20), -1);
        EXPECT_EQ(UartDriver_write(data.data(), 5), -1);
        sim::clock_advance_us(UART_DROP_REPORT_US / 2);
        vUartDriverReportDrops();
        EXPECT_EQ(ulUartDriverDroppedBytes() - before, 35u);
        EXPECT_EQ(console_.count("bytes dropped"), 1u);
        // ... and told together once the second is over, without another write.
        sim::clock_advance_us(UART_DROP_REPORT_US / 2);
        vUartDriverReportDrops();
        vUartDriverReportDrops();
        EXPECT_EQ(console_.count("bytes dropped"), 2u);
        EXPECT_NE(console_.text().find("UartDriver_write: 25 bytes dropped (" +
                                       std::to_string(before + 35) + " since start)."),
                  std::string::npos);
        // Nothing new, nothing said.
        sim::clock_advance_us(5 * UART_DROP_REPORT_US);
        vUartDriverReportDrops();
        EXPECT_EQ(console_.count("bytes dropped"), 2u);
        // The journal hears exactly what the console said.
        const auto told = txtest::journal_of(since, JournalCode::SerialBytesDropped);
        ASSERT_EQ(told.size(), 2u) << txtest::journal_dump(since);
        EXPECT_EQ(std::vector<long>({told[0].v0, told[0].v1, told[1].v0, told[1].v1}),
                  std::vector<long>(
                      {10, static_cast<long>(before + 10), 25, static_cast<long>(before + 35)}));
        UartDriver_close();
    }
}

// Write hook: after the first piece of a write, tells the test and holds the
// write up to a bound, so that a reconfiguration can try to cut in.
std::atomic<int> g_pieces{0};
std::atomic<bool> g_release{false};
std::atomic<int> g_speed_changes{0};
speed_t g_first_speed = 0;

void hold_after_first_piece(int port, std::size_t) {
    termios t{};
    (void)::tcgetattr(port, &t);
    if (g_pieces.fetch_add(1) == 0) {
        g_first_speed = cfgetospeed(&t);
        for (int i = 0; i < 200 && !g_release.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (cfgetospeed(&t) != g_first_speed) {
        g_speed_changes.fetch_add(1);
    }
}

TEST_F(UartDriver, ReconfigurationWaitsForAWriteInProgress) {
    open_port();
    const UartLineRecord fast{4, 0, 0, 0}, slow{0, 1, 2, 1};
    ASSERT_EQ(UartDriver_setOpt(&fast), 0);
    g_pieces.store(0);
    g_release.store(false);
    g_speed_changes.store(0);
    sim::serial_set_write_limit(10);
    sim::serial_set_write_hook(hold_after_first_piece);

    const Bytes data = pattern(100);
    std::atomic<int> written{-2};
    std::thread writer([&] { written.store(UartDriver_write(data.data(), 100)); });
    ASSERT_TRUE(txtest::eventually([] { return g_pieces.load() >= 1; }));
    std::atomic<bool> configured{false};
    std::thread config([&] {
        EXPECT_EQ(UartDriver_setOpt(&slow), 0);
        configured.store(true);
    });
    // The change cannot be applied while the block is on its way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(configured.load());
    g_release.store(true);
    writer.join();
    config.join();

    EXPECT_EQ(written.load(), 100);
    EXPECT_EQ(g_speed_changes.load(), 0) << "bytes of one block went out under two settings";
    EXPECT_EQ(g_first_speed, B115200);
    const termios after = line_.settings();
    EXPECT_EQ(cfgetospeed(&after), B9600);
    EXPECT_EQ(line_.receive(100), data);
}

} // namespace
