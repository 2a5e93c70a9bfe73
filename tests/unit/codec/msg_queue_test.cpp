// The codec queue transport: key and create-or-attach, framing, type separation.
#include "codec_console.h"
#include "codec_queue_fixture.h"

#include <sys/stat.h>

using ConsoleCapture = txtest::CodecConsole;
using txtest::file_exists;
using txtest::RawMsg;
using txtest::read_file;

namespace {

class MsgQueue : public txtest::CodecQueueTest {};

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
    EXPECT_EQ(read_file(box_.path("shell.log")), "touch /var/msgqueue\n");
    EXPECT_NE(out.find("\n\r [host] Creat Key Error:No such file or directory\n"),
              std::string::npos)
        << out;
    // The queue is the one the key names.
    EXPECT_EQ(iServerMsgId.load(), ::msgget(key(), 0));
    EXPECT_NE(out.find("\n\r [host] iTmpMsgId = " + std::to_string(iServerMsgId.load()) + "\n"),
              std::string::npos);
    EXPECT_EQ(out.find("Creat Message ID Error"), std::string::npos) << out;
}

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

    ConsoleCapture cap;
    EXPECT_EQ(iClientMsgQidInit(), -1);
    EXPECT_NE(cap.take().find("Client message queue ID init failed"), std::string::npos);
}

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
    EXPECT_LT(err, ok);
    // Nothing to touch: the key file was there.
    EXPECT_FALSE(file_exists(box_.path("shell.log")));
}

TEST_F(MsgQueue, QueueMadeByTheUnitIsPrivateToItsOwner) {
    ASSERT_EQ(iServerMsgQidInit(), 0);
    msqid_ds ds{};
    ASSERT_EQ(::msgctl(iServerMsgId.load(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
}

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
    cap.take();
    const std::string id = std::to_string(iServerMsgId.load());
    EXPECT_EQ(iServerMsgSend(nullptr), -1);
    EXPECT_EQ(cap.take(), "\n\r [host] iServerMsgSend Invalid param, iMsgId = " + id + "\n");
    EXPECT_EQ(iServerMsgRecv(nullptr), -1);
    EXPECT_EQ(cap.take(), "\n\r [host] iServerMsgRecv Invalid param, iMsgId = " + id + "\n");
}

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

TEST_F(MsgQueue, RemovedQueueFailsSendAndReceiveWithTheirLines) {
    ASSERT_EQ(iServerMsgQidInit(), 0);
    ASSERT_EQ(::msgctl(iServerMsgId.load(), IPC_RMID, nullptr), 0);
    ConsoleCapture cap;
    CodecCmd cmd{};
    EXPECT_EQ(iServerMsgSend(&cmd), -1);
    EXPECT_EQ(cap.take(), "\n\r [host] Msg Send failed.");
    EXPECT_EQ(iServerMsgRecv(&cmd), -1);
    EXPECT_EQ(cap.take(), "\n\r [host] Msg Recv failed.");
}

} // namespace
