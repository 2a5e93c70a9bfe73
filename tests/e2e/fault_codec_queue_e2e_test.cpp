// The codec queue taken away under the unit and filled up: from inside the
// unit's IPC namespace, the queue is removed (as `ipcrm` would), then the new
// one is filled with messages nobody takes, then drained. The unit attaches
// the new queue by itself and answers the codec's request on it, keeps its
// panel live while the queue is full, and answers again once there is room.
// (A burst of requests from the codec itself is in the codec tests.)
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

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

constexpr txtest::ChildMode kChildModes[] = {{"queue", child_queue}};
const bool g_child = txtest::run_child_mode(kChildModes, std::size(kChildModes));

TEST(CodecQueueFaults, RemovedQueueIsAttachedAgainAndAFullOneHoldsNothingUp) {
    (void)g_child;
    txtest::TempDir tmp;
    txtest::TxsimOptions o;
    o.dir = tmp.file("unit");
    o.no_emulators = false;
    // The test stands for the codec process.
    o.args = {"--no-camera", "--no-codec", "--no-peer"};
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

} // namespace
