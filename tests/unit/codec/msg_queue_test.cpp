// The codec queue transport: key and create-or-attach, framing, type separation.
#include "codec_console.h"
#include "codec_queue_fixture.h"

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/sim/sim_clock.h"
#include "support/returns_within.h"

using ConsoleCapture = txtest::CodecConsole;
using txtest::file_exists;
using txtest::RawMsg;
using txtest::read_file;
using txtest::returns_within;

namespace {

// Adds two helpers to the queue fixture. The fixture's TearDown removes the unit's queue ids and
// any queue made by make_queue, then sets the unit's ids back to -1, so each test starts with no
// queue attached.
class MsgQueue : public txtest::CodecQueueTest {
protected:
    // Sends a 516-byte record with code 7 as a command towards the codec. IPC_NOWAIT makes it
    // return -1 on a full queue instead of blocking, and fill relies on that to stop.
    static int send_raw_to(int qid) { return send_raw(qid, MSG_TYPE_TO_CODEC, text_of(7)); }
    int fill(int qid);
};

// The key file is absent at first, so the first key attempt fails. The unit runs one touch, and
// the second attempt succeeds.
TEST_F(MsgQueue, MissingKeyFileIsTouchedOnceAndTheSecondKeySucceeds) {
    ASSERT_FALSE(file_exists(box_.path("root/var/msgqueue")));
    std::string out;
    int rc;
    {
        ConsoleCapture cap;
        rc = iServerMsgQidInit();
        out = cap.take();
    }
    ASSERT_EQ(rc, 0) << out;
    EXPECT_TRUE(file_exists(box_.path("root/var/msgqueue")));
    // shell.log records the commands the unit runs. Exactly one touch line shows there was no
    // retry loop.
    EXPECT_EQ(read_file(box_.path("shell.log")), "touch /var/msgqueue\n");
    EXPECT_NE(out.find("\n\r [host] Creat Key Error:No such file or directory\n"),
              std::string::npos)
        << out;
    // The queue is the one the key names.
    EXPECT_EQ(iServerMsgId.load(), ::msgget(key(), 0));
    // The printed id must equal the queue id the unit kept, not some intermediate value.
    EXPECT_NE(out.find("\n\r [host] iTmpMsgId = " + std::to_string(iServerMsgId.load()) + "\n"),
              std::string::npos);
    EXPECT_EQ(out.find("Creat Message ID Error"), std::string::npos) << out;
}

// rmdir only succeeds on an empty directory, which also proves the key file does not exist yet.
TEST_F(MsgQueue, KeyFileThatCannotBeCreatedFailsAfterOneTouch) {
    // No root/var: touch fails, the second key attempt too.
    ASSERT_EQ(::rmdir(box_.path("root/var").c_str()), 0);
    std::string out;
    int rc;
    {
        ConsoleCapture cap;
        rc = iServerMsgQidInit();
        out = cap.take();
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(iServerMsgId.load(), -1);
    EXPECT_EQ(read_file(box_.path("shell.log")), "touch /var/msgqueue\n");
    EXPECT_NE(out.find("Server message queue ID init failed"), std::string::npos) << out;

    // The client side shares the key, so it fails the same way with its own line.
    ConsoleCapture cap;
    EXPECT_EQ(iClientMsgQidInit(), -1);
    EXPECT_NE(cap.take().find("Client message queue ID init failed"), std::string::npos);
}

// make_queue creates the queue for the key before the unit does. The unit's create then reports
// EEXIST, and it falls back to attaching that same queue.
TEST_F(MsgQueue, ExistingQueueIsAttachedAfterTheCreateError) {
    const int existing = make_queue();
    ASSERT_GE(existing, 0);
    std::string out;
    int id = -1;
    {
        ConsoleCapture cap;
        ASSERT_EQ(iMsgQueueServerInit(&id), 0);
        out = cap.take();
    }
    EXPECT_EQ(id, existing);
    const auto err = out.find("\n\r [host] Creat Message ID Error:File exists\n");
    const auto ok = out.find("\n\r [host] iTmpMsgId = " + std::to_string(existing) + "\n");
    ASSERT_NE(err, std::string::npos) << out;
    ASSERT_NE(ok, std::string::npos) << out;
    // The error line must come before the id line, which shows the attach happened after the
    // failed create.
    EXPECT_LT(err, ok);
    // Nothing to touch: the key file was there.
    EXPECT_FALSE(file_exists(box_.path("shell.log")));
}

TEST_F(MsgQueue, QueueMadeByTheUnitIsPrivateToItsOwner) {
    ASSERT_EQ(iServerMsgQidInit(), 0);
    msqid_ds ds{};
    ASSERT_EQ(::msgctl(iServerMsgId.load(), IPC_STAT, &ds), 0);
    // Only the permission bits are compared; the higher bits of mode are masked off.
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
}

// Nothing is initialised here, so both ids are -1 and every call reports that value. After the
// init, only the null record is wrong, and the real id is printed.
TEST_F(MsgQueue, NullArgumentsAndUninitialisedQueueAreRefused) {
    ConsoleCapture cap;
    EXPECT_EQ(iMsgQueueServerInit(nullptr), -1);
    EXPECT_EQ(cap.take(), "\n\r [host] Invalid param");

    CodecCmd cmd{};
    EXPECT_EQ(iServerMsgSend(&cmd), -1);
    EXPECT_EQ(cap.take(), "\n\r [host] iServerMsgSend Invalid param, iMsgId = -1\n");
    EXPECT_EQ(iServerMsgRecv(&cmd), -1);
    EXPECT_EQ(cap.take(), "\n\r [host] iServerMsgRecv Invalid param, iMsgId = -1\n");
    EXPECT_EQ(iClientMsgSend(&cmd), -1);
    EXPECT_EQ(cap.take(), "\n\r [host] iClientMsgSend Invalid param, iMsgId = -1\n");
    EXPECT_EQ(iClientMsgRecv(&cmd), -1);
    EXPECT_EQ(cap.take(), "\n\r [host] iClientMsgRecv Invalid param, iMsgId = -1\n");

    ASSERT_EQ(iServerMsgQidInit(), 0);
    // Discards the init's console output so the next checks see only the refusals.
    cap.take();
    const std::string id = std::to_string(iServerMsgId.load());
    EXPECT_EQ(iServerMsgSend(nullptr), -1);
    EXPECT_EQ(cap.take(), "\n\r [host] iServerMsgSend Invalid param, iMsgId = " + id + "\n");
    EXPECT_EQ(iServerMsgRecv(nullptr), -1);
    EXPECT_EQ(cap.take(), "\n\r [host] iServerMsgRecv Invalid param, iMsgId = " + id + "\n");
}

// Bytes 0..3 carry uiCode in host order; on a little-endian host 0x01020304 becomes 04 03 02 01.
// Bytes 4..259 carry the rest of the record unchanged, and bytes 260..515 are zero padding.
TEST_F(MsgQueue, SendFramesTheRecordAsA516ByteTextOfType2) {
    ASSERT_EQ(iServerMsgQidInit(), 0);
    CodecCmd cmd;
    std::memset(&cmd, 0xA5, sizeof cmd); // every record byte is carried, as it is
    cmd.uiCode = 0x01020304;
    {
        ConsoleCapture cap;
        ASSERT_EQ(iServerMsgSend(&cmd), 0);
        EXPECT_EQ(cap.take(), "\n\r [host] mainctrl Msg Send ok.");
    }
    RawMsg m;
    ASSERT_TRUE(recv_raw(iServerMsgId.load(), 0, &m));
    EXPECT_EQ(m.type, MSG_TYPE_TO_CODEC);
    ASSERT_EQ(m.text.size(), 516u);
    EXPECT_EQ(std::vector<std::uint8_t>(m.text.begin(), m.text.begin() + 4),
              (std::vector<std::uint8_t>{0x04, 0x03, 0x02, 0x01}));
    for (std::size_t i = 4; i < 260; ++i)
        ASSERT_EQ(m.text[i], 0xA5) << i;
    for (std::size_t i = 260; i < 516; ++i)
        ASSERT_EQ(m.text[i], 0) << i;
}

// Server send is type 2 and client send is type 1. Each receive asks only for the other side's
// type, so iServerMsgRecv passes over the earlier type-2 message and leaves it queued.
TEST_F(MsgQueue, EachSideReceivesOnlyItsOwnType) {
    ASSERT_EQ(iServerMsgQidInit(), 0);
    ASSERT_EQ(iClientMsgQidInit(), 0);
    ConsoleCapture cap;
    const int qid = iServerMsgId.load();
    ASSERT_EQ(iClientMsgId.load(), qid); // one key, one queue

    // Towards the codec first, then from it: the unit's receive skips the first.
    CodecCmd to_codec{};
    to_codec.uiCode = 13;
    CodecCmd from_codec{};
    from_codec.uiCode = 3;
    ASSERT_EQ(iServerMsgSend(&to_codec), 0);
    ASSERT_EQ(iClientMsgSend(&from_codec), 0);
    CodecCmd got{};
    ASSERT_EQ(iServerMsgRecv(&got), 0);
    EXPECT_EQ(got.uiCode, 3u);
    ASSERT_EQ(queued(qid), 1u);
    ASSERT_EQ(iClientMsgRecv(&got), 0);
    EXPECT_EQ(got.uiCode, 13u);
    EXPECT_EQ(queued(qid), 0u);

    // The codec side's send is type 1 and silent on success.
    cap.take();
    ASSERT_EQ(iClientMsgSend(&from_codec), 0);
    EXPECT_EQ(cap.take(), "");
    RawMsg m;
    ASSERT_TRUE(recv_raw(qid, 0, &m));
    EXPECT_EQ(m.type, MSG_TYPE_FROM_CODEC);
    EXPECT_EQ(m.text.size(), 516u);
}

// A 700-byte text is longer than the buffer. The receive still succeeds: it keeps code 5 and the
// 0x11 payload up to its last byte, and the message leaves the queue.
TEST_F(MsgQueue, LongerTextIsCutToTheRecord) {
    ASSERT_EQ(iServerMsgQidInit(), 0);
    std::vector<std::uint8_t> text(700, 0x11);
    std::uint32_t code = 5;
    std::memcpy(text.data(), &code, 4);
    ASSERT_EQ(send_raw(iServerMsgId.load(), MSG_TYPE_FROM_CODEC, text), 0);
    CodecCmd got;
    std::memset(&got, 0, sizeof got);
    ASSERT_EQ(iServerMsgRecv(&got), 0);
    EXPECT_EQ(got.uiCode, 5u);
    EXPECT_EQ(got.ucPayload[0], 0x11);
    EXPECT_EQ(got.ucPayload[255], 0x11);
    EXPECT_EQ(queued(iServerMsgId.load()), 0u);
}

// The queue removed under the unit (the codec process restarting, an operator's
// ipcrm): the next send or receive attaches the queue the key names now, made by
// the unit itself or already by the codec process, and messages flow again.
TEST_F(MsgQueue, RemovedQueueIsAttachedAgainAndCarriesMessages) {
    // The four combinations of who makes the new queue and which call first meets the removed id.
    struct Case {
        const char* name;
        bool codec_makes_it_first;
        bool send_first; // else a receive meets the removal first
    };
    const Case cases[] = {
        {"unit re-creates, send", false, true},
        {"unit re-creates, receive", false, false},
        {"codec made it, send", true, true},
        {"codec made it, receive", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            ConsoleCapture quiet;
            ASSERT_EQ(iServerMsgQidInit(), 0);
        }
        const int old = iServerMsgId.load();
        ASSERT_EQ(::msgctl(old, IPC_RMID, nullptr), 0);
        // When the codec makes the queue first, the key already names a queue, and the unit must
        // attach that one rather than create another.
        const int codec = c.codec_makes_it_first ? make_queue() : -1;

        ConsoleCapture cap;
        CodecCmd cmd{};
        cmd.uiCode = 13;
        if (c.send_first) {
            ASSERT_EQ(iServerMsgSend(&cmd), 0);
        } else {
            // A receive that meets the removed id returns -1 even though it reattaches. Only this
            // case prints "Msg Recv failed".
            EXPECT_EQ(iServerMsgRecv(&cmd), -1);
        }
        const std::string out = cap.take();
        const int now = ::msgget(key(), 0);
        ASSERT_GE(now, 0) << out;
        // The kernel gives the replacement queue a new id, so a unit still using the old one would
        // fail here.
        EXPECT_NE(now, old);
        if (codec >= 0) {
            EXPECT_EQ(now, codec);
        }
        EXPECT_EQ(iServerMsgId.load(), now) << out;
        EXPECT_NE(out.find("\n\r [host] iTmpMsgId = " + std::to_string(now) + "\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("Msg Send failed"), std::string::npos) << out;
        EXPECT_EQ(out.find("Msg Recv failed") != std::string::npos, !c.send_first) << out;

        // Both directions work on the queue attached now.
        RawMsg m;
        if (c.send_first) {
            // A timeout of 0 makes recv_raw try once, so the command must already be on the queue.
            ASSERT_TRUE(recv_raw(now, MSG_TYPE_TO_CODEC, &m, 0));
            EXPECT_EQ(m.text, text_of(13));
        }
        ASSERT_EQ(send_raw(now, MSG_TYPE_FROM_CODEC, text_of(5)), 0);
        CodecCmd got{};
        ASSERT_EQ(iServerMsgRecv(&got), 0);
        EXPECT_EQ(got.uiCode, 5u);
        ASSERT_EQ(iServerMsgSend(&cmd), 0);
        ASSERT_TRUE(recv_raw(now, MSG_TYPE_TO_CODEC, &m, 0));
        ::msgctl(now, IPC_RMID, nullptr);
        made_ = -1;
    }
}

// Fills the queue with commands towards the codec until it takes no more.
int MsgQueue::fill(int qid) {
    // Capped at 1000 so a queue with a very large byte limit cannot make the loop run long.
    // Returns the number of messages that fit.
    int n = 0;
    while (n < 1000 && send_raw_to(qid) == 0)
        ++n;
    return n;
}

// release removes the queue if a send hangs, which lets returns_within finish and fail the test
// instead of blocking it.
TEST_F(MsgQueue, FullQueueMakesASenderWaitAboutOneSecondAtMost) {
    ASSERT_EQ(iServerMsgQidInit(), 0);
    const int qid = iServerMsgId.load();
    ASSERT_GT(fill(qid), 10);
    auto release = [qid] { ::msgctl(qid, IPC_RMID, nullptr); };

    // Nobody makes room: the send gives up and says so.
    {
        ConsoleCapture cap;
        int rc = 0;
        CodecCmd cmd{};
        ASSERT_TRUE(returns_within([&] { rc = iServerMsgSend(&cmd); }, 10000, release));
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(cap.take(), "\n\r [host] Msg Send failed.");
    }
    // Room appears while it waits: the send goes through.
    {
        ConsoleCapture cap;
        int rc = -1;
        CodecCmd cmd{};
        cmd.uiCode = 16;
        std::thread reader([&] {
            // After 200 ms the reader takes a single message, making room while the send is still
            // inside its wait of about a second.
            platform::sleep_us(200000);
            RawMsg m;
            recv_raw(qid, 0, &m, 0);
        });
        ASSERT_TRUE(returns_within([&] { rc = iServerMsgSend(&cmd); }, 10000, release));
        reader.join();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(cap.take(), "\n\r [host] mainctrl Msg Send ok.");
    }
    // One attempt only: a full queue is told apart from a failure, silently.
    {
        ConsoleCapture cap;
        CodecCmd cmd{};
        // The earlier send refilled the freed slot, so the queue is full again for this single
        // attempt.
        EXPECT_EQ(iServerMsgTrySend(&cmd), MSG_QUEUE_FULL);
        EXPECT_EQ(cap.take(), "");
    }
}

TEST_F(MsgQueue, TrySendCanKeepAShareOfTheQueueFree) {
    ASSERT_EQ(iServerMsgQidInit(), 0);
    const int qid = iServerMsgId.load();
    msqid_ds ds{};
    ASSERT_EQ(::msgctl(qid, IPC_STAT, &ds), 0);
    // With the common Linux limit of 16384 bytes, half = 8192 / 516 = 15 messages.
    const std::size_t half = ds.msg_qbytes / 2 / MSG_QUEUE_TEXT_SIZE; // messages in half
    for (std::size_t i = 0; i < half; ++i)
        ASSERT_EQ(send_raw_to(qid), 0);
    ConsoleCapture quiet;
    CodecCmd cmd{};
    // Asking to keep 50 (the half filled here) free makes the half-full queue count as full, so
    // nothing is added.
    EXPECT_EQ(iServerMsgTrySend(&cmd, 50), MSG_QUEUE_FULL);
    EXPECT_EQ(queued(qid), half);
    EXPECT_EQ(iServerMsgTrySend(&cmd), 0); // no share asked: room enough
    EXPECT_EQ(queued(qid), half + 1);
}

TEST_F(MsgQueue, ReceiveFailureThatRepeatsIsReportedOncePerSecond) {
    ASSERT_EQ(iServerMsgQidInit(), 0);
    // The queue is gone and cannot be made again: no key file, nowhere to touch it.
    ASSERT_EQ(::msgctl(iServerMsgId.load(), IPC_RMID, nullptr), 0);
    // With the key file and its directory gone, each reattach attempt touches and fails.
    ASSERT_EQ(::unlink(box_.path("root/var/msgqueue").c_str()), 0);
    ASSERT_EQ(::rmdir(box_.path("root/var").c_str()), 0);
    ::unlink(box_.path("shell.log").c_str());

    // The clock is made virtual for the loop and restored before the checks.
    sim::clock_set_virtual(true);
    std::string out;
    const std::uint64_t start = platform::clock_us();
    {
        ConsoleCapture cap;
        CodecCmd cmd{};
        for (int i = 0; i < 30; ++i) { // the listener's pace: a try, then 100 ms
            EXPECT_EQ(iServerMsgTryRecv(&cmd), -1);
            platform::sleep_us(100000);
        }
        out = cap.take();
    }
    // The elapsed time is rounded up to whole seconds. For example, 30 waits of 100 ms give 3 s,
    // plus 1, which is 4: at most one report and one attach per second begun.
    const std::uint64_t seconds = (platform::clock_us() - start) / 1000000 + 1;
    sim::clock_set_virtual(false);

    const std::size_t lines = txtest::count_of(out, "\n\r [host] Msg Recv failed.");
    const std::size_t attaches = txtest::count_of(read_file(box_.path("shell.log")), "touch");
    // At least two reports and two attaches show the failure is repeated and retried, not reported
    // once and then given up.
    EXPECT_GE(lines, 2u) << out;
    EXPECT_LE(lines, seconds) << out;
    EXPECT_GE(attaches, 2u); // it keeps trying, once a second
    EXPECT_LE(attaches, seconds);
}

} // namespace
