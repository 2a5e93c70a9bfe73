// System V message queue shared with the codec process.
#include "codec/msg_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "base/journal.h"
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

// Pauses of a sender waiting for room: short at first, then at most 20 ms.
constexpr std::uint32_t kFirstPauseUs = 1000;
constexpr std::uint32_t kMaxPauseUs = 20000;
// Upper bound on attempts of one send, whatever the clock does.
constexpr unsigned kMaxSendAttempts = 2000;

// Results of an attempt to attach a queue that has gone away.
constexpr int kAttachFailed = -1; // tried now (or lately) and failed
constexpr int kAttachLater = -2;  // attached lately and gone again: not yet

// One direction of the queue as this process sees it: the identifier, the
// types it sends and takes, its console names, and its recovery state.
struct QueueSide {
    std::atomic<int>& id;
    long send_type;
    long recv_type;
    const char* send_name;
    const char* recv_name;
    bool report_send_ok;
    // Guarded by attach_lock.
    bool attach_tried = false;
    bool attach_ok = false;
    std::uint32_t attach_ms = 0;
    // Guarded by report_lock.
    bool recv_reported = false;
    std::uint32_t recv_report_ms = 0;
};

std::mutex g_attach_lock;
std::mutex g_report_lock;

QueueSide g_server{iServerMsgId,     MSG_TYPE_TO_CODEC, MSG_TYPE_FROM_CODEC,
                   "iServerMsgSend", "iServerMsgRecv",  true};
QueueSide g_client{iClientMsgId,     MSG_TYPE_FROM_CODEC, MSG_TYPE_TO_CODEC,
                   "iClientMsgSend", "iClientMsgRecv",    false};

bool queue_gone(int err) {
    return err == EIDRM || err == EINVAL;
}

// The queue `failed` was removed: obtain it again as at start, at most once per
// MSG_QUEUE_RETRY_MS. Returns the identifier to use, kAttachFailed or
// kAttachLater. Threads that meet the same removal attach once between them.
int reattach(QueueSide& side, int failed) {
    std::lock_guard<std::mutex> hold(g_attach_lock);
    const int now_id = side.id.load();
    if (now_id != failed)
        return now_id; // another thread has attached it already
    const std::uint32_t now = platform::clock_ms();
    if (side.attach_tried && now - side.attach_ms < MSG_QUEUE_RETRY_MS)
        return side.attach_ok ? kAttachLater : kAttachFailed;
    side.attach_tried = true;
    side.attach_ms = now;
    int id = -1;
    side.attach_ok = iMsgQueueServerInit(&id) == 0;
    if (!side.attach_ok)
        return kAttachFailed;
    side.id.store(id);
    vJournalAdd(JournalCode::CodecQueueReattached, id, failed);
    return id;
}

// "Msg Recv failed." once per MSG_QUEUE_RETRY_MS at most.
void report_recv_failure(QueueSide& side) {
    const std::uint32_t now = platform::clock_ms();
    {
        std::lock_guard<std::mutex> hold(g_report_lock);
        if (side.recv_reported && now - side.recv_report_ms < MSG_QUEUE_RETRY_MS)
            return;
        side.recv_reported = true;
        side.recv_report_ms = now;
    }
    platform::console_printf("\n\r [host] Msg Recv failed.");
}

// Sends without ever blocking in the kernel: a full queue is retried with short
// pauses until MSG_SEND_WAIT_MS have passed (or at once when !wait), a removed
// queue is attached again. 0, MSG_QUEUE_FULL (only when !wait) or -1.
// True when one more message keeps the queue filled to at most max_percent of
// its bytes (or when that cannot be told).
bool within_share(int qid, unsigned max_percent) {
    if (max_percent >= 100)
        return true;
    msqid_ds ds{};
    if (::msgctl(qid, IPC_STAT, &ds) != 0)
        return true; // the send itself will tell what is wrong
    const unsigned long after = ds.msg_cbytes + MSG_QUEUE_TEXT_SIZE;
    return after * 100 <= static_cast<unsigned long>(ds.msg_qbytes) * max_percent;
}

int send_on(QueueSide& side, int qid, const CodecCmd* pCmd, bool wait, unsigned max_percent) {
    MsgQueueBuf msg;
    std::memset(&msg, 0, sizeof msg);
    msg.mtype = side.send_type;
    std::memcpy(msg.mtext, pCmd, sizeof(CodecCmd));

    const std::uint32_t start = uiMsgQueueNowMs();
    std::uint32_t pause_us = kFirstPauseUs;
    for (unsigned attempt = 1;; ++attempt) {
        int err = EAGAIN;
        if (within_share(qid, max_percent)) {
            if (::msgsnd(qid, &msg, MSG_QUEUE_TEXT_SIZE, IPC_NOWAIT) == 0)
                return 0;
            err = errno;
        }
        bool retry_now = false;
        if (queue_gone(err)) {
            const int id = reattach(side, qid);
            if (id == kAttachFailed)
                return -1;
            if (id >= 0) {
                qid = id;
                retry_now = true;
            }
        } else if (err != EAGAIN && err != EINTR) {
            return -1;
        }
        if (attempt >= kMaxSendAttempts)
            return -1;
        if (retry_now)
            continue;
        if (!wait)
            return MSG_QUEUE_FULL;
        if (uiMsgQueueNowMs() - start >= MSG_SEND_WAIT_MS)
            return -1;
        vMsgQueuePause(pause_us);
        pause_us = std::min(pause_us * 2, kMaxPauseUs);
    }
}

int send_cmd(QueueSide& side, const CodecCmd* pCmd, bool wait, unsigned max_percent = 100) {
    const int qid = side.id.load();
    if (pCmd == nullptr || qid < 0) {
        platform::console_printf("\n\r [host] %s Invalid param, iMsgId = %d\n", side.send_name,
                                 qid);
        return -1;
    }
    const int rc = send_on(side, qid, pCmd, wait, max_percent);
    if (rc == MSG_QUEUE_FULL)
        return rc;
    if (rc != 0) {
        platform::console_printf("\n\r [host] Msg Send failed.");
        return -1;
    }
    if (side.report_send_ok)
        platform::console_printf("\n\r [host] mainctrl Msg Send ok.");
    return 0;
}

// A fresh start of one side: its identifier and a clean recovery state.
int init_side(QueueSide& side, const char* failed_line) {
    int id = -1;
    if (iMsgQueueServerInit(&id) != 0) {
        platform::console_printf("%s", failed_line);
        return -1;
    }
    {
        std::lock_guard<std::mutex> hold(g_attach_lock);
        side.attach_tried = false;
        side.attach_ok = false;
    }
    {
        std::lock_guard<std::mutex> hold(g_report_lock);
        side.recv_reported = false;
    }
    side.id.store(id);
    return 0;
}

int recv_cmd(QueueSide& side, CodecCmd* pCmd, bool wait) {
    const int qid = side.id.load();
    if (pCmd == nullptr || qid < 0) {
        platform::console_printf("\n\r [host] %s Invalid param, iMsgId = %d\n", side.recv_name,
                                 qid);
        return -1;
    }
    MsgQueueBuf msg;
    std::memset(&msg, 0, sizeof msg);
    const int flags = MSG_NOERROR | (wait ? 0 : IPC_NOWAIT);
    const ssize_t n = ::msgrcv(qid, &msg, MSG_QUEUE_TEXT_SIZE, side.recv_type, flags);
    if (n > 0) {
        std::memcpy(pCmd, msg.mtext, sizeof(CodecCmd));
        return 0;
    }
    const int err = n < 0 ? errno : 0;
    if (!wait && err == ENOMSG)
        return MSG_QUEUE_EMPTY;
    report_recv_failure(side);
    if (queue_gone(err))
        (void)reattach(side, qid);
    return -1;
}

} // namespace

std::uint32_t uiMsgQueueNowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

void vMsgQueuePause(std::uint32_t uiUs) {
    timespec req{static_cast<time_t>(uiUs / 1000000u), static_cast<long>(uiUs % 1000000u) * 1000L};
    while (::nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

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
    return init_side(g_server, "\n\r [host] Server message queue ID init failed");
}

int iClientMsgQidInit() {
    return init_side(g_client, "\n\r [host] Client message queue ID init failed");
}

int iServerMsgSend(const CodecCmd* pCmd) {
    return send_cmd(g_server, pCmd, true);
}

int iServerMsgTrySend(const CodecCmd* pCmd, unsigned uiMaxFillPercent) {
    return send_cmd(g_server, pCmd, false, uiMaxFillPercent);
}

int iServerMsgRecv(CodecCmd* pCmd) {
    return recv_cmd(g_server, pCmd, true);
}

int iServerMsgTryRecv(CodecCmd* pCmd) {
    return recv_cmd(g_server, pCmd, false);
}

int iClientMsgSend(const CodecCmd* pCmd) {
    return send_cmd(g_client, pCmd, true);
}

int iClientMsgRecv(CodecCmd* pCmd) {
    return recv_cmd(g_client, pCmd, true);
}
