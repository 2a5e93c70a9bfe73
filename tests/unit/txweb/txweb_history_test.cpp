// The last hour of link quality: one point a second at most, an hour kept in
// the ring, gaps and unknown figures as nulls.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "history.h"

namespace {

using nlohmann::json;
using txweb::History;

std::string status(int bars, int snr, int speed, const char* link, const char* setting,
                   const char* now) {
    return json{{"v", 1},
                {"ok", true},
                {"module", {{"link", link}, {"bars", bars}, {"snr", snr}, {"link_speed", speed}}},
                {"encoder", {{"bitrate", setting}, {"bitrate_now", now}}}}
        .dump();
}

json render(const History& h, std::int64_t now) {
    const json j = json::parse(h.render(now), nullptr, false);
    EXPECT_TRUE(j.is_object()) << h.render(now);
    // Every column as long as the time column.
    for (const char* c : {"bars", "snr", "link_speed", "bitrate", "bitrate_auto"})
        EXPECT_EQ(j.at(c).size(), j.at("t").size()) << c;
    return j;
}

constexpr std::int64_t kT0 = 1800000000;

// The figures of a status, and what is unknown in one.
TEST(TxwebHistory, FiguresAndNulls) {
    auto h = std::make_unique<History>();
    h->add_status(kT0, status(3, 27, 130, "up", "auto", "10"));
    // Module down: SNR and speed are no measurement; AUTO not chosen yet.
    h->add_status(kT0 + 1, status(0, 0, 0, "down", "auto", "auto"));
    h->add_status(kT0 + 2, R"({"v":1,"ok":true,"module":{"bars":null},"encoder":{}})");
    h->add_status(kT0 + 3, R"({"v":1,"ok":false,"error":"x","code":"busy"})");
    h->add_status(kT0 + 4, "not json");
    h->add_status(kT0 + 5, status(4, -3, 6, "up", "5", "5"));
    const json j = render(*h, kT0 + 5);
    EXPECT_EQ(j.at("t"), json({kT0, kT0 + 1, kT0 + 2, kT0 + 3, kT0 + 4, kT0 + 5}));
    EXPECT_EQ(j.at("bars"), json::parse("[3,0,null,null,null,4]"));
    EXPECT_EQ(j.at("snr"), json::parse("[27,null,null,null,null,-3]"));
    EXPECT_EQ(j.at("link_speed"), json::parse("[130,null,null,null,null,6]"));
    EXPECT_EQ(j.at("bitrate"), json::parse("[10,null,null,null,null,5]"));
    EXPECT_EQ(j.at("bitrate_auto"), json::parse("[1,1,null,null,null,0]"));
    EXPECT_EQ(j.at("ok"), true);
}

// Many statuses within one second make one point, the newest.
TEST(TxwebHistory, OnePointASecondAtMost) {
    auto h = std::make_unique<History>();
    for (int i = 0; i < 40; ++i)
        h->add_status(kT0 + i / 4, status(i % 5, i, 1, "up", "10", "10"));
    EXPECT_EQ(h->size(), 10u);
    const json j = render(*h, kT0 + 10);
    ASSERT_EQ(j.at("t").size(), 10u);
    EXPECT_EQ(j.at("snr")[0], 3);
    EXPECT_EQ(j.at("snr")[9], 39);
}

// More than an hour: the ring keeps the newest 3600 seconds, oldest first, and
// render gives only what is within the hour before now.
TEST(TxwebHistory, WrapsAroundAfterAnHour) {
    auto h = std::make_unique<History>();
    const int total = 3600 * 2 + 123;
    for (int i = 0; i < total; ++i)
        h->add_status(kT0 + i, status(i % 5, i, 1, "up", "10", "10"));
    EXPECT_EQ(h->size(), txweb::kHistoryPoints);
    const std::int64_t now = kT0 + total - 1;
    json j = render(*h, now);
    ASSERT_EQ(j.at("t").size(), 3600u);
    EXPECT_EQ(j.at("t")[0], now - 3599);
    EXPECT_EQ(j.at("t")[3599], now);
    EXPECT_EQ(j.at("snr")[3599], total - 1);
    for (std::size_t i = 1; i < 3600; ++i)
        ASSERT_EQ(j.at("t")[i].get<std::int64_t>(), j.at("t")[i - 1].get<std::int64_t>() + 1);
    // Later on, with nothing new, the hour slides past the points.
    j = render(*h, now + 3000);
    EXPECT_EQ(j.at("t").size(), 600u);
    j = render(*h, now + 3600);
    EXPECT_EQ(j.at("t").size(), 0u);
    EXPECT_EQ(j.at("bars").size(), 0u);
}

// A silence (unit away, txweb not fed) shows as one row of nulls after the last
// point before it, so a chart does not draw a line across it; a clock set back
// starts anew.
TEST(TxwebHistory, GapsAndClockSteps) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> at;
        std::vector<std::int64_t> t; // rendered times
        std::vector<bool> known;     // bars known per rendered row
    };
    const Case cases[] = {
        {"no gap", {0, 1, 2, 7}, {0, 1, 2, 7}, {true, true, true, true}},
        {"a gap", {0, 1, 8, 9}, {0, 1, 2, 8, 9}, {true, true, false, true, true}},
        {"two gaps", {0, 10, 30}, {0, 1, 10, 11, 30}, {true, false, true, false, true}},
        {"clock set back", {100, 101, 50, 51}, {50, 51}, {true, true}},
    };
    for (const Case& c : cases) {
        auto h = std::make_unique<History>();
        for (std::int64_t s : c.at)
            h->add_status(kT0 + s, status(2, 20, 50, "up", "10", "10"));
        const json j = render(*h, kT0 + 200);
        std::vector<std::int64_t> t;
        std::vector<bool> known;
        for (std::size_t i = 0; i < j.at("t").size(); ++i) {
            t.push_back(j.at("t")[i].get<std::int64_t>() - kT0);
            known.push_back(!j.at("bars")[i].is_null());
            EXPECT_EQ(j.at("bars")[i].is_null(), j.at("bitrate_auto")[i].is_null()) << c.what;
        }
        EXPECT_EQ(t, c.t) << c.what;
        EXPECT_EQ(known, c.known) << c.what;
    }
}

} // namespace
