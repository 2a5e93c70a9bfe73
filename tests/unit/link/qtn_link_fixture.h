#pragma once
// The Wi-Fi module link with its far end in the test: a TCP pair on loopback
// whose unit end is published as the module connection.
#include <gtest/gtest.h>

#include <optional>

#include "link/qtn_msg.h"
#include "support/peer_wire.h"

namespace txtest {

class QtnLinkTest : public ::testing::Test {
protected:
    void SetUp() override { connect(); }
    void TearDown() override { vQtnLinkClose(); }

    void connect() {
        platform::Fd unit;
        ASSERT_TRUE(tcp_pair(module_, unit));
        ASSERT_EQ(iQtnLinkPublish(unit.release()), 0);
    }

    // The next frame the unit sent, within ms.
    std::optional<NetFrameBytes> frame(int ms = 2000) {
        NetFrameBytes f;
        if (!recv_exact(module_.get(), f.data(), f.size(), ms))
            return std::nullopt;
        return f;
    }

    platform::Fd module_; // the module's end
};

// A frame as the unit builds one: header, cmd, origin, the bytes from offset 12.
inline NetFrameBytes unit_frame(std::uint32_t cmd, const std::vector<std::uint8_t>& from12 = {},
                                std::uint32_t origin = NET_MSG_ORIGIN_UNIT) {
    NetFrameBytes f{};
    std::memcpy(f.data(), &NET_MSG_HEADER, 4);
    std::memcpy(f.data() + 4, &cmd, 4);
    std::memcpy(f.data() + 8, &origin, 4);
    std::copy(from12.begin(), from12.end(), f.begin() + NET_FRAME_OFF_PARAM);
    return f;
}

} // namespace txtest
