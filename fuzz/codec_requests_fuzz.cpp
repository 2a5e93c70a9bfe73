// The codec process's side of the message queue: a script of requests (any
// code), settings changes and queue events (the codec process taking a
// message, the queue filling up, the queue removed), each request handled as
// the listener handles it. The queue is a private one of this process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "codec/msg_queue.h"
#include "codec/msg_server.h"
#include "params/ctrl_sys_param.h"
#include "support/fuzz_env.h"

namespace {

constexpr std::size_t kMaxSteps = 64;

void remove_queue() {
    const int id = iServerMsgId.load();
    if (id >= 0)
        (void)::msgctl(id, IPC_RMID, nullptr);
    iServerMsgId.store(-1);
}

void fresh_queue() {
    remove_queue();
    iServerMsgId.store(::msgget(IPC_PRIVATE, IPC_CREAT | 0600));
}

// The codec process takes one message meant for it.
void codec_takes_one() {
    MsgQueueBuf msg;
    (void)::msgrcv(iServerMsgId.load(), &msg, MSG_QUEUE_TEXT_SIZE, MSG_TYPE_TO_CODEC,
                   IPC_NOWAIT | MSG_NOERROR);
}

// Something else fills the queue with a message of its own.
void stuff_queue() {
    MsgQueueBuf msg{};
    msg.mtype = 7;
    (void)::msgsnd(iServerMsgId.load(), &msg, MSG_QUEUE_TEXT_SIZE, IPC_NOWAIT);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzenv::setup();
    fuzzenv::factory_settings();
    std::atexit(remove_queue);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fresh_queue();
    // Drop answers a previous input left pending: with no queue they fail at once.
    const int id = iServerMsgId.load();
    iServerMsgId.store(-1);
    vMsgQueueServerFlush();
    iServerMsgId.store(id);

    for (std::size_t step = 0; step < kMaxSteps && size >= 2; ++step, data += 2, size -= 2) {
        const std::uint8_t op = data[0], arg = data[1];
        switch (op % 8) {
        case 0:
            vMsgQueueServerHandle(CodecCmd{CODEC_REQ_GET_RS422_PARAM, {}});
            break;
        case 1:
            vMsgQueueServerHandle(CodecCmd{CODEC_REQ_GET_REMOTE_INTERFACE, {}});
            break;
        case 2: {
            CodecCmd cmd{};
            cmd.uiCode = static_cast<std::uint32_t>(arg) | static_cast<std::uint32_t>(op) << 24;
            vMsgQueueServerHandle(cmd);
            break;
        }
        case 3:
            for (int i = 0; i <= arg % 40; ++i)
                codec_takes_one();
            break;
        case 4:
            for (int i = 0; i <= arg % 40; ++i)
                stuff_queue();
            break;
        case 5:
            vMsgQueueServerFlush();
            break;
        case 6:
            (void)iSetRemoteInterface(arg % 3);
            (void)iSetRemoteRs422BaudRate(arg);
            break;
        case 7:
            // The codec side removes the queue; the unit makes a new one.
            if (arg & 1)
                remove_queue();
            else
                fresh_queue();
            break;
        }
    }
    return 0;
}
