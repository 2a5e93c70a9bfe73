#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/journal.h"
#include "base/syslog_out.h"
#include "platform/fd.h"
#include "platform/sim/sim_clock.h"
#include "support/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string format(SyslogSeverity sev, std::int64_t wall_ms, const char* host, const char* msgid,
                   const char* text) {
    char buf[480];
    const std::size_t n = uSyslogFormat(buf, sizeof buf, sev, wall_ms, host, 42, msgid, text);
    return std::string(buf, n);
}

TEST(SyslogFormat, FollowsRfc5424WithTheDaemonFacility) {
    const struct {
        SyslogSeverity sev;
        std::int64_t wall_ms;
        const char* host;
        const char* msgid;
        const char* text;
        const char* expect;
    } cases[] = {
        {SyslogSeverity::Info, 1797189479070, "unit", "unit_started", "seq=1 power_on",
         "<30>1 2026-12-13T19:17:59.070Z unit txctrl 42 unit_started - seq=1 power_on"},
        {SyslogSeverity::Warning, 0, "unit", "heartbeat_lost", "x",
         "<28>1 1970-01-01T00:00:00.000Z unit txctrl 42 heartbeat_lost - x"},
        {SyslogSeverity::Alert, -5, "", "peer_lost", "timeout",
         "<25>1 - - txctrl 42 peer_lost - timeout"},
        // Blanks in the header fields would shift every field after them;
        // line ends and other bytes in the text would split or garble a line.
        {SyslogSeverity::Info, 1000, "my host", "a b", "one\ntwo\x01\xc3\xa9",
         "<30>1 1970-01-01T00:00:01.000Z myhost txctrl 42 ab - one?two???"},
        {SyslogSeverity::Info, 1000, "h", nullptr, nullptr,
         "<30>1 1970-01-01T00:00:01.000Z h txctrl 42 - - "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format(c.sev, c.wall_ms, c.host, c.msgid, c.text), c.expect);
    // The message id is cut to 32 characters, the text to the datagram.
    const std::string id(40, 'i');
    const std::string text(1000, 't');
    const std::string line = format(SyslogSeverity::Info, 0, "h", id.c_str(), text.c_str());
    EXPECT_NE(line.find(" " + std::string(32, 'i') + " - "), std::string::npos);
    EXPECT_EQ(line.size(), 479u);
    char tiny[8];
    EXPECT_EQ(uSyslogFormat(tiny, sizeof tiny, SyslogSeverity::Info, 0, "h", 1, "x", "y"), 0u);
}

// A listener at the sandbox's /dev/log, as the launcher makes it.
class LogListener {
public:
    explicit LogListener(const std::string& path, int rcvbuf = 0) : path_(path) {
        ::unlink(path.c_str());
        fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (rcvbuf > 0)
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~LogListener() { close(); }
    void close() {
        if (fd_.valid())
            ::unlink(path_.c_str());
        fd_.reset();
    }
    bool ok() const { return ok_; }
    // Every datagram waiting now.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        char buf[1024];
        for (int i = 0; i < 100000; ++i) {
            const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0)
                break;
            out.emplace_back(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    std::string path_;
    platform::Fd fd_;
    bool ok_ = false;
};

class JournalSyslog : public ::testing::Test {
protected:
    void SetUp() override {
        sim::clock_set_virtual(true);
        ::mkdir(box.path("root/dev").c_str(), 0755);
        ASSERT_LT(log_path().size(), sizeof(sockaddr_un::sun_path));
    }
    void TearDown() override {
        vJournalInit(JournalResetCause::PowerOn);
        sim::clock_set_virtual(false);
    }
    std::string log_path() const { return box.path("root/dev/log"); }
    txtest::TempSandbox box;
};

TEST_F(JournalSyslog, WithoutALogTheJournalGoesOnAndTriesAgainOnlyNowAndThen) {
    vJournalInit(JournalResetCause::PowerOn); // no log: the first event is not forwarded
    vJournalAdd(JournalCode::HeartbeatLost, 3);
    EXPECT_EQ(uiJournalForwarded(), 0u);
    EXPECT_EQ(uiJournalNotForwarded(), 2u);
    EXPECT_EQ(uiJournalLastSeq(), 2u);

    // The log appears: the next events are not sent before the retry is due.
    LogListener log(log_path());
    ASSERT_TRUE(log.ok());
    vJournalAdd(JournalCode::HeartbeatBack);
    sim::clock_advance_us((kSyslogRetryMs - 100) * 1000);
    vJournalAdd(JournalCode::HeartbeatBack);
    EXPECT_EQ(uiJournalForwarded(), 0u);
    EXPECT_TRUE(log.take().empty());
    sim::clock_advance_us(200 * 1000);
    vJournalAdd(JournalCode::PeerLost, 0, 0, 0, "timeout");
    EXPECT_EQ(uiJournalForwarded(), 1u);
    EXPECT_EQ(uiJournalNotForwarded(), 4u);
    const auto got = log.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind("<25>1 ", 0), 0u) << got[0]; // an alarm: daemon.alert
    EXPECT_NE(got[0].find(" txctrl " + std::to_string(::getpid()) +
                          " peer_lost - seq=5 values=0,0,0 timeout"),
              std::string::npos)
        << got[0];

    // The log goes away (its reader ended): the loss is counted, and a new
    // log is found at the next retry.
    log.close();
    vJournalAdd(JournalCode::PeerConnected);
    EXPECT_EQ(uiJournalNotForwarded(), 5u);
    LogListener again(log_path());
    vJournalAdd(JournalCode::PeerConnected);
    EXPECT_EQ(uiJournalNotForwarded(), 6u);
    sim::clock_advance_us((kSyslogRetryMs + 1) * 1000);
    vJournalAdd(JournalCode::PeerConnected, 9);
    const auto after = again.take();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0].find("peer_connected - seq=8 values=9,0,0"), std::string::npos);
}

// A log that never reads: its buffer fills, every later event is lost to it,
// and adding events costs no more than before.
TEST_F(JournalSyslog, ALogThatNeverReadsNeitherBlocksNorStopsTheJournal) {
    LogListener log(log_path(), 4096);
    ASSERT_TRUE(log.ok());
    vJournalInit(JournalResetCause::PowerOn);
    constexpr std::uint32_t kEvents = 5000;
    const auto t0 = Clock::now();
    for (std::uint32_t i = 0; i < kEvents; ++i)
        vJournalAdd(JournalCode::BarsCrossing, static_cast<std::int32_t>(i));
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(uiJournalLastSeq(), kEvents + 1);
    EXPECT_GT(uiJournalForwarded(), 0u);
    EXPECT_GT(uiJournalNotForwarded(), 0u);
    EXPECT_EQ(uiJournalForwarded() + uiJournalNotForwarded(), kEvents + 1);
    // What the log took are the first ones, whole and in order.
    const auto got = log.take();
    ASSERT_EQ(got.size(), uiJournalForwarded());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NE(got[i].find("- seq=" + std::to_string(i + 1) + " "), std::string::npos);
    // Room again: the next event goes out.
    const std::uint32_t before = uiJournalForwarded();
    vJournalAdd(JournalCode::HeartbeatBack);
    EXPECT_EQ(uiJournalForwarded(), before + 1);
}

} // namespace
