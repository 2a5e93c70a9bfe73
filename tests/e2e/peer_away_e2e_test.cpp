// The peer away while the SDI input changes, with the peer-unit and codec
// emulators in the lab: whichever way its connection ended (closed, reset, or
// left half-open while the peer went silent until the unit declared it lost),
// and whether the input changed while it was away or during the encoder's
// restart wait, the peer's next connection ends up decoding the format the
// codec encodes, told once on that connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/lab_unit.h"
#include "support/txsim_harness.h"

namespace {

using txtest::answer_ok;
using txtest::count_in_file;
using txtest::kPeerGreeted;
using txtest::read_file;
using txtest::sock_request;

constexpr int kUpMs = 30000;
constexpr int kEventMs = 15000; // a restart: its 5 s wait and the passes around it
constexpr int kLossMs = 45000;  // the heartbeat's 25 s and the passes around it
constexpr char kDecode[] = "rx 6 StartDecode format=";

enum class Gone { fin, rst, abandoned };
enum class When { away, restart_wait };

class PeerAway : public txtest::LabUnitTest {
protected:
    void SetUp() override { start({"--no-wifi", "--no-camera"}, kUpMs, kEventMs); }
    bool peer(const std::string& line) const {
        return answer_ok(sock_request(file("peer.sock"), line));
    }
    bool sdi(int code) const {
        return answer_ok(sock_request(file("board.sock"), "sdi " + std::to_string(code)));
    }
    int encoding() const {
        const nlohmann::json st =
            nlohmann::json::parse(sock_request(file("codec.sock"), "state"), nullptr, false);
        return st.is_object() && st["encoding"]["format"].is_number()
                   ? st["encoding"]["format"].get<int>()
                   : -1;
    }
    // The decode starts the peer got on its latest connection, as format codes.
    std::vector<int> told_on_this_connection() const {
        const std::string log = read_file(file("peer.log"));
        const std::size_t since = log.rfind("tcp connected");
        std::vector<int> out;
        if (since == std::string::npos)
            return out;
        for (std::size_t at = log.find(kDecode, since); at != std::string::npos;
             at = log.find(kDecode, at + 1))
            out.push_back(std::atoi(log.c_str() + at + sizeof kDecode - 1));
        return out;
    }
    std::string logs() const {
        return "---- peer.log\n" + read_file(file("peer.log")) + "---- codec.log\n" +
               read_file(file("codec.log")) + "---- console.log\n" + read_file(file("console.log"));
    }
};

TEST_F(PeerAway, TheNextConnectionDecodesWhatTheCodecEncodes) {
    struct Case {
        const char* name;
        Gone gone;
        When when;
    } const cases[] = {
        {"closed, input changed while away", Gone::fin, When::away},
        {"closed during the restart wait", Gone::fin, When::restart_wait},
        {"reset, input changed while away", Gone::rst, When::away},
        {"reset during the restart wait", Gone::rst, When::restart_wait},
        {"abandoned until lost, input changed while away", Gone::abandoned, When::away},
        {"abandoned, lost during the restart wait", Gone::abandoned, When::restart_wait},
    };
    const int formats[] = {24, 10, 13, 14, 15, 16, 17};
    ASSERT_TRUE(sdi(formats[0]));
    ASSERT_TRUE(txtest::wait_until(
        [&] {
            const std::vector<int> t = told_on_this_connection();
            return encoding() == formats[0] && !t.empty() && t.back() == formats[0];
        },
        kEventMs))
        << logs();

    int next = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int to = formats[next++];
        const std::string console = "console.log";
        const std::size_t hellos = count_in_file(file("peer.log"), kPeerGreeted);
        const std::size_t stops = count_in_file(file("codec.log"), "rx 14 StopVideoCapEncProc");
        const std::size_t losses = count_in_file(file(console), "network connect timeout");

        // How the connection goes: the unit sees a FIN or a reset at once; an
        // abandoned one stays open with the peer silent until the loss.
        const auto go = [&] {
            if (c.gone == Gone::abandoned) {
                ASSERT_TRUE(peer("heartbeat off"));
                ASSERT_TRUE(peer("tcp abandon"));
                return;
            }
            const bool fin = c.gone == Gone::fin;
            const char* seen =
                fin ? "Server Get a 0 Length message." : "Recev Server Socket failed.";
            const std::size_t before = count_in_file(file(console), seen);
            ASSERT_TRUE(peer(fin ? "tcp drop" : "tcp reset"));
            ASSERT_TRUE(another(console, seen, before)) << logs();
        };
        const auto come_back = [&] {
            ASSERT_TRUE(peer(c.gone == Gone::abandoned ? "heartbeat on" : "tcp connect"));
            ASSERT_TRUE(another("peer.log", kPeerGreeted, hellos)) << logs();
        };

        if (c.when == When::away) {
            ASSERT_NO_FATAL_FAILURE(go());
            ASSERT_TRUE(sdi(to));
            // The unit restarts the encoder with the new format meanwhile.
            ASSERT_TRUE(txtest::wait_until([&] { return encoding() == to; }, kEventMs)) << logs();
            if (c.gone == Gone::abandoned) {
                ASSERT_TRUE(another(console, "network connect timeout", losses, kLossMs)) << logs();
            }
            ASSERT_NO_FATAL_FAILURE(come_back());
        } else if (c.gone == Gone::abandoned) {
            // The input changes just before the loss, which then falls into the
            // restart wait; the peer comes back after it.
            ASSERT_NO_FATAL_FAILURE(go());
            const std::size_t fourth = count_in_file(file(console), "select timeout 4*****");
            ASSERT_TRUE(another(console, "select timeout 4*****", fourth, kLossMs)) << logs();
            ASSERT_TRUE(sdi(to));
            ASSERT_TRUE(another(console, "network connect timeout", losses, kEventMs)) << logs();
            EXPECT_TRUE(txtest::wait_for_text(
                file(console), "peer lost, encoder not restarted with " + std::to_string(to),
                kEventMs))
                << "the loss fell into the restart wait\n"
                << logs();
            ASSERT_NO_FATAL_FAILURE(come_back());
        } else {
            // The connection ends and the peer is back, all within the wait.
            const std::string started =
                "rx 13 StartVideoCapEncProc format=" + std::to_string(to) + " ";
            const std::size_t starts = count_in_file(file("codec.log"), started);
            ASSERT_TRUE(sdi(to));
            ASSERT_TRUE(another("codec.log", "rx 14 StopVideoCapEncProc", stops)) << logs();
            ASSERT_NO_FATAL_FAILURE(go());
            ASSERT_NO_FATAL_FAILURE(come_back());
            EXPECT_EQ(count_in_file(file("codec.log"), started), starts)
                << "the peer was back before the encoder started again\n"
                << logs();
        }

        EXPECT_TRUE(txtest::wait_until(
            [&] { return encoding() == to && told_on_this_connection() == std::vector<int>{to}; },
            kEventMs))
            << "told once, on its new connection, the format the codec encodes\n"
            << logs();
    }
}

} // namespace
