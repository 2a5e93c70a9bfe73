// Codec command set: one builder per command, the listener answering the codec
// process's requests, and the intercom mixer levels.
#include "codec/msg_server.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sched.h>
#include <sys/msg.h>

#include "base/journal.h"
#include "base/osa_thr.h"
#include "codec/msg_queue.h"
#include "params/ctrl_sys_param.h"
#include "platform/platform.h"

std::atomic<std::uint32_t> gVideoEncResolution{0};
std::atomic<std::uint32_t> gVideoDecResolution{0};
std::atomic<int> iMsgQueueProcessExit{0};
pthread_t gMsgQueueThread{};

namespace {

constexpr unsigned kListenerStack = 10240;
constexpr std::uint32_t kRecvRetryUs = 100000;
// Code of the message that only wakes the listener so it sees its exit flag.
constexpr std::uint32_t kWakeCode = 0xFFFFFFFFu;
// Stopping (tests only): bounded wait for the listener, interrupting its
// receive with this signal where the wake message found no room.
constexpr int kStopSignal = SIGUSR2;
constexpr int kStopAttempts = 100;
constexpr long kStopWaitNs = 50L * 1000 * 1000;

std::atomic<bool> g_listener_running{false};

std::mutex g_remote_ip_lock;
char g_remote_ip[REMOTE_IP_TEXT_SIZE] = {};

constexpr std::size_t kMaxLevel = 10;
constexpr std::array<std::uint8_t, kMaxLevel + 1> kPhonePercent = {0,  20, 40, 50, 60, 70,
                                                                   80, 85, 90, 95, 100};
constexpr std::array<std::uint8_t, kMaxLevel + 1> kMicPercent = {0,  10, 20, 30, 40, 45,
                                                                 50, 55, 60, 75, 80};
static_assert(kPhonePercent[8] == 90 && kMicPercent[8] == 60, "factory levels: 90 % and 60 %");
// The levels on the device now, as far as this process set them (-1 unknown).
std::atomic<int> g_dev_phone_level{-1};
std::atomic<int> g_dev_mic_level{-1};

// Record builders: the code, then the payload; every other byte zero.
void make_cmd(CodecCmd* cmd, std::uint32_t code) {
    std::memset(cmd, 0, sizeof *cmd);
    cmd->uiCode = code;
}

int send_empty(std::uint32_t code) {
    CodecCmd cmd;
    make_cmd(&cmd, code);
    return iServerMsgSend(&cmd);
}

// Value commands carry the low 8 bits of the value in byte 4.
int send_byte(std::uint32_t code, std::uint8_t value) {
    CodecCmd cmd;
    make_cmd(&cmd, code);
    cmd.ucPayload[0] = value;
    return iServerMsgSend(&cmd);
}

int send_block(std::uint32_t code, const void* data, std::size_t len) {
    if (data == nullptr) {
        platform::console_printf("\n\r [host] Invalid param");
        return -1;
    }
    CodecCmd cmd;
    make_cmd(&cmd, code);
    std::memcpy(cmd.ucPayload, data, len);
    return iServerMsgSend(&cmd);
}

// ---- the listener's answers ----
//
// The listener is the only thread that takes requests off the queue, so it must
// never wait for room to answer: a queue full of requests would then stay full
// for good. An answer the queue cannot take at once waits here, oldest first,
// while the listener goes on receiving; it is retried between receives and
// given up after MSG_SEND_WAIT_MS. An answer carries the settings as they are
// when it is made, so a newer answer with the same code takes the place of a
// waiting one. Only the listener thread touches this.

constexpr std::size_t kPendingAnswers = 4;
// Answers fill the queue to at most this share of its bytes: the rest stays free
// for requests, so that a codec process that sends before it reads can always
// be heard.
constexpr unsigned kAnswerFillPercent = 50;
// Pause of the listener between receive attempts while answers wait.
constexpr std::uint32_t kPendingRetryUs = 10000;

struct PendingAnswer {
    CodecCmd cmd;
    std::uint32_t since_ms;
    const char* failed_line; // the listener's line when it is given up
};

std::array<PendingAnswer, kPendingAnswers> m_pending{};
std::size_t m_pending_count = 0;

// Answers given up, told to the journal at most once a second (listener only).
constexpr std::uint32_t kDropTellMs = 1000;
std::uint32_t m_dropped = 0;     // since start
std::uint32_t m_droppedTold = 0; // of which the journal has heard
std::uint32_t m_dropTellMs = 0;  // when it last heard
bool m_dropTold = false;

// Tells the answers given up since the last time, unless that was less than a
// second ago (the next drop or flush tells them then).
void tell_dropped() {
    if (m_dropped == m_droppedTold)
        return;
    const std::uint32_t now = uiMsgQueueNowMs();
    if (m_dropTold && now - m_dropTellMs < kDropTellMs)
        return;
    vJournalAdd(JournalCode::CodecAnswersDropped,
                static_cast<std::int32_t>(m_dropped - m_droppedTold),
                static_cast<std::int32_t>(m_dropped));
    m_droppedTold = m_dropped;
    m_dropTellMs = now;
    m_dropTold = true;
}

void count_dropped() {
    ++m_dropped;
    tell_dropped();
}

void drop_oldest_answer() {
    for (std::size_t i = 1; i < m_pending_count; ++i)
        m_pending[i - 1] = m_pending[i];
    --m_pending_count;
}

void give_up_oldest_answer() {
    platform::console_printf("\n\r [host] Msg Send failed.");
    platform::console_printf("%s", m_pending[0].failed_line);
    drop_oldest_answer();
    count_dropped();
}

void hold_answer(const CodecCmd& cmd, const char* failed_line) {
    for (std::size_t i = 0; i < m_pending_count; ++i) {
        if (m_pending[i].cmd.uiCode == cmd.uiCode) {
            m_pending[i].cmd = cmd; // the newer settings, in the older one's place
            return;
        }
    }
    if (m_pending_count == m_pending.size())
        give_up_oldest_answer();
    m_pending[m_pending_count++] = PendingAnswer{cmd, uiMsgQueueNowMs(), failed_line};
}

// Sends what the queue takes now, oldest first; gives up answers waiting too long.
void flush_answers() {
    while (m_pending_count > 0) {
        const int rc = iServerMsgTrySend(&m_pending[0].cmd, kAnswerFillPercent);
        if (rc == 0) {
            drop_oldest_answer();
        } else if (rc == MSG_QUEUE_FULL) {
            if (uiMsgQueueNowMs() - m_pending[0].since_ms < MSG_SEND_WAIT_MS)
                return;
            give_up_oldest_answer();
        } else {
            // The transport has reported the failure.
            platform::console_printf("%s", m_pending[0].failed_line);
            drop_oldest_answer();
            count_dropped();
        }
    }
    tell_dropped();
}

void send_answer(const CodecCmd& cmd, const char* failed_line) {
    if (m_pending_count == 0) {
        const int rc = iServerMsgTrySend(&cmd, kAnswerFillPercent);
        if (rc == 0)
            return;
        if (rc != MSG_QUEUE_FULL) {
            platform::console_printf("%s", failed_line);
            count_dropped();
            return;
        }
    }
    hold_answer(cmd, failed_line);
}

void answer_rs422() {
    std::uint8_t rs422[RS422_PARAM_SIZE] = {};
    if (iGetRemoteRs422Info(rs422) != 0) {
        platform::console_printf("\n\r [host] vpMsgQueueServerProcess:Get RS422 param failed.");
        return;
    }
    CodecCmd cmd;
    make_cmd(&cmd, CODEC_CMD_SET_RS422_PARAM);
    std::memcpy(cmd.ucPayload, rs422, sizeof rs422);
    send_answer(cmd, "\n\r [host] vpMsgQueueServerProcess:Send set RS422 param MSG failed.");
}

void answer_remote_interface() {
    unsigned short value = 0;
    if (iGetRemoteInterface(&value) != 0) {
        platform::console_printf("\n\r [host] vpMsgQueueServerProcess:Get Remoteinterface failed.");
        return;
    }
    CodecCmd cmd;
    make_cmd(&cmd, CODEC_CMD_SET_REMOTE_INTERFACE);
    cmd.ucPayload[0] = static_cast<std::uint8_t>(value);
    send_answer(cmd,
                "\n\r [host] vpMsgQueueServerProcess:Send set Remoteinterface param MSG failed.");
}

void on_stop_signal(int) {}

// true when the mixer command could be run.
bool set_level(const char* control, int percent, const char* who) {
    char cmd[128];
    std::snprintf(cmd, sizeof cmd, "amixer-volume name='%s' %d%s,%d%s&", control, percent, "%",
                  percent, "%");
    platform::console_printf("\n\r [host] %s: cmd = %s\n", who, cmd);
    return platform::shell_run(cmd) == 0;
}

} // namespace

// ---- builders ------------------------------------------------------------------

int iMsgQueueSetRS232Param(const void* pParam) {
    return send_block(CODEC_CMD_SET_RS232_PARAM, pParam, RS232_PARAM_SIZE);
}

int iMsgQueueSetRS422Param(const void* pParam) {
    return send_block(CODEC_CMD_SET_RS422_PARAM, pParam, RS422_PARAM_SIZE);
}

int iMsgQueueSetRemoteInterface(unsigned short usValue) {
    return send_byte(CODEC_CMD_SET_REMOTE_INTERFACE, static_cast<std::uint8_t>(usValue));
}

int iMsgQueueSetEncodeBitRate(unsigned short usValue) {
    return send_byte(CODEC_CMD_SET_ENCODE_BITRATE, static_cast<std::uint8_t>(usValue));
}

int iMsgQueueSetEncodeProfile(unsigned short usValue) {
    return send_byte(CODEC_CMD_SET_ENCODE_PROFILE, static_cast<std::uint8_t>(usValue));
}

int iMsgQueueSetSdiAudio(unsigned short usValue) {
    return send_byte(CODEC_CMD_SET_SDI_AUDIO, static_cast<std::uint8_t>(usValue));
}

int iMsgQueueSetReturnVideo(unsigned short usValue) {
    return send_byte(CODEC_CMD_SET_RETURN_VIDEO, static_cast<std::uint8_t>(usValue));
}

int iMsgQueueSetIntercomStatus(unsigned short usValue) {
    return send_byte(CODEC_CMD_SET_INTERCOM_STATUS, static_cast<std::uint8_t>(usValue));
}

int iMsgQueueStartVideoDecProc(unsigned char ucResolution) {
    gVideoDecResolution.store(ucResolution);
    return send_byte(CODEC_CMD_START_VIDEO_DEC, ucResolution);
}

int iMsgQueueStopVideoDecProc() {
    gVideoDecResolution.store(0);
    return send_empty(CODEC_CMD_STOP_VIDEO_DEC);
}

int iMsgQueueStartVideoCapEncProc(unsigned char ucResolution) {
    gVideoEncResolution.store(ucResolution);
    return send_byte(CODEC_CMD_START_VIDEO_CAP_ENC, ucResolution);
}

int iMsgQueueTryStartVideoCapEncProc(unsigned char ucResolution) {
    gVideoEncResolution.store(ucResolution);
    CodecCmd cmd;
    make_cmd(&cmd, CODEC_CMD_START_VIDEO_CAP_ENC);
    cmd.ucPayload[0] = ucResolution;
    return iServerMsgTrySend(&cmd);
}

int iMsgQueueStopVideoCapEncProc() {
    gVideoEncResolution.store(0);
    return send_empty(CODEC_CMD_STOP_VIDEO_CAP_ENC);
}

int iMsgQueueRestartVideoSocket() {
    return send_empty(CODEC_CMD_RESTART_VIDEO_SOCKET);
}

void vSetRemoteIpaddress(const char* cpIp) {
    std::lock_guard<std::mutex> hold(g_remote_ip_lock);
    std::memset(g_remote_ip, 0, sizeof g_remote_ip);
    if (cpIp != nullptr)
        std::strncpy(g_remote_ip, cpIp, sizeof g_remote_ip - 1);
}

void vGetRemoteIpaddress(char (&out)[REMOTE_IP_TEXT_SIZE]) {
    std::lock_guard<std::mutex> hold(g_remote_ip_lock);
    std::memcpy(out, g_remote_ip, sizeof out);
}

int iMsgQueueReportRemoteIp() {
    char ip[REMOTE_IP_TEXT_SIZE];
    vGetRemoteIpaddress(ip);
    return send_block(CODEC_CMD_REPORT_REMOTE_IP, ip, sizeof ip);
}

// ---- listener ----------------------------------------------------------------------

void* vpMsgQueueServerProcess(void*) {
    CodecCmd cmd;
    std::memset(&cmd, 0, sizeof cmd);
    m_pending_count = 0;
    while (iMsgQueueProcessExit.load() == 0) {
        flush_answers();
        int rc;
        if (m_pending_count > 0 || m_dropped != m_droppedTold) {
            // Answers wait for room, or drops for their second to be told:
            // look for requests without blocking, so that they are retried
            // (and told) soon.
            rc = iServerMsgTryRecv(&cmd);
            if (rc == MSG_QUEUE_EMPTY) {
                vMsgQueuePause(kPendingRetryUs);
                continue;
            }
        } else {
            rc = iServerMsgRecv(&cmd);
        }
        if (rc != 0) {
            platform::sleep_us(kRecvRetryUs);
            continue;
        }
        vMsgQueueServerHandle(cmd);
    }
    return nullptr;
}

void vMsgQueueServerHandle(const CodecCmd& cmd) {
    switch (cmd.uiCode) {
    case CODEC_REQ_GET_RS422_PARAM:
        answer_rs422();
        break;
    case CODEC_REQ_GET_REMOTE_INTERFACE:
        answer_remote_interface();
        break;
    default:
        break; // not a request this unit answers
    }
}

void vMsgQueueServerFlush() {
    flush_answers();
}

int iMsgQueueServerTskCreate() {
    if (iServerMsgQidInit() != 0)
        return -1;
    iMsgQueueProcessExit.store(0);
    if (OSA_thrCreate(&gMsgQueueThread, vpMsgQueueServerProcess, sched_get_priority_max(SCHED_FIFO),
                      kListenerStack, nullptr) != 0) {
        platform::console_printf(
            "\n\r [host] MSG_QUEUE: iMsgQueueServerTskCreate thread create failed...");
        return -1;
    }
    g_listener_running.store(true);
    platform::console_printf(
        "\n\r [host] MSG_QUEUE: Server message Queue process task Created OK.");
    return 0;
}

int iMsgQueueServerTskStop() {
    if (!g_listener_running.load())
        return 0;
    iMsgQueueProcessExit.store(1);
    // The listener may block in its receive: wake it with a message it ignores.
    // If the queue has no room for it, interrupt the receive with a signal.
    MsgQueueBuf wake;
    std::memset(&wake, 0, sizeof wake);
    wake.mtype = MSG_TYPE_FROM_CODEC;
    std::memcpy(wake.mtext, &kWakeCode, sizeof kWakeCode);
    const int qid = iServerMsgId.load();
    if (qid >= 0)
        (void)::msgsnd(qid, &wake, MSG_QUEUE_TEXT_SIZE, IPC_NOWAIT);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal; // no SA_RESTART: the receive returns EINTR
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(kStopSignal, &sa, nullptr);
    bool joined = false;
    for (int i = 0; i < kStopAttempts && !joined; ++i) {
        timespec until{};
        ::clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += kStopWaitNs;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        joined = ::pthread_timedjoin_np(gMsgQueueThread, nullptr, &until) == 0;
        if (!joined)
            (void)::pthread_kill(gMsgQueueThread, kStopSignal);
    }
    if (!joined)
        return -1;
    g_listener_running.store(false);
    return 0;
}

// ---- intercom levels ------------------------------------------------------------------

int iPhoneLevelPercent(unsigned short usLevel) {
    return usLevel <= kMaxLevel ? kPhonePercent[usLevel] : -1;
}

int iMicLevelPercent(unsigned short usLevel) {
    return usLevel <= kMaxLevel ? kMicPercent[usLevel] : -1;
}

void vSetDevPhoneLevel(unsigned short usPhoneLevel) {
    const int percent = iPhoneLevelPercent(usPhoneLevel);
    if (percent < 0) {
        platform::console_printf("\n\r [host] Invalid param. usPhoneLevel = %d\n", usPhoneLevel);
        return;
    }
    const bool set = set_level("PCM Playback Volume", percent, "vSetDevPhoneLevel");
    g_dev_phone_level.store(set ? usPhoneLevel : -1);
}

void vSetDevMicLevel(unsigned short usMicLevel) {
    const int percent = iMicLevelPercent(usMicLevel);
    if (percent < 0) {
        platform::console_printf("\n\r [host] Invalid param. usMicLevel = %d\n", usMicLevel);
        return;
    }
    const bool set = set_level("PGA Capture Volume", percent, "vSetDevMicLevel");
    g_dev_mic_level.store(set ? usMicLevel : -1);
}

int iGetDevPhoneLevel() {
    return g_dev_phone_level.load();
}

int iGetDevMicLevel() {
    return g_dev_mic_level.load();
}
