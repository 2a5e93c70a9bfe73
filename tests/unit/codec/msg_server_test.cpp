// The codec command set, the listener's answers and the intercom levels.
#include "codec_console.h"
#include "codec_queue_fixture.h"

#include <functional>
#include <unistd.h>

#include "codec/msg_server.h"
#include "params/ctrl_sys_param.h"
#include "support/journal_probe.h"
#include "support/peer_wire.h"
#include "support/returns_within.h"

using ConsoleCapture = txtest::CodecConsole;
using txtest::RawMsg;
using txtest::read_file;
using txtest::returns_within;
using Bytes = std::vector<std::uint8_t>;

namespace {

class CodecCommands : public txtest::CodecQueueTest {
protected:
    void SetUp() override {
        ConsoleCapture quiet;
        ASSERT_EQ(iServerMsgQidInit(), 0);
        gVideoEncResolution.store(0);
        gVideoDecResolution.store(0);
    }

    // The one message the last call queued.
    RawMsg sent() {
        RawMsg m;
        EXPECT_TRUE(recv_raw(iServerMsgId.load(), 0, &m, 0));
        EXPECT_EQ(queued(iServerMsgId.load()), 0u);
        return m;
    }
};

struct BuilderCase {
    const char* name;
    std::function<int()> send;
    std::uint32_t code;
    Bytes payload; // bytes from 4 on; everything after them is zero
};

TEST_F(CodecCommands, EveryBuilderQueuesItsCodeAndPayloadAndNothingElse) {
    const Bytes rs232 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::uint16_t rs422[4] = {0x0102, 3, 0x0400, 0xFFFF};
    vSetRemoteIpaddress("192.168.98.111");
    const std::vector<BuilderCase> cases = {
        {"RS232", [&] { return iMsgQueueSetRS232Param(rs232.data()); }, 0, rs232},
        {"RS422",
         [&] { return iMsgQueueSetRS422Param(rs422); },
         1,
         {0x02, 0x01, 3, 0, 0x00, 0x04, 0xFF, 0xFF}},
        {"RemoteInterface", [] { return iMsgQueueSetRemoteInterface(1); }, 4, {1}},
        {"RemoteInterface low byte", [] { return iMsgQueueSetRemoteInterface(0x0101); }, 4, {1}},
        {"BitRate AUTO", [] { return iMsgQueueSetEncodeBitRate(5); }, 6, {5}},
        {"BitRate low byte", [] { return iMsgQueueSetEncodeBitRate(0x1203); }, 6, {3}},
        {"Profile", [] { return iMsgQueueSetEncodeProfile(2); }, 7, {2}},
        {"SdiAudio", [] { return iMsgQueueSetSdiAudio(1); }, 8, {1}},
        {"ReturnVideo", [] { return iMsgQueueSetReturnVideo(1); }, 9, {1}},
        {"Intercom", [] { return iMsgQueueSetIntercomStatus(1); }, 10, {1}},
        {"StartDec", [] { return iMsgQueueStartVideoDecProc(24); }, 11, {24}},
        {"StopDec", [] { return iMsgQueueStopVideoDecProc(); }, 12, {}},
        {"StartEnc", [] { return iMsgQueueStartVideoCapEncProc(255); }, 13, {255}},
        {"StopEnc", [] { return iMsgQueueStopVideoCapEncProc(); }, 14, {}},
        {"RestartSocket", [] { return iMsgQueueRestartVideoSocket(); }, 15, {}},
        {"RemoteIp",
         [] { return iMsgQueueReportRemoteIp(); },
         16,
         {'1', '9', '2', '.', '1', '6', '8', '.', '9', '8', '.', '1', '1', '1'}},
    };
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        {
            ConsoleCapture cap;
            ASSERT_EQ(c.send(), 0);
            out = cap.take();
        }
        EXPECT_EQ(out, "\n\r [host] mainctrl Msg Send ok.");
        RawMsg m = sent();
        EXPECT_EQ(m.type, MSG_TYPE_TO_CODEC);
        Bytes want(MSG_QUEUE_TEXT_SIZE, 0);
        std::memcpy(want.data(), &c.code, 4);
        std::copy(c.payload.begin(), c.payload.end(), want.begin() + 4);
        EXPECT_EQ(m.text, want);
    }
}

TEST_F(CodecCommands, BitRateFiveIsTheDocumentedBytes) {
    ConsoleCapture quiet;
    ASSERT_EQ(iMsgQueueSetEncodeBitRate(5), 0);
    RawMsg m = sent();
    ASSERT_EQ(m.text.size(), 516u);
    EXPECT_EQ(Bytes(m.text.begin(), m.text.begin() + 5), (Bytes{0x06, 0x00, 0x00, 0x00, 0x05}));
    EXPECT_EQ(std::count(m.text.begin() + 5, m.text.end(), 0), 511);
}

TEST_F(CodecCommands, RemoteAddressIsCutTo15CharactersAndPadded) {
    ConsoleCapture quiet;
    vSetRemoteIpaddress("1234567890123456789");
    ASSERT_EQ(iMsgQueueReportRemoteIp(), 0);
    RawMsg m = sent();
    EXPECT_EQ(std::string(m.text.begin() + 4, m.text.begin() + 19), "123456789012345");
    EXPECT_EQ(m.text[19], 0);
    EXPECT_EQ(m.text[20], 0);

    vSetRemoteIpaddress(nullptr);
    ASSERT_EQ(iMsgQueueReportRemoteIp(), 0);
    EXPECT_EQ(sent().text, text_of(16));
}

TEST_F(CodecCommands, PointerBuildersRefuseNull) {
    ConsoleCapture cap;
    EXPECT_EQ(iMsgQueueSetRS232Param(nullptr), -1);
    EXPECT_EQ(iMsgQueueSetRS422Param(nullptr), -1);
    EXPECT_EQ(cap.take(), "\n\r [host] Invalid param\n\r [host] Invalid param");
    EXPECT_EQ(queued(iServerMsgId.load()), 0u);
}

TEST_F(CodecCommands, ResolutionGlobalsFollowStartAndStopEvenWhenTheSendFails) {
    ConsoleCapture quiet;
    ASSERT_EQ(iMsgQueueStartVideoCapEncProc(12), 0);
    ASSERT_EQ(iMsgQueueStartVideoDecProc(24), 0);
    EXPECT_EQ(gVideoEncResolution.load(), 12u);
    EXPECT_EQ(gVideoDecResolution.load(), 24u);
    // A start overwrites without a stop.
    ASSERT_EQ(iMsgQueueStartVideoCapEncProc(10), 0);
    EXPECT_EQ(gVideoEncResolution.load(), 10u);
    ASSERT_EQ(iMsgQueueStopVideoCapEncProc(), 0);
    ASSERT_EQ(iMsgQueueStopVideoDecProc(), 0);
    EXPECT_EQ(gVideoEncResolution.load(), 0u);
    EXPECT_EQ(gVideoDecResolution.load(), 0u);

    // No queue, and none can be made (no key file): the send fails, the global
    // is set all the same.
    ::msgctl(iServerMsgId.load(), IPC_RMID, nullptr);
    ::unlink(box_.path("root/var/msgqueue").c_str());
    ::rmdir(box_.path("root/var").c_str());
    quiet.take();
    EXPECT_EQ(iMsgQueueStartVideoCapEncProc(9), -1);
    EXPECT_EQ(gVideoEncResolution.load(), 9u);
    EXPECT_EQ(iMsgQueueStartVideoDecProc(3), -1);
    EXPECT_EQ(gVideoDecResolution.load(), 3u);
    const std::string out = quiet.take();
    EXPECT_EQ(txtest::count_of(out, "\n\r [host] Msg Send failed."), 2u) << out;
}

// ---- listener ------------------------------------------------------------------

class Listener : public txtest::CodecQueueTest {
protected:
    void SetUp() override {
        ConsoleCapture quiet;
        ASSERT_EQ(iSysParamInit(), 0); // no files: factory settings
    }
    void TearDown() override {
        EXPECT_EQ(iMsgQueueServerTskStop(), 0);
        CodecQueueTest::TearDown();
    }
    int start() {
        ConsoleCapture cap;
        int rc = iMsgQueueServerTskCreate();
        started_ = cap.take();
        return rc;
    }
    // Sends a request as the codec process does.
    void request(std::uint32_t code) {
        ASSERT_EQ(send_raw(iServerMsgId.load(), MSG_TYPE_FROM_CODEC, text_of(code)), 0);
    }
    std::size_t max_messages() const {
        msqid_ds ds{};
        ::msgctl(iServerMsgId.load(), IPC_STAT, &ds);
        return ds.msg_qbytes / MSG_QUEUE_TEXT_SIZE;
    }
    std::string started_;
};

TEST_F(Listener, AnswersRs422AndRemoteInterfaceRequestsFromTheSettings) {
    ASSERT_EQ(start(), 0);
    EXPECT_NE(started_.find("\n\r [host] MSG_QUEUE: Server message Queue process task Created OK."),
              std::string::npos)
        << started_;
    const int qid = iServerMsgId.load();
    ConsoleCapture quiet;

    request(3);
    RawMsg m;
    ASSERT_TRUE(recv_raw(qid, MSG_TYPE_TO_CODEC, &m));
    EXPECT_EQ(m.text, text_of(1, {0x02, 0, 0, 0, 0, 0, 0, 0})); // factory RS-422 words

    request(5);
    ASSERT_TRUE(recv_raw(qid, MSG_TYPE_TO_CODEC, &m));
    EXPECT_EQ(m.text, text_of(4, {0x01})); // factory: remote interface OFF

    // Answers read the settings as they are now.
    ASSERT_EQ(iSetRemoteRs422BaudRate(4), 0);
    ASSERT_EQ(iSetRemoteRs422Parity(0x0201), 0);
    ASSERT_EQ(iSetRemoteInterface(0), 0);
    request(3);
    ASSERT_TRUE(recv_raw(qid, MSG_TYPE_TO_CODEC, &m));
    EXPECT_EQ(m.text, text_of(1, {0x04, 0, 0, 0, 0x01, 0x02, 0, 0}));
    request(5);
    ASSERT_TRUE(recv_raw(qid, MSG_TYPE_TO_CODEC, &m));
    EXPECT_EQ(m.text, text_of(4, {0x00}));
}

TEST_F(Listener, IgnoresOtherCodesAndItsOwnCommands) {
    ASSERT_EQ(start(), 0);
    const int qid = iServerMsgId.load();
    ConsoleCapture quiet;
    // A command meant for the codec (type 2) sits unread by the listener.
    ASSERT_EQ(send_raw(qid, MSG_TYPE_TO_CODEC, text_of(3)), 0);
    for (std::uint32_t code : {4u, 7u, 0u, 1u, 16u, 1000u})
        request(code);
    request(5); // answered after all the ignored ones
    RawMsg first;
    ASSERT_TRUE(recv_raw(qid, MSG_TYPE_TO_CODEC, &first));
    EXPECT_EQ(first.text, text_of(3)); // the one put there by hand
    RawMsg answer;
    ASSERT_TRUE(recv_raw(qid, MSG_TYPE_TO_CODEC, &answer));
    EXPECT_EQ(answer.text, text_of(4, {0x01}));
    EXPECT_FALSE(recv_raw(qid, MSG_TYPE_TO_CODEC, &answer, 100));
}

TEST_F(Listener, UnreadableSettingsAreReportedAndNotAnswered) {
    std::memset(&g_strSysParam, 0, sizeof g_strSysParam); // no valid record
    ASSERT_EQ(start(), 0);
    const int qid = iServerMsgId.load();
    std::string out;
    {
        ConsoleCapture cap;
        request(3);
        request(5);
        for (int i = 0; i < 1000 && out.find("Remoteinterface") == std::string::npos; ++i) {
            platform::sleep_us(2000);
            out += cap.take();
        }
    }
    EXPECT_NE(out.find("\n\r [host] vpMsgQueueServerProcess:Get RS422 param failed."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n\r [host] vpMsgQueueServerProcess:Get Remoteinterface failed."),
              std::string::npos)
        << out;
    RawMsg m;
    EXPECT_FALSE(recv_raw(qid, MSG_TYPE_TO_CODEC, &m, 50));
}

// A codec process that sends a burst of requests before it reads anything:
// the listener must keep taking requests (its answers wait for room, at most
// half the queue is given to them) and no other sender may block for good.
TEST_F(Listener, BurstOfRequestsWithNobodyReadingLeavesTheQueueWorking) {
    struct Case {
        const char* name;
        int requests;
    };
    const Case cases[] = {{"just past a full queue", 40}, {"a hundred", 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(start(), 0);
        const int qid = iServerMsgId.load();
        // Answers the codec has read, of both kinds, whenever it read them.
        int rs422 = 0, remote = 0;
        auto note = [&](const RawMsg& m) {
            if (m.text == text_of(1, {0x02, 0, 0, 0, 0, 0, 0, 0}))
                ++rs422;
            else if (m.text == text_of(4, {0x01}))
                ++remote;
        };
        auto release = [&] { // makes room for a thread stuck on the full queue
            RawMsg m;
            for (int i = 0; i < 64 && recv_raw(qid, MSG_TYPE_TO_CODEC, &m, 0); ++i)
                note(m);
        };
        ConsoleCapture cap;

        // The codec's burst, each request given up to 3 s to find room.
        int sent = 0;
        for (int i = 0; i < c.requests; ++i) {
            const std::uint32_t code = i % 2 == 0 ? 3 : 5;
            bool in = false;
            for (int tries = 0; tries < 1500 && !in; ++tries) {
                in = send_raw(qid, MSG_TYPE_FROM_CODEC, text_of(code)) == 0;
                if (!in)
                    platform::sleep_us(2000);
            }
            if (!in)
                break;
            ++sent;
        }
        EXPECT_EQ(sent, c.requests);
        // Every request is taken: the queue settles at no more than half full
        // (the answers' share), and no request is left in it.
        std::size_t settled = queued(qid);
        for (int i = 0; i < 60; ++i) {
            platform::sleep_us(50000);
            const std::size_t now = queued(qid);
            if (now == settled && now <= max_messages() / 2)
                break;
            settled = now;
        }
        EXPECT_LE(settled, max_messages() / 2);
        RawMsg m;
        EXPECT_FALSE(recv_raw(qid, MSG_TYPE_FROM_CODEC, &m, 0)) << "requests left unread";

        // The main loop's next command comes back, sent or given up.
        int rc = 1;
        EXPECT_TRUE(returns_within([&] { rc = iMsgQueueSetEncodeBitRate(2); }, 10000, release));
        EXPECT_TRUE(rc == 0 || rc == -1);

        // The codec reads at last: answers of both kinds, then a new request is
        // answered as before.
        release();
        for (int i = 0; i < 100 && recv_raw(qid, MSG_TYPE_TO_CODEC, &m, 50); ++i)
            note(m);
        EXPECT_GE(rs422, 1);
        EXPECT_GE(remote, 1);
        request(5);
        ASSERT_TRUE(recv_raw(qid, MSG_TYPE_TO_CODEC, &m, 3000));
        EXPECT_EQ(m.text, text_of(4, {0x01}));
        cap.take();
        ASSERT_EQ(iMsgQueueServerTskStop(), 0);
        ::msgctl(qid, IPC_RMID, nullptr);
    }
}

TEST_F(Listener, AnswersWaitingTooLongAreGivenUpWithTheirLines) {
    ASSERT_EQ(start(), 0);
    const int qid = iServerMsgId.load();
    ConsoleCapture cap;
    const std::uint32_t since = uiJournalLastSeq();
    // Half the queue is taken by commands nobody reads: no room for answers.
    msqid_ds ds{};
    ASSERT_EQ(::msgctl(qid, IPC_STAT, &ds), 0);
    for (std::size_t i = 0; i < ds.msg_qbytes / 2 / MSG_QUEUE_TEXT_SIZE; ++i)
        ASSERT_EQ(send_raw(qid, MSG_TYPE_TO_CODEC, text_of(7)), 0);
    request(3);
    request(3); // one answer waits for both
    request(5);
    std::string out;
    for (int i = 0; i < 250 && out.find("Remoteinterface param MSG failed") == std::string::npos;
         ++i) {
        platform::sleep_us(20000);
        out += cap.take();
    }
    EXPECT_EQ(txtest::count_of(out, "\n\r [host] vpMsgQueueServerProcess:Send set RS422 param "
                                    "MSG failed."),
              1u)
        << out;
    EXPECT_EQ(txtest::count_of(out, "\n\r [host] vpMsgQueueServerProcess:Send set "
                                    "Remoteinterface param MSG failed."),
              1u)
        << out;
    EXPECT_EQ(txtest::count_of(out, "\n\r [host] Msg Send failed."), 2u) << out;
    // The journal hears of the first drop at once and of the one in the same
    // second once that second is over, without another request.
    EXPECT_TRUE(txtest::eventually([&] {
        return txtest::journal_of(since, JournalCode::CodecAnswersDropped).size() == 2;
    })) << txtest::journal_dump(since);
    const auto dropped = txtest::journal_of(since, JournalCode::CodecAnswersDropped);
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[1].v0, 1);
    EXPECT_EQ(dropped[1].v1 - dropped[0].v1, 1);
    // Nothing went out, and the listener still answers once there is room.
    RawMsg m;
    for (int i = 0; i < 64 && recv_raw(qid, MSG_TYPE_TO_CODEC, &m, 0); ++i)
        EXPECT_EQ(m.text, text_of(7));
    request(3);
    ASSERT_TRUE(recv_raw(qid, MSG_TYPE_TO_CODEC, &m));
    EXPECT_EQ(m.text, text_of(1, {0x02, 0, 0, 0, 0, 0, 0, 0}));
}

// The queue removed under a listener blocked in its receive (the codec process
// restarting): it attaches the queue again and answers there, reporting the
// failure once rather than ten times a second.
TEST_F(Listener, AnswersAgainAfterTheQueueIsRemovedAndMadeAgain) {
    ASSERT_EQ(start(), 0);
    const int old = iServerMsgId.load();
    ConsoleCapture cap;
    const std::uint32_t since = uiJournalLastSeq();
    request(5);
    RawMsg m;
    ASSERT_TRUE(recv_raw(old, MSG_TYPE_TO_CODEC, &m));
    ASSERT_EQ(::msgctl(old, IPC_RMID, nullptr), 0);

    // The codec process comes back and gets the queue by its key.
    int now = -1;
    for (int i = 0; i < 500 && (now < 0 || now == old); ++i) {
        platform::sleep_us(2000);
        now = ::msgget(key(), 0);
    }
    ASSERT_GE(now, 0);
    ASSERT_NE(now, old);
    ASSERT_EQ(send_raw(now, MSG_TYPE_FROM_CODEC, text_of(3)), 0);
    ASSERT_TRUE(recv_raw(now, MSG_TYPE_TO_CODEC, &m, 3000)) << cap.take();
    EXPECT_EQ(m.text, text_of(1, {0x02, 0, 0, 0, 0, 0, 0, 0}));
    platform::sleep_us(300000);
    const std::string out = cap.take();
    EXPECT_EQ(txtest::count_of(out, "\n\r [host] Msg Recv failed."), 1u) << out;
    EXPECT_EQ(iServerMsgId.load(), now);
    const auto attached = txtest::journal_of(since, JournalCode::CodecQueueReattached);
    ASSERT_EQ(attached.size(), 1u) << txtest::journal_dump(since);
    EXPECT_EQ(attached[0].v0, now);
    EXPECT_EQ(attached[0].v1, old);
}

TEST_F(Listener, DoesNotStartWithoutAQueue) {
    ASSERT_EQ(::rmdir(box_.path("root/var").c_str()), 0);
    EXPECT_EQ(start(), -1);
    EXPECT_EQ(started_.find("Created OK"), std::string::npos) << started_;
    EXPECT_NE(started_.find("Server message queue ID init failed"), std::string::npos);
}

// ---- intercom levels --------------------------------------------------------------

class Levels : public ::testing::Test {
protected:
    txtest::TempSandbox box_;
};

TEST_F(Levels, EachLevelRunsItsMixerLineWithTheTablePercent) {
    const int phone[] = {0, 20, 40, 50, 60, 70, 80, 85, 90, 95, 100};
    const int mic[] = {0, 10, 20, 30, 40, 45, 50, 55, 60, 75, 80};
    std::string want;
    std::string out;
    {
        ConsoleCapture cap;
        for (unsigned short level = 0; level <= 10; ++level) {
            vSetDevPhoneLevel(level);
            vSetDevMicLevel(level);
            const std::string p = std::to_string(phone[level]);
            const std::string m = std::to_string(mic[level]);
            want += "amixer-volume name='PCM Playback Volume' " + p + "%," + p + "%&\n";
            want += "amixer-volume name='PGA Capture Volume' " + m + "%," + m + "%&\n";
        }
        out = cap.take();
    }
    EXPECT_EQ(read_file(box_.path("shell.log")), want);
    EXPECT_NE(out.find("\n\r [host] vSetDevPhoneLevel: cmd = amixer-volume name='PCM Playback "
                       "Volume' 90%,90%&\n"),
              std::string::npos)
        << out;
}

TEST_F(Levels, FactoryLevelsSetNinetyAndSixtyPercent) {
    ConsoleCapture quiet;
    vSetDevMicLevel(8);
    vSetDevPhoneLevel(8);
    EXPECT_EQ(read_file(box_.path("shell.log")),
              "amixer-volume name='PGA Capture Volume' 60%,60%&\n"
              "amixer-volume name='PCM Playback Volume' 90%,90%&\n");
    // The virtual unit's mixer took both.
    EXPECT_EQ(read_file(box_.path("mixer.json")),
              "{\"PCM Playback Volume\":[90,90],\"PGA Capture Volume\":[60,60]}\n");
}

TEST_F(Levels, LevelAboveTenRunsNothing) {
    std::string out;
    {
        ConsoleCapture cap;
        for (unsigned short level : {11, 100, 0xFFFF}) {
            vSetDevPhoneLevel(level);
            vSetDevMicLevel(level);
        }
        out = cap.take();
    }
    EXPECT_FALSE(txtest::file_exists(box_.path("shell.log")));
    EXPECT_NE(out.find("\n\r [host] Invalid param. usPhoneLevel = 11\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n\r [host] Invalid param. usPhoneLevel = 65535\n"), std::string::npos);
    EXPECT_EQ(iPhoneLevelPercent(11), -1);
    EXPECT_EQ(iMicLevelPercent(11), -1);
}

} // namespace
