// System V message queue shared with the codec process.
#include "codec/msg_queue.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "platform/platform.h"

std::atomic<int> iServerMsgId{-1};
std::atomic<int> iClientMsgId{-1};

namespace {

// Permission bits of the queue; create-exclusive first, then look it up.
constexpr int kQueuePerm = 0600;
constexpr int kCreateFlags = IPC_CREAT | IPC_EXCL | kQueuePerm;
constexpr int kAttachFlags = IPC_EXCL | kQueuePerm;
static_assert(kCreateFlags == 1920 && kAttachFlags == 1408, "queue flags as on the board");

constexpr std::uint32_t kKeyRetryDelayUs = 100000;

key_t make_key() {
    char path[platform::kPathMax];
    if (platform::path_resolve(MSG_QUEUE_KEY_PATH, path, sizeof path) == nullptr) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return ::ftok(path, MSG_QUEUE_KEY_ID);
}

int send_typed(int qid, long type, const CodecCmd* pCmd) {
    MsgQueueBuf msg;
    std::memset(&msg, 0, sizeof msg);
    msg.mtype = type;
    std::memcpy(msg.mtext, pCmd, sizeof(CodecCmd));
    return ::msgsnd(qid, &msg, MSG_QUEUE_TEXT_SIZE, 0);
}

int recv_typed(int qid, long type, CodecCmd* pCmd) {
    MsgQueueBuf msg;
    std::memset(&msg, 0, sizeof msg);
    ssize_t n = ::msgrcv(qid, &msg, MSG_QUEUE_TEXT_SIZE, type, MSG_NOERROR);
    if (n <= 0)
        return -1;
    std::memcpy(pCmd, msg.mtext, sizeof(CodecCmd));
    return 0;
}

} // namespace

int iMsgQueueServerInit(int* piMsgId) {
    if (piMsgId == nullptr) {
        platform::console_printf("\n\r [host] Invalid param");
        return -1;
    }

    key_t key = make_key();
    if (key == -1) {
        platform::console_printf("\n\r [host] Creat Key Error:%s\n", std::strerror(errno));
        // The file only anchors the key: create it once and try again.
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, "touch %s", MSG_QUEUE_KEY_PATH);
        (void)platform::shell_run(cmd);
        platform::sleep_us(kKeyRetryDelayUs);
        key = make_key();
        if (key == -1)
            return -1;
    }

    int id = ::msgget(key, kCreateFlags);
    if (id < 0) {
        // Normally the codec process or an earlier run made it already.
        platform::console_printf("\n\r [host] Creat Message ID Error:%s\n", std::strerror(errno));
        id = ::msgget(key, kAttachFlags);
        if (id < 0) {
            platform::console_printf("\n\r [host] Get Message ID Error:%s\n", std::strerror(errno));
            return -1;
        }
    }

    platform::console_printf("\n\r [host] iTmpMsgId = %d\n", id);
    *piMsgId = id;
    return 0;
}

int iServerMsgQidInit() {
    int id = -1;
    if (iMsgQueueServerInit(&id) != 0) {
        platform::console_printf("\n\r [host] Server message queue ID init failed");
        return -1;
    }
    iServerMsgId.store(id);
    return 0;
}

int iClientMsgQidInit() {
    int id = -1;
    if (iMsgQueueServerInit(&id) != 0) {
        platform::console_printf("\n\r [host] Client message queue ID init failed");
        return -1;
    }
    iClientMsgId.store(id);
    return 0;
}

int iServerMsgSend(const CodecCmd* pCmd) {
    const int qid = iServerMsgId.load();
    if (pCmd == nullptr || qid < 0) {
        platform::console_printf("\n\r [host] iServerMsgSend Invalid param, iMsgId = %d\n", qid);
        return -1;
    }
    if (send_typed(qid, MSG_TYPE_TO_CODEC, pCmd) != 0) {
        platform::console_printf("\n\r [host] Msg Send failed.");
        return -1;
    }
    platform::console_printf("\n\r [host] mainctrl Msg Send ok.");
    return 0;
}

int iServerMsgRecv(CodecCmd* pCmd) {
    const int qid = iServerMsgId.load();
    if (pCmd == nullptr || qid < 0) {
        platform::console_printf("\n\r [host] iServerMsgRecv Invalid param, iMsgId = %d\n", qid);
        return -1;
    }
    if (recv_typed(qid, MSG_TYPE_FROM_CODEC, pCmd) != 0) {
        platform::console_printf("\n\r [host] Msg Recv failed.");
        return -1;
    }
    return 0;
}

int iClientMsgSend(const CodecCmd* pCmd) {
    const int qid = iClientMsgId.load();
    if (pCmd == nullptr || qid < 0) {
        platform::console_printf("\n\r [host] iClientMsgSend Invalid param, iMsgId = %d\n", qid);
        return -1;
    }
    if (send_typed(qid, MSG_TYPE_FROM_CODEC, pCmd) != 0) {
        platform::console_printf("\n\r [host] Msg Send failed.");
        return -1;
    }
    return 0;
}

int iClientMsgRecv(CodecCmd* pCmd) {
    const int qid = iClientMsgId.load();
    if (pCmd == nullptr || qid < 0) {
        platform::console_printf("\n\r [host] iClientMsgRecv Invalid param, iMsgId = %d\n", qid);
        return -1;
    }
    if (recv_typed(qid, MSG_TYPE_TO_CODEC, pCmd) != 0) {
        platform::console_printf("\n\r [host] Msg Recv failed.");
        return -1;
    }
    return 0;
}
