// Whole control frames out of a TCP byte stream, however it is cut.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "link/frame_reader.h"
#include "support/peer_wire.h"

namespace {

using txtest::send_all;

// A frame whose every byte tells its position and the frame it belongs to.
NetFrameBytes numbered(std::uint8_t tag) {
    NetFrameBytes f = txtest::peer_frame(PEER_CMD_UART_DATA, tag);
    for (std::size_t i = NET_FRAME_OFF_DATA; i < f.size(); ++i)
        f[i] = static_cast<std::uint8_t>(i * 7 + tag);
    return f;
}

class FrameReader : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(txtest::tcp_pair(peer_, unit_)); }

    platform::Fd peer_; // what the far end writes into
    platform::Fd unit_; // what the reader reads from
    NetFrameReader reader_;
};

TEST_F(FrameReader, FrameSplitAtEveryByteBoundaryIsReassembled) {
    for (std::size_t cut = 1; cut < NET_MSG_FRAME_SIZE; ++cut) {
        const NetFrameBytes f = numbered(static_cast<std::uint8_t>(cut));
        ASSERT_TRUE(send_all(peer_.get(), f.data(), cut));
        // The first part alone is no frame; it is kept for the next call.
        int tries = 0;
        do {
            ASSERT_EQ(iNetFrameRead(&reader_, unit_.get(), 5), NET_FRAME_TIMEOUT) << "cut " << cut;
        } while (reader_.have < cut && ++tries < 400);
        ASSERT_EQ(reader_.have, cut);
        ASSERT_TRUE(send_all(peer_.get(), f.data() + cut, f.size() - cut));
        ASSERT_EQ(iNetFrameRead(&reader_, unit_.get(), 2000), NET_FRAME_READY) << "cut " << cut;
        ASSERT_EQ(reader_.buf, f) << "cut " << cut;
    }
}

TEST_F(FrameReader, BlockingReadWaitsForEveryPiece) {
    const NetFrameBytes f = numbered(1);
    std::thread writer([&] {
        txtest::send_in_pieces(peer_.get(), f.data(), f.size(), {1, 4, 13, 300});
    });
    EXPECT_EQ(iNetFrameRead(&reader_, unit_.get(), -1), NET_FRAME_READY);
    writer.join();
    EXPECT_EQ(reader_.buf, f);
}

TEST_F(FrameReader, FarEndSendingByteByByteCannotStretchTheWait) {
    // One byte every 10 ms: each piece comes well within the time-out, the
    // whole frame would take more than 5 s.
    const NetFrameBytes f = numbered(3);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::size_t i = 0; i < f.size() && !stop.load(); ++i) {
            if (!send_all(peer_.get(), f.data() + i, 1))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const int r = iNetFrameRead(&reader_, unit_.get(), 150);
    const auto took = std::chrono::steady_clock::now() - start;
    stop.store(true);
    writer.join();
    EXPECT_EQ(r, NET_FRAME_TIMEOUT);
    EXPECT_LT(took, std::chrono::milliseconds(1000)) << "one deadline for the whole frame";
    EXPECT_GT(reader_.have, 0u) << "the bytes read so far are kept";
    EXPECT_LT(reader_.have, f.size());
}

TEST_F(FrameReader, SegmentsHoldingMoreThanOneFrameAreCutAtFrameEnds) {
    // Two whole frames in one send, then a frame and a half, then the other half.
    const NetFrameBytes a = numbered(1), b = numbered(2), c = numbered(3), d = numbered(4);
    std::vector<std::uint8_t> two(a.begin(), a.end());
    two.insert(two.end(), b.begin(), b.end());
    ASSERT_TRUE(send_all(peer_.get(), two.data(), two.size()));
    std::vector<std::uint8_t> one_and_half(c.begin(), c.end());
    one_and_half.insert(one_and_half.end(), d.begin(), d.begin() + 262);
    ASSERT_TRUE(send_all(peer_.get(), one_and_half.data(), one_and_half.size()));

    for (const NetFrameBytes* want : {&a, &b, &c}) {
        ASSERT_EQ(iNetFrameRead(&reader_, unit_.get(), 2000), NET_FRAME_READY);
        EXPECT_EQ(reader_.buf, *want);
    }
    EXPECT_EQ(iNetFrameRead(&reader_, unit_.get(), 100), NET_FRAME_TIMEOUT);
    ASSERT_TRUE(send_all(peer_.get(), d.data() + 262, d.size() - 262));
    ASSERT_EQ(iNetFrameRead(&reader_, unit_.get(), 2000), NET_FRAME_READY);
    EXPECT_EQ(reader_.buf, d);
}

TEST_F(FrameReader, EndOfStreamMidFrameIsAClose) {
    const NetFrameBytes f = numbered(9);
    ASSERT_TRUE(send_all(peer_.get(), f.data(), 100));
    peer_.reset();
    EXPECT_EQ(iNetFrameRead(&reader_, unit_.get(), 2000), NET_FRAME_CLOSED);
    EXPECT_EQ(reader_.have, 0u);
}

TEST_F(FrameReader, ResetDropsAPartialFrame) {
    const NetFrameBytes junk = numbered(5), f = numbered(6);
    ASSERT_TRUE(send_all(peer_.get(), junk.data(), 30));
    ASSERT_EQ(iNetFrameRead(&reader_, unit_.get(), 100), NET_FRAME_TIMEOUT);
    vNetFrameReaderReset(&reader_);
    ASSERT_TRUE(send_all(peer_.get(), f.data(), f.size()));
    ASSERT_EQ(iNetFrameRead(&reader_, unit_.get(), 2000), NET_FRAME_READY);
    EXPECT_EQ(reader_.buf, f);
}

TEST(FrameReaderErrors, ReceiveOnABadDescriptorFails) {
    NetFrameReader r;
    EXPECT_EQ(iNetFrameRead(&r, -1, -1), NET_FRAME_ERROR);
}

} // namespace
