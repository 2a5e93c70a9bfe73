// Every control socket of the running virtual unit: clients that connect and
// stay silent, more than there are slots, do not lock a later client out.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

#include "platform/fd.h"
#include "support/txsim_harness.h"
#include "support/unix_client.h"

namespace {

constexpr int kEventMs = 15000;

// Connects without sending anything; the connection may still wait in the
// server's backlog (a non-blocking connect to a full backlog fails, which is
// fine: the server then has more waiting than it can take anyway).
platform::Fd connect_silent(const std::string& path) {
    return txtest::unix_connect(path, 0, true);
}

} // namespace

TEST(ControlSockIdleE2E, NineSilentClientsDoNotLockOutTheTenthOnAnySocket) {
    txtest::TempDir tmp;
    // Every emulator: the codec, peer, Wi-Fi and camera.
    txtest::TxsimOptions o = txtest::lab_options(tmp.file("unit"));
    txtest::Txsim run(o);
    ASSERT_TRUE(txtest::wait_for_loop(o.dir, kEventMs))
        << run.output() << txtest::read_file(o.dir + "/console.log");
    struct Case {
        const char* sock;
        const char* request;
        const char* answer_starts;
    };
    const Case cases[] = {
        {"txsim.sock", "state", "{\"power\":\"on\""},
        {"board.sock", "leds", "{"},
        {"codec.sock", "state", "{"},
        {"peer.sock", "state", "{"},
        {"wifi.sock", "state", "{"},
        {"camera.sock", "state", "{"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sock);
        const std::string path = o.dir + "/" + c.sock;
        std::string answer;
        ASSERT_TRUE(txtest::wait_until(
            [&] {
                answer = txtest::sock_request(path, c.request);
                return !answer.empty();
            },
            kEventMs))
            << "no answer before the silent clients";
        std::vector<platform::Fd> silent;
        for (int i = 0; i < 9; ++i)
            silent.push_back(connect_silent(path));
        ASSERT_TRUE(silent.front().valid());
        // Answered within sock_request's 5 s receive timeout.
        answer = txtest::sock_request(path, c.request);
        EXPECT_EQ(answer.rfind(c.answer_starts, 0), 0u) << answer;
        EXPECT_EQ(answer.empty() ? ' ' : answer.back(), '\n');
    }
}
