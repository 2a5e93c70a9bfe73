// Frames to the Wi-Fi module: the command set's bytes, sends without a
// connection, a failed send, and senders on several threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <thread>

#include "qtn_link_fixture.h"

namespace {

using txtest::unit_frame;
using Bytes = std::vector<std::uint8_t>;

class QtnMsg : public txtest::QtnLinkTest {};

TEST_F(QtnMsg, CommandSetBytes) {
    const unsigned char ssid[16] = {'S', 'S', 'I', 'D', '-', '1', '2', '3',
                                    '4', '5', '6', '7', '8', '9', 'A', 'B'};
    const unsigned char psk[16] = {'p', 'a', 's', 's'};
    const WdsInfo wds{1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0, 0}};
    struct Case {
        const char* what;
        int (*send)();
        NetFrameBytes want;
    };
    static const unsigned char* s_ssid = ssid;
    static const unsigned char* s_psk = psk;
    static const WdsInfo* s_wds = &wds;
    const Case cases[] = {
        {"reboot notice", [] { return iQtnMsgRebootNotice(); }, unit_frame(5)},
        {"frequency code", [] { return iQtnMsgSetChannelFreq(3); }, unit_frame(7, {3, 0})},
        {"DFS channel", [] { return iQtnMsgSetDfsChannel(108); }, unit_frame(7, {10, 0, 108})},
        {"SSID, 16 bytes from 12", [] { return iQtnMsgSetSsid(s_ssid); },
         unit_frame(11, Bytes(s_ssid, s_ssid + 16))},
        {"passphrase", [] { return iQtnMsgSetPasswd(s_psk); },
         unit_frame(12, Bytes(s_psk, s_psk + 16))},
        {"WDS record from 12", [] { return iQtnMsgSetWds(*s_wds); },
         unit_frame(16, {1, 0, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0})},
        {"status request, origin 1", [] { return iQtnMsgStatusRequest(); },
         unit_frame(17, {}, NET_MSG_ORIGIN_STATUS_REQUEST)},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.send(), 0) << c.what;
        const auto f = frame();
        ASSERT_TRUE(f) << c.what;
        EXPECT_EQ(*f, c.want) << c.what;
    }
}

TEST_F(QtnMsg, NoConnectionAndNullMessageAreRefused) {
    txtest::ConsoleWatch console;
    EXPECT_EQ(iQtnNetMsgSend(nullptr), -1);
    EXPECT_TRUE(console.wait_for("Invalid param."));
    vQtnLinkClose();
    EXPECT_EQ(Client_socket.load(), -1);
    EXPECT_EQ(iQtnMsgRebootNotice(), -1);
    EXPECT_TRUE(console.wait_for("Please Connect first."));
}

TEST_F(QtnMsg, FailedSendBreaksTheLinkButLeavesTheDescriptorToItsOwner) {
    const int fd = Client_socket.load();
    module_.reset(); // the module is gone
    txtest::ConsoleWatch console;
    // The first send may still be taken by the socket; the reset makes a later one fail.
    int rc = 0;
    for (int i = 0; i < 50 && rc == 0; ++i) {
        rc = iQtnMsgStatusRequest();
        if (rc == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(rc, -1);
    EXPECT_TRUE(console.wait_for("Server MSG send failed."));
    EXPECT_EQ(Client_socket.load(), -1);
    // Still allocated: the status thread may be waiting on it.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(iQtnMsgRebootNotice(), -1);
    EXPECT_TRUE(console.wait_for("Please Connect first."));
    vQtnLinkClose();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the owner's close releases it";
}

TEST_F(QtnMsg, FramesOfSeveralThreadsNeverInterleave) {
    // Big socket buffers are not needed: the module reads while they send.
    constexpr int kPerThread = 200;
    std::vector<std::thread> senders;
    for (std::uint8_t t = 1; t <= 3; ++t)
        senders.emplace_back([t] {
            const unsigned char text[16] = {t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t};
            for (int i = 0; i < kPerThread; ++i)
                (void)iQtnMsgSetSsid(text);
        });
    int seen[4] = {};
    for (int i = 0; i < 3 * kPerThread; ++i) {
        const auto f = frame();
        ASSERT_TRUE(f) << "frame " << i;
        const std::uint8_t t = (*f)[12];
        ASSERT_TRUE(t >= 1 && t <= 3);
        Bytes text(16, t);
        ASSERT_EQ(*f, unit_frame(11, text)) << "frame " << i << " is whole and of one sender";
        ++seen[t];
    }
    for (auto& s : senders)
        s.join();
    EXPECT_EQ(seen[1], kPerThread);
    EXPECT_EQ(seen[2], kPerThread);
    EXPECT_EQ(seen[3], kPerThread);
}

TEST_F(QtnMsg, SendToAModuleThatStopsReadingGivesUpInBoundedTime) {
    // The module never reads: the socket buffers fill and a send must fail
    // rather than hold its caller (a menu on the main thread) for good.
    const unsigned char text[16] = {};
    int rc = 0;
    for (int i = 0; i < 100000 && rc == 0; ++i)
        rc = iQtnMsgSetSsid(text);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(Client_socket.load(), -1);
}

} // namespace
