// The event journal in the running unit: read on board.sock, forwarded to the
// unit's system log (DIR/syslog.log), and kept across a reboot ordered from the
// front panel but not across a power cut.
#include "menu_panel_e2e.h"

#include <nlohmann/json.hpp>

#include "support/board_journal.h"

namespace {

using nlohmann::json;
using txtest::read_file;

class JournalE2E : public txtest::PanelUnitE2E {
protected:
    // Every event the unit holds now, following the pages.
    json all_events() { return txtest::board_events(sock_); }
    static const json* find(const json& events, const char* code, int boot) {
        for (const auto& e : events)
            if (e["code"] == code && e["boot"] == boot)
                return &e;
        return nullptr;
    }
    std::string reboots() const { return read_file(file("reboots")); }
};

TEST_F(JournalE2E, TellsAfterAMenuRebootWhyTheUnitRestartedButForgetsItAtAPowerCut) {
    start();
    json ev = all_events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0]["code"], "unit_started");
    EXPECT_EQ(ev[0]["text"], "power_on");
    // The same events in the system log, one line each.
    ASSERT_TRUE(txtest::wait_for_text(file("syslog.log"), " unit_started - seq=1 ", 5000))
        << read_file(file("syslog.log"));
    EXPECT_EQ(read_file(file("syslog.log")).rfind("<30>1 ", 0), 0u);

    // System > System reboot > Yes.
    ASSERT_TRUE(press("select"));
    ASSERT_TRUE(press("up", 6));
    ASSERT_TRUE(shows(txtest::kTopFirst));
    ASSERT_TRUE(press("down", 6));
    ASSERT_TRUE(press("select"));
    ASSERT_TRUE(press("down", 2));
    ASSERT_TRUE(press_until("select", {" System reboot? ", "    Yes/No      "}));
    ASSERT_TRUE(press("left"));
    ASSERT_TRUE(press_nowait("select"));
    ASSERT_TRUE(txtest::wait_until([&] { return !reboots().empty(); }, txtest::kUnitUpMs))
        << run_->output();
    ASSERT_TRUE(txtest::wait_until(
        [&] { return txtest::count_in_file(file("console.log"), txtest::kLoopReached) >= 2; },
        txtest::kUnitUpMs));

    ev = all_events();
    const json* before = find(ev, "unit_started", 1);
    const json* asked = find(ev, "reboot_requested", 1);
    const json* now = find(ev, "unit_started", 0);
    ASSERT_TRUE(before && asked && now) << ev.dump();
    EXPECT_EQ((*before)["text"], "power_on");
    EXPECT_EQ((*asked)["text"], "menu");
    EXPECT_EQ((*now)["text"], "ordered by menu");
    EXPECT_GT((*now)["seq"].get<std::uint32_t>(), (*asked)["seq"].get<std::uint32_t>());
    EXPECT_FALSE(txtest::file_exists(file("journal.tail")));
    EXPECT_NE(read_file(file("syslog.log")).find(" reboot_requested - "), std::string::npos);

    // A power cut: nothing was kept for it, the numbers start again.
    const std::string a = txtest::sock_request(file("txsim.sock"), "power cycle");
    ASSERT_NE(a.find("\"ok\":true"), std::string::npos) << a;
    ASSERT_TRUE(txtest::wait_until(
        [&] { return txtest::count_in_file(file("console.log"), txtest::kLoopReached) >= 3; },
        txtest::kUnitUpMs));
    ASSERT_TRUE(txtest::wait_until(
        [&] {
            ev = all_events();
            return !ev.empty() && ev[0]["seq"] == 1 && ev[0]["boot"] == 0;
        },
        txtest::kUnitUpMs))
        << ev.dump();
    EXPECT_EQ(ev[0]["text"], "power_on");
    EXPECT_EQ(find(ev, "reboot_requested", 1), nullptr);
}

} // namespace
