#pragma once
// The front panel of a running virtual unit, driven only through board.sock:
// presses, and the LCD read back until it shows what is expected (bounded).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "params/sys_param_record.h"
#include "support/txsim_harness.h"

namespace txtest {

using Rows = std::array<std::string, 2>;

constexpr int kUnitUpMs = 20000;
constexpr int kPanelMs = 6000;

// The "lcd" answer's two rows (codes outside ASCII show as '.').
inline Rows read_rows(const std::string& sock) {
    const std::string a = sock_request(sock, "lcd");
    Rows out;
    std::size_t pos = a.find("\"rows\":[\"");
    if (pos == std::string::npos)
        return out;
    pos += 9;
    out[0] = a.substr(pos, 16);
    pos = a.find("\",\"", pos);
    if (pos != std::string::npos)
        out[1] = a.substr(pos + 3, 16);
    return out;
}

// A unit in its own sandbox with the Wi-Fi module emulator in the lab.
class PanelUnitE2E : public testing::Test {
protected:
    void start() {
        const TxsimOptions o = lab_options(dir(), {"--no-codec", "--no-peer", "--no-camera"});
        run_.reset(new Txsim(o));
        sock_ = dir() + "/board.sock";
        ASSERT_TRUE(wait_for_loop(dir(), kUnitUpMs)) << run_->output() << console();
    }
    std::string dir() const { return tmp_.file("unit"); }
    std::string file(const std::string& rel) const { return dir() + "/" + rel; }
    std::string console() const { return read_file(file("console.log")); }

    // Waits until the Wi-Fi module has answered the unit's status request.
    ::testing::AssertionResult module_reported() {
        if (wait_for_text(file("wifi.log"), "tx 17 Status", kUnitUpMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << read_file(file("wifi.log"));
    }

    ::testing::AssertionResult press(const char* button, int times = 1) {
        for (int i = 0; i < times; ++i) {
            const std::string a = sock_request(sock_, std::string("press ") + button);
            // Answered once the unit is done with the press and its screen is
            // drawn, so the next press is a press of its own.
            if (a.find("\"ok\":true") == std::string::npos)
                return ::testing::AssertionFailure() << "press " << button << ": " << a;
        }
        return ::testing::AssertionSuccess();
    }
    // A press whose action outlasts a press's answer (an update, a restart):
    // answered at the release.
    ::testing::AssertionResult press_nowait(const char* button) {
        const std::string a = sock_request(sock_, std::string("press ") + button + " nowait");
        if (a.find("\"ok\":true") == std::string::npos)
            return ::testing::AssertionFailure() << "press " << button << " nowait: " << a;
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult shows(const Rows& want, int ms = kPanelMs) {
        Rows now;
        wait_until(
            [&] {
                now = read_rows(sock_);
                return now == want;
            },
            ms);
        if (now == want)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "LCD [" << now[0] << "][" << now[1] << "], want ["
                                             << want[0] << "][" << want[1] << "]";
    }
    ::testing::AssertionResult press_until(const char* button, const Rows& want) {
        ::testing::AssertionResult r = press(button);
        return r ? shows(want) : r;
    }

    // Bytes of the settings file at a record offset.
    std::string settings_at(std::size_t off, std::size_t len) const {
        const std::string s = read_file(file("sysconfig"));
        return s.size() >= off + len ? s.substr(off, len) : std::string();
    }

    TempDir tmp_;
    std::unique_ptr<Txsim> run_;
    std::string sock_;
};

const Rows kTopFirst = {".Wireless setup ", " Network setup ."};

} // namespace txtest
