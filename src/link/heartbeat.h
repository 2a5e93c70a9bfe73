#pragma once
// The heartbeat: the peer unit sends datagrams to UDP port 5310, the unit
// answers each with the current video format and bit rate. Five waits of 5 s in
// a row without a datagram declare the peer lost: the decoder is marked lost
// (255), the encoder stopped, the peer connection closed and a fresh message
// task started, and the link state set to -1. Until then the sender of the
// last datagram counted is the peer's address (gHeartbeatPeerAddr).
//
// Datagrams from the heartbeat's own address and port, and datagrams that are
// themselves answers (they carry HEARTBEAT_ANSWER_TEXT), are neither answered
// nor counted, so the unit never answers itself or bounces answers with another
// unit or an echo service. Answers go out at 20 a second at most; a datagram
// left unanswered still counts for the loss rule.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

constexpr std::uint16_t HEARTBEAT_PORT = 5310;
// Longest datagram read from the peer; of its content only the answer text is
// looked for.
constexpr std::size_t HEARTBEAT_RECV_MAX = 256;
// Waits without a datagram after which the peer is lost: more than this many.
constexpr int HEARTBEAT_MAX_MISSES = 4;
constexpr int HEARTBEAT_WAIT_MS = 5000;

// The answer datagram, 20 bytes.
struct HeartbeatAnswer {
    std::uint8_t ucFormat;  // low byte of m_videoFomat
    std::uint8_t ucBitRate; // low byte of m_videoBit
    char text[15];          // "TX Heartbeat!\n" with its zero
    std::uint8_t reserved[3];
};
static_assert(sizeof(HeartbeatAnswer) == 20, "heartbeat answer is 20 bytes");
static_assert(offsetof(HeartbeatAnswer, ucFormat) == 0, "format at 0");
static_assert(offsetof(HeartbeatAnswer, ucBitRate) == 1, "bit rate at 1");
static_assert(offsetof(HeartbeatAnswer, text) == 2, "text at 2");
static_assert(offsetof(HeartbeatAnswer, reserved) == 17, "zeros at 17..19");

constexpr char HEARTBEAT_ANSWER_TEXT[] = "TX Heartbeat!\n";
static_assert(sizeof(HEARTBEAT_ANSWER_TEXT) == sizeof(HeartbeatAnswer::text),
              "answer text fills its field with its zero");

// The heartbeat socket's descriptor, -1 while there is none.
extern std::atomic<int> iHeartbeatSocket;

// The answer for the format and bit rate of this moment.
void vHeartbeatBuildAnswer(HeartbeatAnswer* pAnswer);

// The loss check at the top of every pass: once more than HEARTBEAT_MAX_MISSES
// waits in a row passed without a datagram, the counter restarts and, if a
// peer had been seen (link state above 0), the loss actions run in order.
void vHeartbeatLossCheck();

// Thread entry; started once at start-up, runs for the life of the process.
void* vpHeartbeatProcess(void* pArg);

// ---- for tests -------------------------------------------------------------
// Address and port to bind (default: any address, 5310) and the length of one
// wait (default 5000 ms). Take effect at the next socket set-up / wait.
void vHeartbeatSetListenAddr(const char* cpIp, std::uint16_t usPort);
void vHeartbeatSetWaitMs(int iMs);

// Asks the thread to end, wakes its wait and joins it; the module is then ready
// for a new thread. 0, or the join's result.
int iHeartbeatTskStop(pthread_t* pThread);
