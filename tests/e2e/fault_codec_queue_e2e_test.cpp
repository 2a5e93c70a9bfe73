// The codec queue taken away under the unit and filled up: from inside the
// unit's IPC namespace, the queue is removed (as `ipcrm` would), then the new
// one is filled with messages nobody takes, then drained. The unit attaches
// the new queue by itself and answers the codec's request on it, keeps its
// panel live while the queue is full, and answers again once there is room.
// A queue that is full at the moment a new input appears holds the encoder
// start back only until there is room: the start goes in once, the peer is
// told the format all the same. (A burst of requests from the codec itself is
// in the codec tests.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "codec/msg_queue.h"
#include "support/txsim_harness.h"

namespace {

using txtest::read_file;
using txtest::sock_request;

constexpr int kUpMs = 30000;
constexpr int kEventMs = 10000;

struct Msg {
    long mtype;
    unsigned char mtext[MSG_QUEUE_TEXT_SIZE];
};

// Sends the codec's request CODE and waits (bounded) for the unit's answer
// ANSWER on the queue; messages of other codes are put aside and counted.
bool request_answered(int qid, std::uint32_t code, std::uint32_t answer) {
    Msg m{};
    m.mtype = MSG_TYPE_FROM_CODEC;
    std::memcpy(m.mtext, &code, sizeof code);
    if (::msgsnd(qid, &m, sizeof m.mtext, IPC_NOWAIT) != 0)
        return false;
    return txtest::wait_until(
        [&] {
            Msg in{};
            while (::msgrcv(qid, &in, sizeof in.mtext, MSG_TYPE_TO_CODEC, IPC_NOWAIT) >= 0) {
                std::uint32_t got = 0;
                std::memcpy(&got, in.mtext, sizeof got);
                if (got == answer)
                    return true;
            }
            return false;
        },
        kEventMs);
}

// The front panel still opens and closes the menu.
bool panel_live(const std::string& board) {
    bool open = false;
    for (int i = 0; i < 3 && !open; ++i) {
        sock_request(board, "press select");
        open = txtest::wait_until(
            [&] { return sock_request(board, "lcd").find("setup") != std::string::npos; }, 3000);
    }
    sock_request(board, "press exit");
    return open && txtest::wait_until(
                       [&] { return sock_request(board, "lcd").find("dB") != std::string::npos; },
                       kEventMs);
}

int child_queue() {
    const std::string dir = std::getenv("TXSIM_DIR") != nullptr ? std::getenv("TXSIM_DIR") : ".";
    const std::string board = dir + "/board.sock";
    std::ostringstream out;
    if (!txtest::wait_for_loop(dir, kUpMs))
        return 90;
    const key_t key = ::ftok((dir + "/root/var/msgqueue").c_str(), MSG_QUEUE_KEY_ID);
    const int old_id = ::msgget(key, 0);
    out << "found=" << (old_id >= 0) << "\n";
    out << "answered_before=" << request_answered(old_id, 3, 1) << "\n";

    // Removed: the unit's listener meets it gone and attaches a new queue.
    out << "removed=" << (::msgctl(old_id, IPC_RMID, nullptr) == 0) << "\n";
    int new_id = -1;
    out << "recreated="
        << txtest::wait_until(
               [&] {
                   new_id = ::msgget(key, 0);
                   return new_id >= 0 && new_id != old_id;
               },
               kEventMs)
        << "\n";
    out << "answered_new=" << (new_id >= 0 && request_answered(new_id, 5, 4)) << "\n";

    // Filled with messages for the codec that nobody takes.
    Msg junk{};
    junk.mtype = MSG_TYPE_TO_CODEC;
    int put = 0;
    while (put < 100000 && ::msgsnd(new_id, &junk, sizeof junk.mtext, IPC_NOWAIT) == 0)
        ++put;
    out << "full=" << (errno == EAGAIN && put > 0) << "\n";
    out << "panel_while_full=" << panel_live(board) << "\n";
    // Drained: the unit answers again.
    Msg in{};
    int taken = 0;
    while (taken < 100000 &&
           ::msgrcv(new_id, &in, sizeof in.mtext, MSG_TYPE_TO_CODEC, IPC_NOWAIT) >= 0)
        ++taken;
    out << "answered_after=" << request_answered(new_id, 3, 1) << "\n";
    out << "panel_after=" << panel_live(board) << "\n";
    txtest::write_file(dir + "/queue_probe.txt", out.str());
    return 0;
}

// The codec queue full while the input appears, for TXSIM_TEST_HOLD_MS; then
// drained. What the unit sent, and what the peer and console show, go into
// start_probe.txt.
constexpr char kHoldVar[] = "TXSIM_TEST_HOLD_MS";
constexpr std::uint32_t kJunkCode = 0xEEEE;

int child_start_held() {
    const std::string dir = std::getenv("TXSIM_DIR") != nullptr ? std::getenv("TXSIM_DIR") : ".";
    const int hold_ms = std::getenv(kHoldVar) != nullptr ? std::atoi(std::getenv(kHoldVar)) : 0;
    std::ostringstream out;
    if (!txtest::wait_for_loop(dir, kUpMs) ||
        !txtest::wait_for_text(dir + "/peer.log", "rx 187 ServerHello", kUpMs))
        return 90;
    const key_t key = ::ftok((dir + "/root/var/msgqueue").c_str(), MSG_QUEUE_KEY_ID);
    const int qid = ::msgget(key, 0);
    // Takes the unit's commands off the queue as "CODE" or "13:FORMAT".
    std::vector<std::string> got;
    const auto take = [&] {
        Msg in{};
        while (::msgrcv(qid, &in, sizeof in.mtext, MSG_TYPE_TO_CODEC, IPC_NOWAIT) >= 0) {
            std::uint32_t code = 0;
            std::memcpy(&code, in.mtext, sizeof code);
            if (code == kJunkCode)
                continue;
            std::string c = std::to_string(code);
            if (code == 13)
                c += ":" + std::to_string(in.mtext[4]);
            got.push_back(c);
        }
    };
    const auto has = [&](const std::string& c) {
        take();
        return std::find(got.begin(), got.end(), c) != got.end();
    };
    // The peer's address goes to the codec process before any input.
    out << "reported=" << txtest::wait_until([&] { return has("16"); }, kEventMs) << "\n";
    got.clear();

    Msg junk{};
    junk.mtype = MSG_TYPE_TO_CODEC;
    std::memcpy(junk.mtext, &kJunkCode, sizeof kJunkCode);
    int put = 0;
    while (put < 100000 && ::msgsnd(qid, &junk, sizeof junk.mtext, IPC_NOWAIT) == 0)
        ++put;
    out << "full=" << (errno == EAGAIN && put > 0) << "\n";
    const std::string board = dir + "/board.sock";
    out << "input="
        << (txtest::sock_request(board, "sdi 24").find("\"ok\":true") != std::string::npos) << "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    take(); // room again
    out << "started=" << txtest::wait_until([&] { return has("13:24"); }, kEventMs) << "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a second start must not come
    take();
    out << "starts=" << std::count(got.begin(), got.end(), "13:24") << "\n";
    out << "commands=";
    for (const std::string& c : got)
        out << c << " ";
    out << "\n";
    out << "peer_told="
        << txtest::wait_for_text(dir + "/peer.log", "rx 6 StartDecode format=24", kEventMs) << "\n";
    txtest::write_file(dir + "/start_probe.txt", out.str());
    return 0;
}

constexpr txtest::ChildMode kChildModes[] = {{"queue", child_queue},
                                             {"start_held", child_start_held}};
const bool g_child = txtest::run_child_mode(kChildModes, std::size(kChildModes));

TEST(CodecQueueFaults, RemovedQueueIsAttachedAgainAndAFullOneHoldsNothingUp) {
    (void)g_child;
    txtest::TempDir tmp;
    // The test stands for the codec process.
    txtest::TxsimOptions o =
        txtest::lab_options(tmp.file("unit"), {"--no-camera", "--no-codec", "--no-peer"});
    o.cmd = txtest::child_command();
    o.env = {std::string(txtest::kChildModeVar) + "=queue"};
    const auto r = txtest::run_txsim(o, 120000);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string probe = read_file(o.dir + "/queue_probe.txt");
    for (const char* key : {"found", "answered_before", "removed", "recreated", "answered_new",
                            "full", "panel_while_full", "answered_after", "panel_after"})
        EXPECT_NE(probe.find(std::string(key) + "=1\n"), std::string::npos)
            << key << "\n"
            << probe << read_file(o.dir + "/console.log");
}

TEST(CodecQueueFaults, AStartTheFullQueueHeldBackGoesInOnceWhenThereIsRoom) {
    struct Case {
        int hold_ms;
        bool later_try; // longer than a sender waits for room
    } const cases[] = {{300, false}, {2000, true}, {6000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hold_ms) + " ms");
        txtest::TempDir tmp;
        // The test stands for the codec process; the peer emulator is there.
        txtest::TxsimOptions o =
            txtest::lab_options(tmp.file("unit"), {"--no-camera", "--no-codec", "--no-wifi"});
        o.cmd = txtest::child_command();
        o.env = {std::string(txtest::kChildModeVar) + "=start_held",
                 std::string(kHoldVar) + "=" + std::to_string(c.hold_ms)};
        const auto r = txtest::run_txsim(o, 90000);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::string probe = read_file(o.dir + "/start_probe.txt");
        const std::string console = read_file(o.dir + "/console.log");
        for (const char* key :
             {"reported=1", "full=1", "input=1", "started=1", "starts=1", "peer_told=1"})
            EXPECT_NE(probe.find(std::string(key) + "\n"), std::string::npos) << key << "\n"
                                                                              << probe << console;
        EXPECT_EQ(txtest::count_in_file(o.dir + "/console.log", "encoder not started with 24"),
                  c.later_try ? 1u : 0u)
            << console;
        EXPECT_EQ(
            txtest::count_in_file(o.dir + "/console.log", "encoder started with 24 on a later try"),
            c.later_try ? 1u : 0u)
            << console;
    }
}

} // namespace
