#pragma once
// Transport with the codec process: one System V message queue keyed from
// "/var/msgqueue", shared by both directions and told apart by the message type
// (2 towards the codec process, 1 from it).
#include <atomic>
#include <cstddef>
#include <cstdint>

// Sizes of the wire layout.
constexpr std::size_t MSG_QUEUE_TEXT_SIZE = 516; // text size of every queue message
constexpr std::size_t CODEC_CMD_SIZE = 260;      // command record at the start of the text
constexpr std::size_t CODEC_CMD_PAYLOAD_SIZE = 256;

// Message types by direction.
constexpr long MSG_TYPE_TO_CODEC = 2;   // control process -> codec process
constexpr long MSG_TYPE_FROM_CODEC = 1; // codec process -> control process

// Key of the queue: ftok of this path (through the path seam) and project id 'a'.
constexpr const char* MSG_QUEUE_KEY_PATH = "/var/msgqueue";
constexpr int MSG_QUEUE_KEY_ID = 97;

// One codec command record: a little-endian u32 code, then its payload. Payload
// bytes a code does not use are zero.
struct CodecCmd {
    std::uint32_t uiCode;
    std::uint8_t ucPayload[CODEC_CMD_PAYLOAD_SIZE];
};
static_assert(sizeof(CodecCmd) == CODEC_CMD_SIZE, "command record is 260 bytes");
static_assert(offsetof(CodecCmd, uiCode) == 0, "code at byte 0");
static_assert(offsetof(CodecCmd, ucPayload) == 4, "payload from byte 4");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the command code is sent as stored");

// A queue message as msgsnd/msgrcv take it: the type, then the 516-byte text
// whose first 260 bytes are the command record and the rest zero.
struct MsgQueueBuf {
    long mtype;
    std::uint8_t mtext[MSG_QUEUE_TEXT_SIZE];
};
static_assert(offsetof(MsgQueueBuf, mtext) == sizeof(long), "text follows the type");
static_assert(sizeof(MsgQueueBuf::mtext) == MSG_QUEUE_TEXT_SIZE, "516-byte text");
static_assert(CODEC_CMD_SIZE <= MSG_QUEUE_TEXT_SIZE, "record fits the text");

// Queue identifiers, -1 until initialised. Both name the same queue; the client
// one is the codec side's view of it.
extern std::atomic<int> iServerMsgId;
extern std::atomic<int> iClientMsgId;

// Obtains the queue (create, else attach) and stores its identifier through
// piMsgId. On a missing key file it is created once with `touch`. 0 or -1.
int iMsgQueueServerInit(int* piMsgId);

// iMsgQueueServerInit into iServerMsgId / iClientMsgId, with a console line on
// failure. 0 or -1.
int iServerMsgQidInit();
int iClientMsgQidInit();

// Waits on the queue are waits for the codec process, not timing rules of this
// unit: they run on the host's monotonic clock and really sleep, also where a
// test drives the unit's clock.
std::uint32_t uiMsgQueueNowMs();
void vMsgQueuePause(std::uint32_t uiUs);

// Longest a sender waits for room in a full queue before it gives up.
constexpr std::uint32_t MSG_SEND_WAIT_MS = 1000;
// Shortest time between two attempts to attach a queue that has gone away, and
// between two reports of a receive failure that repeats.
constexpr std::uint32_t MSG_QUEUE_RETRY_MS = 1000;

// Sends one 260-byte command record with type 2. While the queue is full it
// waits at most MSG_SEND_WAIT_MS; a queue that has been removed is attached
// again (create or attach, as at start) and the send goes on there. 0 or -1.
int iServerMsgSend(const CodecCmd* pCmd);

// One attempt at iServerMsgSend that never waits: 0 sent, MSG_QUEUE_FULL when the
// queue has no room now (nothing printed), -1 failure. With uiMaxFillPercent
// below 100 the message is sent only while the queue stays filled to at most
// that share of its bytes, so that room is left for the other direction.
constexpr int MSG_QUEUE_FULL = 1;
int iServerMsgTrySend(const CodecCmd* pCmd, unsigned uiMaxFillPercent = 100);

// Waits for a type-1 message and copies its record into pCmd. 0 or -1. A
// removed queue is attached again before the -1; the failure line is printed
// at most once per MSG_QUEUE_RETRY_MS.
int iServerMsgRecv(CodecCmd* pCmd);

// The same without waiting: 0 with a record, MSG_QUEUE_EMPTY when no type-1
// message is queued, -1 failure.
constexpr int MSG_QUEUE_EMPTY = 1;
int iServerMsgTryRecv(CodecCmd* pCmd);

// The codec side of the same transport: send type 1, receive type 2.
int iClientMsgSend(const CodecCmd* pCmd);
int iClientMsgRecv(CodecCmd* pCmd);
