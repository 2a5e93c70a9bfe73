// What the module's status reports drive, without the thread: display values
// and the home screen, the AUTO bit rate, the one-time channel push, the
// channel check, and answers read whole however TCP cuts them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sys/msg.h>
#include <thread>

#include "codec/msg_queue.h"
#include "codec/msg_server.h"
#include "link/peer_state.h"
#include "link/wifi_channel.h"
#include "link/wifi_status.h"
#include "menu/lcdmenu_display.h"
#include "menu/lcdmenu_manager.h"
#include "params/ctrl_sys_param.h"
#include "qtn_link_fixture.h"
#include "support/codec_bit_rates.h"
#include "unit/menu/panel_fixture.h"

namespace {

using txtest::bit_rates;
using txtest::unit_frame;

// Only the connection flag, channel and link quality vary between records; the ssid, password and
// region strings stay fixed, and every other field stays zero.
WifiAllInfo record(std::uint32_t connected, std::uint32_t channel, std::uint32_t signal = 45,
                   std::int32_t snr = 30, std::uint32_t linkSpeed = 600) {
    WifiAllInfo r{};
    r.connected = connected;
    r.channel = channel;
    std::strcpy(r.ssid, "module-ssid");
    std::strcpy(r.passwd, "secret");
    std::strcpy(r.region, "EU");
    r.signal = signal;
    r.snr = snr;
    r.linkSpeed = linkSpeed;
    return r;
}

// The module's answer frame carrying a record.
NetFrameBytes answer_frame(const WifiAllInfo& r) {
    // The record is copied raw into a status answer at WIFI_INFO_FRAME_OFFSET, so the reader has
    // to copy back exactly these bytes.
    NetFrameBytes f = unit_frame(QTN_CMD_GET_STATUS);
    std::memcpy(f.data() + WIFI_INFO_FRAME_OFFSET, &r, sizeof r);
    return f;
}

class WifiStatus : public txtest::PanelTest {
protected:
    void SetUp() override {
        PanelTest::SetUp();
        ASSERT_EQ(iSysParamInit(), 0);
        ASSERT_TRUE(queue_.ok());
        LcdManager_initialize();
        // The status state is shared by every test, so it is reset here and again in TearDown; the
        // listener redraws the screen only when the display is idle.
        vWifiStatusResetState();
        vWifiStatusSetListener([] { (void)MenuDisplay_refreshIfIdle(); });
        vWifiStatusSetPeriodMs(20);
        platform::Fd unit;
        // module_ plays the module, while the other end of the pair is published as the unit's
        // link.
        ASSERT_TRUE(txtest::tcp_pair(module_, unit));
        ASSERT_EQ(iQtnLinkPublish(unit.release()), 0);
        (void)console_.take();
    }
    void TearDown() override {
        vQtnLinkClose();
        vWifiStatusResetState();
        vWifiStatusSetPeriodMs(0);
        // Reset because the home-screen test marks a peer as connected.
        ClientSocket_connected.store(kPeerNone);
        MenuDisplay_initialize();
        PanelTest::TearDown();
    }

    // Reads exactly one frame's worth of bytes from the module end, or gives nullopt after ms
    // milliseconds.
    std::optional<NetFrameBytes> frame(int ms = 2000) {
        NetFrameBytes f;
        if (!txtest::recv_exact(module_.get(), f.data(), f.size(), ms))
            return std::nullopt;
        return f;
    }
    bool nothing_sent() { return txtest::quiet_for(module_.get(), 50); }

    txtest::CodecQueueTap queue_;
    platform::Fd module_;
};

TEST_F(WifiStatus, DisplayValuesFromAReport) {
    struct Case {
        std::uint32_t connected, signal;
        std::int32_t snr;
        std::uint32_t linkSpeed;
        int bars;
        float shownSnr;
        std::uint16_t speed;
    };
    // Bars follow signal: 50 and up gives 5, 40 to 49 gives 4, 30 to 39 gives 3, 15 to 29 gives 2,
    // below 15 gives 1, and a disconnected record gives 0. The shown speed is half of linkSpeed
    // rounded down (301 gives 150, 2 gives 1), even when disconnected. SNR shows only while
    // connected.
    const Case cases[] = {
        {1, 50, 31, 600, 5, 31.0f, 300}, {1, 49, 30, 301, 4, 30.0f, 150},
        {1, 40, 20, 2, 4, 20.0f, 1},     {1, 39, 20, 0, 3, 20.0f, 0},
        {1, 30, 20, 108, 3, 20.0f, 54},  {1, 29, 9, 108, 2, 9.0f, 54},
        {1, 15, 9, 108, 2, 9.0f, 54},    {1, 14, 9, 108, 1, 9.0f, 54},
        {1, 0, -3, 108, 1, -3.0f, 54},   {0, 0, 25, 108, 0, 0.0f, 54},
        {0, 55, 25, 0, 0, 0.0f, 0},
    };
    for (const Case& c : cases) {
        vWifiStatusReport(record(c.connected, 0, c.signal, c.snr, c.linkSpeed));
        EXPECT_EQ(m_sinal.load(), c.bars) << "signal " << c.signal << " connected " << c.connected;
        EXPECT_EQ(m_snr.load(), c.shownSnr) << "snr " << c.snr;
        EXPECT_EQ(m_linkSpeed.load(), c.speed) << "linkSpeed " << c.linkSpeed;
    }
    // A lost link to the module zeroes all three values.
    vWifiStatusLinkDown();
    EXPECT_EQ(m_sinal.load(), 0);
    EXPECT_EQ(m_snr.load(), 0.0f);
    EXPECT_EQ(m_linkSpeed.load(), 0);
}

TEST_F(WifiStatus, HomeScreenShowsEachReportUnlessAMenuIsOpen) {
    ClientSocket_connected.store(kPeerConnected); // the link speed shows only then
    vWifiStatusReport(record(1, 149, 45, 30, 301));
    // linkSpeed 301 shows as "150M" from column 12. Row 1 holds four codes, one for each bar at
    // signal 45, padded with blanks to six characters.
    EXPECT_EQ(txtest::lcd_row(0).substr(12), "150M");
    EXPECT_EQ(txtest::lcd_codes(1, 0, 6), std::string("\x03\x04\x05\x06  ", 6));
    EXPECT_EQ(txtest::lcd_row(1).substr(10), "  30dB");
    EXPECT_NE(console_.take().find("wireless_status_info connected=1 channel=149 region=EU "
                                   "ssid=module-ssid passwd=secret"),
              std::string::npos);

    vWifiStatusLinkDown();
    EXPECT_EQ(txtest::lcd_row(0).substr(12), "  0M");
    EXPECT_EQ(txtest::lcd_codes(1, 0, 6), std::string(6, ' '));
    EXPECT_EQ(txtest::lcd_row(1).substr(10), "   0dB");

    // With a menu open, the report still updates the bars (signal 55 gives 5) but leaves the
    // screen as it was.
    LcdManager_setOpenState(1);
    const auto before = txtest::lcd_screen();
    vWifiStatusReport(record(1, 149, 55, 40, 600));
    EXPECT_EQ(txtest::lcd_screen(), before) << "a menu on the LCD is not drawn over";
    EXPECT_EQ(m_sinal.load(), 5);
}

TEST_F(WifiStatus, AutoBitRateFollowsTheBars) {
    // Setting 5 is AUTO. Only a change of bars posts a code: signal 55 twice posts 4 once, then 35
    // (3 bars) posts 2.
    ASSERT_EQ(iSetVideoBitRate(5), 0);
    for (std::uint32_t signal : {55u, 55u, 35u})
        vWifiStatusReport(record(1, 149, signal));
    EXPECT_EQ(bit_rates(), (std::vector<int>{4, 2}));

    // A lost connection to the module is no news of the radio: the rate
    // stays, and the same bars afterwards change nothing either.
    vWifiStatusLinkDown();
    EXPECT_EQ(m_sinal.load(), 0);
    vWifiStatusReport(record(1, 149, 35));
    EXPECT_EQ(bit_rates(), std::vector<int>{});
    // The module reporting its radio link down is news: no bars, code 0.
    vWifiStatusReport(record(0, 149, 55));
    EXPECT_EQ(bit_rates(), (std::vector<int>{0}));

    // Another setting forgets the last adaptation, so AUTO adapts at once.
    ASSERT_EQ(iSetVideoBitRate(2), 0);
    vWifiStatusReport(record(1, 149, 20));
    ASSERT_EQ(iSetVideoBitRate(5), 0);
    // Signal 20 gives 2 bars and posts code 1. The identical report under setting 2 posted
    // nothing, and it did not count as the last adaptation.
    vWifiStatusReport(record(1, 149, 20));
    EXPECT_EQ(bit_rates(), (std::vector<int>{1}));
}

TEST_F(WifiStatus, NoBitRateChangeWithAFixedSetting) {
    // Fixed settings 0 to 4 post no code for any signal or link loss.
    for (unsigned setting : {0u, 1u, 2u, 3u, 4u}) {
        ASSERT_EQ(iSetVideoBitRate(setting), 0);
        for (std::uint32_t signal : {55u, 35u, 5u, 45u})
            vWifiStatusReport(record(1, 149, signal));
        vWifiStatusLinkDown();
        EXPECT_EQ(bit_rates(), std::vector<int>{}) << "setting " << setting;
    }
}

TEST_F(WifiStatus, FirstDisconnectedReportPushesTheStoredCodeOnce) {
    ASSERT_EQ(iSetWirelessChannelFreq(3), 0);
    // The first report is disconnected, so the stored code 3 goes out as a set-channel frame with
    // parameters 3, 0. No later report of either kind sends it again.
    vWifiStatusReport(record(0, 0));
    const auto f = frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, unit_frame(QTN_CMD_SET_CHANNEL, {3, 0}));
    vWifiStatusReport(record(0, 0));
    vWifiStatusReport(record(1, 157));
    vWifiStatusReport(record(0, 0));
    EXPECT_TRUE(nothing_sent()) << "never again";
}

TEST_F(WifiStatus, ModuleConnectedFromTheStartGetsNoPush) {
    ASSERT_EQ(iSetWirelessChannelFreq(2), 0);
    for (int i = 0; i < 3; ++i)
        vWifiStatusReport(record(1, 149));
    EXPECT_TRUE(nothing_sent());
}

TEST_F(WifiStatus, NewChannelIsCheckedAtItsSecondReport) {
    ASSERT_EQ(iSetWirelessChannelFreq(4), 0);
    // Channel 116 is outside code 4's list, but a channel's first report only records it; the
    // second, identical report runs the check, which orders a DFS channel with parameters 10, 0,
    // ch.
    vWifiStatusReport(record(1, 116));
    EXPECT_TRUE(nothing_sent()) << "first report of channel 116";
    vWifiStatusReport(record(1, 116));
    const auto f = frame();
    ASSERT_TRUE(f);
    const std::uint8_t ch = (*f)[14];
    EXPECT_NE(std::find(dfs_channel.begin(), dfs_channel.end(), ch), dfs_channel.end());
    EXPECT_EQ(*f, unit_frame(QTN_CMD_SET_CHANNEL, {10, 0, ch}));

    // The module obeys: a matching channel passes.
    vWifiStatusReport(record(1, ch));
    vWifiStatusReport(record(1, ch));
    EXPECT_TRUE(nothing_sent());
    // A report while not connected is no check (here it is the one-time push).
    vWifiStatusReport(record(1, 116));
    vWifiStatusReport(record(0, 116));
    const auto push = frame();
    ASSERT_TRUE(push);
    EXPECT_EQ(*push, unit_frame(QTN_CMD_SET_CHANNEL, {4, 0}));
    EXPECT_TRUE(nothing_sent());
}

TEST_F(WifiStatus, WrongChannelForAFixedPairOrdersNothing) {
    ASSERT_EQ(iSetWirelessChannelFreq(1), 0);
    // Channel 36 is outside code 1's pair. The check logs itemSelect 1, but only code 4 orders a
    // channel, so nothing is sent.
    vWifiStatusReport(record(1, 36));
    vWifiStatusReport(record(1, 36));
    EXPECT_NE(console_.take().find("itemSelect: 1\n"), std::string::npos);
    EXPECT_TRUE(nothing_sent());
}

// Reading answers: the far end of a separate pair plays the module.
class WifiStatusAnswer : public ::testing::Test {
protected:
    void SetUp() override {
        vWifiStatusResetState();
        ASSERT_TRUE(txtest::tcp_pair(module_, unit_));
    }
    void TearDown() override { vWifiStatusResetState(); }

    static WifiAllInfo stored() {
        WifiAllInfo r;
        vWifiAllInfoGet(&r);
        return r;
    }

    platform::Fd module_, unit_;
    // Holds the bytes of a partly received frame between calls to iWifiStatusReceive.
    NetFrameReader reader_;
};

TEST_F(WifiStatusAnswer, AnswerSplitAtEveryByteBoundaryIsStoredOnlyWhenWhole) {
    for (std::size_t cut = 1; cut < NET_MSG_FRAME_SIZE; ++cut) {
        // The channel is set to cut so that each round's record can be told apart. reserved2 is
        // filled with cut so that the byte comparison covers reserved fields too.
        WifiAllInfo r = record(1, static_cast<std::uint32_t>(cut), 45);
        std::memset(r.reserved2, static_cast<int>(cut & 0xFF), sizeof r.reserved2);
        const NetFrameBytes f = answer_frame(r);
        ASSERT_TRUE(txtest::send_all(module_.get(), f.data(), cut));
        int tries = 0;
        do {
            // Short 5 ms reads are polled, up to 400 times, until the reader holds all cut bytes.
            // At cut 1 the record is still the reset one, with channel 0.
            ASSERT_EQ(iWifiStatusReceive(&reader_, unit_.get(), 5), NET_FRAME_TIMEOUT);
        } while (reader_.have < cut && ++tries < 400);
        ASSERT_EQ(reader_.have, cut);
        ASSERT_EQ(stored().channel, cut - 1) << "a part never reaches the record, cut " << cut;
        ASSERT_TRUE(txtest::send_all(module_.get(), f.data() + cut, f.size() - cut));
        ASSERT_EQ(iWifiStatusReceive(&reader_, unit_.get(), 2000), NET_FRAME_READY);
        const WifiAllInfo got = stored();
        ASSERT_EQ(std::memcmp(&got, &r, sizeof r), 0) << "cut " << cut;
    }
}

TEST_F(WifiStatusAnswer, BlockThatDoesNotStartWithTheHeaderIsNotStored) {
    const NetFrameBytes good = answer_frame(record(1, 149, 45));
    ASSERT_TRUE(txtest::send_all(module_.get(), good.data(), good.size()));
    ASSERT_EQ(iWifiStatusReceive(&reader_, unit_.get(), 2000), NET_FRAME_READY);

    // Shifted 10 bytes later behind 0xEE filler, the header no longer opens the block.
    NetFrameBytes late = answer_frame(record(1, 36, 5)); // 10 bytes late
    std::memmove(late.data() + 10, late.data(), late.size() - 10);
    std::memset(late.data(), 0xEE, 10);
    NetFrameBytes bad_word = answer_frame(record(1, 36, 5)); // AA 55 01 00
    bad_word[2] = 0x01;
    NetFrameBytes zeros{};
    // Each bad block is rejected, and the record from the good answer, channel 149, stays.
    for (const NetFrameBytes* f : {&late, &bad_word, &zeros}) {
        ASSERT_TRUE(txtest::send_all(module_.get(), f->data(), f->size()));
        EXPECT_EQ(iWifiStatusReceive(&reader_, unit_.get(), 2000), WIFI_STATUS_NOT_AN_ANSWER);
        EXPECT_EQ(stored().channel, 149u);
    }
}

TEST_F(WifiStatusAnswer, TwoAnswersInOneSegmentAreReadOneByOne) {
    const NetFrameBytes a = answer_frame(record(1, 36)), b = answer_frame(record(1, 40));
    std::vector<std::uint8_t> both(a.begin(), a.end());
    both.insert(both.end(), b.begin(), b.end());
    ASSERT_TRUE(txtest::send_all(module_.get(), both.data(), both.size()));
    ASSERT_EQ(iWifiStatusReceive(&reader_, unit_.get(), 2000), NET_FRAME_READY);
    EXPECT_EQ(stored().channel, 36u);
    ASSERT_EQ(iWifiStatusReceive(&reader_, unit_.get(), 2000), NET_FRAME_READY);
    EXPECT_EQ(stored().channel, 40u);
    // Closing the module end reports CLOSED and leaves the last record untouched.
    module_.reset();
    EXPECT_EQ(iWifiStatusReceive(&reader_, unit_.get(), 2000), NET_FRAME_CLOSED);
    EXPECT_EQ(stored().channel, 40u);
}

TEST_F(WifiStatusAnswer, ReadersOnOtherThreadsNeverSeeAHalfCopiedRecord) {
    NetFrameBytes fill[2];
    for (int i = 0; i < 2; ++i) {
        // Every byte after the header is 0x11 or 0x22, so the stored record is expected to be
        // uniform, and a record mixing both values shows a torn copy.
        fill[i].fill(static_cast<std::uint8_t>(0x11 * (i + 1)));
        std::memcpy(fill[i].data(), &NET_MSG_HEADER, sizeof NET_MSG_HEADER);
    }
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        // The loop is bounded so that the thread still ends if done is never set.
        for (int i = 0; i < 200000 && !done.load(); ++i) {
            const WifiAllInfo r = stored();
            const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
            for (std::size_t k = 1; k < sizeof r; ++k)
                if (p[k] != p[0]) {
                    torn.fetch_add(1);
                    break;
                }
        }
    });
    // Start from a uniform record.
    ASSERT_TRUE(txtest::send_all(module_.get(), fill[0].data(), fill[0].size()));
    ASSERT_EQ(iWifiStatusReceive(&reader_, unit_.get(), 2000), NET_FRAME_READY);
    // Alternating the two fills makes each store change every byte of the record.
    for (int i = 0; i < 2000; ++i) {
        const NetFrameBytes& f = fill[i % 2];
        ASSERT_TRUE(txtest::send_all(module_.get(), f.data(), f.size()));
        ASSERT_EQ(iWifiStatusReceive(&reader_, unit_.get(), 2000), NET_FRAME_READY);
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
