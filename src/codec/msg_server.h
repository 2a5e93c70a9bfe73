#pragma once
// Commands to the codec process, the listener that answers its requests, and the
// intercom audio levels.
#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "codec/msg_queue.h"

// Command codes (message type 2, control process -> codec process).
enum CodecCmdCode : std::uint32_t {
    CODEC_CMD_SET_RS232_PARAM = 0,
    CODEC_CMD_SET_RS422_PARAM = 1,
    CODEC_REQ_GET_RS422_PARAM = 3, // request from the codec process (type 1)
    CODEC_CMD_SET_REMOTE_INTERFACE = 4,
    CODEC_REQ_GET_REMOTE_INTERFACE = 5, // request from the codec process (type 1)
    CODEC_CMD_SET_ENCODE_BITRATE = 6,
    CODEC_CMD_SET_ENCODE_PROFILE = 7,
    CODEC_CMD_SET_SDI_AUDIO = 8,
    CODEC_CMD_SET_RETURN_VIDEO = 9,
    CODEC_CMD_SET_INTERCOM_STATUS = 10,
    CODEC_CMD_START_VIDEO_DEC = 11,
    CODEC_CMD_STOP_VIDEO_DEC = 12,
    CODEC_CMD_START_VIDEO_CAP_ENC = 13,
    CODEC_CMD_STOP_VIDEO_CAP_ENC = 14,
    CODEC_CMD_RESTART_VIDEO_SOCKET = 15,
    CODEC_CMD_REPORT_REMOTE_IP = 16,
};

// Payload sizes of the pointer commands.
constexpr unsigned RS232_PARAM_SIZE = 12;
constexpr unsigned RS422_PARAM_SIZE = 8;
constexpr unsigned REMOTE_IP_TEXT_SIZE = 16;

// Format of the running capture/encode and decode in the codec process, 0 when
// stopped (the heartbeat may mark the decode 255).
extern std::atomic<std::uint32_t> gVideoEncResolution;
extern std::atomic<std::uint32_t> gVideoDecResolution;

// Listener loop flag (0 while it runs) and its thread.
extern std::atomic<int> iMsgQueueProcessExit;
extern pthread_t gMsgQueueThread;

// The connected peer's address (cRemoteIpaddress), sent by
// iMsgQueueReportRemoteIp. The peer link stores it when a peer connects; at most
// 15 characters are kept, NUL-padded to 16 bytes. Both take a lock.
void vSetRemoteIpaddress(const char* cpIp);
void vGetRemoteIpaddress(char (&out)[REMOTE_IP_TEXT_SIZE]);

// ---- builders: one queue send each; 0 when queued, -1 otherwise ------------
int iMsgQueueSetRS232Param(const void* pParam); // 12 bytes
int iMsgQueueSetRS422Param(const void* pParam); // 8 bytes: baud, data, parity, stop (u16 each)
int iMsgQueueSetRemoteInterface(unsigned short usValue); // 0 RS-422, 1 OFF
int iMsgQueueSetEncodeBitRate(unsigned short usValue);   // 0..4 = 3..25 Mbps, 5 AUTO
int iMsgQueueSetEncodeProfile(unsigned short usValue);   // 0 Baseline, 1 Main, 2 High
int iMsgQueueSetSdiAudio(unsigned short usValue);        // 0 ON, 1 OFF
int iMsgQueueSetReturnVideo(unsigned short usValue);     // 0 ON, 1 OFF
int iMsgQueueSetIntercomStatus(unsigned short usValue);  // 0 ON, 1 OFF
// The resolution builders set their global first, even when the send fails.
int iMsgQueueStartVideoDecProc(unsigned char ucResolution);
int iMsgQueueStopVideoDecProc();
int iMsgQueueStartVideoCapEncProc(unsigned char ucResolution);
// The same start in one attempt that never waits for room: 0 sent,
// MSG_QUEUE_FULL (nothing printed) or -1.
int iMsgQueueTryStartVideoCapEncProc(unsigned char ucResolution);
int iMsgQueueStopVideoCapEncProc();
int iMsgQueueRestartVideoSocket();
int iMsgQueueReportRemoteIp(); // bytes 4..19: the peer address text

// ---- listener ------------------------------------------------------------------
// One request as the listener takes it: request 3 is answered with command 1,
// request 5 with command 4, anything else is ignored. An answer the queue has
// no room for now waits in the listener's pending list. Only on the listener's
// thread (or, in tests, while no listener runs).
void vMsgQueueServerHandle(const CodecCmd& cmd);
// Sends the pending answers the queue takes now; gives up those waiting too
// long. Same thread rule as above.
void vMsgQueueServerFlush();

// Initialises the queue and starts the listener thread. 0 or -1 (then no thread).
int iMsgQueueServerTskCreate();

// The listener: answers request 3 with command 1 and request 5 with command 4.
void* vpMsgQueueServerProcess(void* pArg);

// Stops the listener (tests only; the daemon never stops it): sets the exit flag,
// wakes the receive with an ignored message and joins the thread. 0 or -1.
int iMsgQueueServerTskStop();

// ---- intercom levels (0..10) ------------------------------------------------------
// Map the level through the phone / microphone table and set the mixer through
// the shell. A level above 10 changes nothing.
void vSetDevPhoneLevel(unsigned short usPhoneLevel);
void vSetDevMicLevel(unsigned short usMicLevel);
// The level the device was last set to through the two calls above; -1 before
// the first, or when that mixer command could not be run.
int iGetDevPhoneLevel();
int iGetDevMicLevel();

// The tables, percent by level.
int iPhoneLevelPercent(unsigned short usLevel); // -1 above 10
int iMicLevelPercent(unsigned short usLevel);   // -1 above 10
