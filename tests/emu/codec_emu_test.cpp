// The codec process emulator against the unit's queue and listener: started by
// the unit's own launch line, it asks for the RS-422 settings and the remote
// interface, logs every command it is sent and shows its state on codec.sock.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <sstream>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codec/msg_queue.h"
#include "codec/msg_server.h"
#include "params/ctrl_sys_param.h"
#include "platform/fd.h"
#include "platform/platform.h"
#include "support/sandbox.h"
#include "support/unix_client.h"

using txtest::ConsoleCapture;
using txtest::file_exists;
using txtest::read_file;

namespace {

const std::string kEmulator = std::string(TX_BINARY_DIR) + "/sim/codec_emu/codec_emu";
constexpr const char* kLaunch = "./bin/dvr_rdk_demo_mcfw_api.out 1 3 192.168.98.112 &";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

class CodecEmulator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::access(kEmulator.c_str(), X_OK), 0) << "build the codec_emu target";
        // The emulator is linked into the sandbox under the program name that kLaunch runs, so the
        // unit's own launch line starts it. The symlink call fails if that name already exists,
        // which a fresh sandbox for each test rules out.
        ASSERT_EQ(::symlink(kEmulator.c_str(), box_.path("bin/dvr_rdk_demo_mcfw_api.out").c_str()),
                  0);
        ConsoleCapture quiet;
        ASSERT_EQ(iSysParamInit(), 0); // factory settings
        // The server's queue id lands in iServerMsgId, which the wire-rule test writes to directly
        // and TearDown removes.
        ASSERT_EQ(iMsgQueueServerTskCreate(), 0);
    }

    void TearDown() override {
        // children_ holds every pid from launch() not yet reaped by terminate(). kill(pid, 0) only
        // probes whether the process exists, so SIGKILL is sent only to a live one, and waitpid
        // reaps it either way so no zombie outlives the test.
        for (pid_t pid : children_) {
            if (::kill(pid, 0) == 0)
                ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        {
            ConsoleCapture quiet;
            EXPECT_EQ(iMsgQueueServerTskStop(), 0);
        }
        ::msgctl(iServerMsgId.load(), IPC_RMID, nullptr);
        iServerMsgId.store(-1);
    }

    // Starts the emulator through the unit's launch line; returns its pid.
    pid_t launch() {
        // The previous pid file content is kept so that, on a second launch, the earlier
        // emulator's pid is not taken for the new one.
        const std::string old = read_file(box_.path("codec.pid"));
        EXPECT_EQ(platform::shell_run(kLaunch), 0);
        pid_t pid = 0;
        // Up to 1000 polls 5 ms apart, about 5 s. A pid counts only once it differs from the old
        // one and codec.sock exists, because ask() needs the socket. If that never happens pid
        // stays 0, and the caller's ASSERT_GT stops the test.
        for (int i = 0; i < 1000 && pid == 0; ++i) {
            const std::string now = read_file(box_.path("codec.pid"));
            if (!now.empty() && now != old && file_exists(box_.path("codec.sock")))
                pid = std::atoi(now.c_str());
            else
                platform::sleep_us(5000);
        }
        if (pid > 0)
            children_.push_back(pid);
        return pid;
    }

    std::string log() const { return read_file(box_.path("codec.log")); }

    // Waits (at most 5 s) until codec.log holds every one of the lines.
    bool wait_for(const std::vector<std::string>& want) {
        // Log lines are compared whole and in any order, so each wanted string must equal a
        // complete line of codec.log. The log is reread on every poll, for about 5 s in all.
        for (int i = 0; i < 1000; ++i) {
            const auto have = lines_of(log());
            bool all = true;
            for (const auto& w : want)
                all = all && std::find(have.begin(), have.end(), w) != have.end();
            if (all)
                return true;
            platform::sleep_us(5000);
        }
        return false;
    }

    // One request line on codec.sock, one answer line back.
    std::string ask(const std::string& request) {
        // Any failure to connect or send yields an empty answer, which state() then reports
        // through its EXPECT_FALSE.
        const platform::Fd fd = txtest::unix_connect("codec.sock", 5);
        if (!fd.valid())
            return "";
        const std::string line = request + "\n";
        // MSG_NOSIGNAL turns a closed socket into an error return instead of a SIGPIPE that would
        // end the test process. A partial send counts as failure.
        if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(line.size()))
            return "";
        std::string out;
        char buf[4096];
        // Reading stops at the first newline seen or when recv reports close or error. Bytes after
        // that newline in the same chunk stay in the answer, which lets state() detect a second
        // line.
        while (out.find('\n') == std::string::npos) {
            ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    nlohmann::json state() {
        const std::string a = ask("state");
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a.back(), '\n');
        EXPECT_EQ(a.find('\n'), a.size() - 1); // one object, one line
        // With allow_exceptions false, bad JSON yields a discarded value rather than a throw, so
        // callers test is_discarded().
        return nlohmann::json::parse(a, nullptr, false);
    }

    // SIGTERM; true when it ended by itself with status 0 within 5 s.
    bool terminate(pid_t pid) {
        ::kill(pid, SIGTERM);
        // Polls waitpid without blocking for about 5 s. A reaped pid leaves children_ so TearDown
        // does not wait on it again. A process still running at the timeout stays listed, and
        // TearDown kills it. A signal death or nonzero status returns false.
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                children_.erase(std::remove(children_.begin(), children_.end(), pid),
                                children_.end());
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            platform::sleep_us(5000);
        }
        return false;
    }

    txtest::TempSandbox box_;
    std::vector<pid_t> children_;
};

TEST_F(CodecEmulator, StartsAsksForItsSettingsAndLogsEveryCommand) {
    // As start-up does: the stored intercom levels first, then the codec launch.
    unsigned short mic = 99, phone = 99;
    // mic and phone start at 99 so the values used below can only come from the stored settings.
    ASSERT_EQ(iGetIntercomMicLevel(&mic), 0);
    ASSERT_EQ(iGetIntercomPhoneLevel(&phone), 0);
    {
        ConsoleCapture quiet;
        // The two setters issue mixer shell lines, which the sandbox records in shell.log. The
        // check requires the capture line and then the playback line, adjacent and backgrounded,
        // at the factory levels.
        vSetDevMicLevel(mic);
        vSetDevPhoneLevel(phone);
    }
    const std::string shell = read_file(box_.path("shell.log"));
    EXPECT_NE(shell.find("amixer-volume name='PGA Capture Volume' 60%,60%&\n"
                         "amixer-volume name='PCM Playback Volume' 90%,90%&\n"),
              std::string::npos)
        << shell;

    pid_t pid = launch();
    ASSERT_GT(pid, 0) << log();
    // Start-up's embedded-audio and intercom states, from factory settings.
    unsigned short audio = 9, intercom = 9;
    ASSERT_EQ(iGetVideoEmbeddedAudio(&audio), 0);
    ASSERT_EQ(iGetIntercomEnableFlag(&intercom), 0);
    ASSERT_EQ(iMsgQueueSetSdiAudio(audio), 0);
    ASSERT_EQ(iMsgQueueSetIntercomStatus(intercom), 0);

    // The start line echoes kLaunch's arguments. tx lines are the emulator's own requests, and rx
    // lines are messages it received from the unit's queue, the two settings answers among them.
    ASSERT_TRUE(wait_for({
        "start profile=1 bitrate=3 address=192.168.98.112",
        "tx 3 GetRS422Param",
        "tx 5 GetRemoteInterface",
        "rx 1 SetRS422Param baud=2 data=0 parity=0 stop=0 payload=0200000000000000",
        "rx 4 SetRemoteInterface interface=1 payload=01",
        "rx 8 SetSdiAudio embedded_audio=0 payload=00",
        "rx 10 SetIntercomStatus intercom=0 payload=00",
    })) << log();

    // Twelve bytes with a nonzero end, so the logged hex shows the whole record passed through in
    // order.
    const std::uint8_t rs232[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xAB, 0xCD};
    // This address is what the ReportRemoteIp message below carries, and it reappears as
    // peer_address in the state.
    vSetRemoteIpaddress("192.168.98.111");
    ASSERT_EQ(iMsgQueueStartVideoCapEncProc(12), 0);
    ASSERT_EQ(iMsgQueueSetEncodeBitRate(5), 0);
    ASSERT_EQ(iMsgQueueSetEncodeProfile(2), 0);
    ASSERT_EQ(iMsgQueueReportRemoteIp(), 0);
    ASSERT_EQ(iMsgQueueStartVideoDecProc(24), 0);
    ASSERT_EQ(iMsgQueueStopVideoDecProc(), 0);
    ASSERT_EQ(iMsgQueueSetReturnVideo(1), 0);
    ASSERT_EQ(iMsgQueueRestartVideoSocket(), 0);
    ASSERT_EQ(iMsgQueueSetRS232Param(rs232), 0);
    const std::vector<std::string> sent = {
        "rx 13 StartVideoCapEncProc format=12 format_name=1080i/50 payload=0c",
        "rx 6 SetEncodeBitRate bitrate=5 payload=05",
        "rx 7 SetEncodeProfile profile=2 payload=02",
        "rx 16 ReportRemoteIp ip=192.168.98.111 payload=3139322e3136382e39382e3131310000",
        "rx 11 StartVideoDecProc format=24 format_name=1080p/25 payload=18",
        "rx 12 StopVideoDecProc",
        "rx 9 SetReturnVideo return_video=1 payload=01",
        "rx 15 RestartVideoSocket",
        "rx 0 SetRS232Param payload=09080706050403020100abcd",
    };
    ASSERT_TRUE(wait_for(sent)) << log();
    // In the order they were sent, and nothing flagged as malformed.
    const auto have = lines_of(log());
    auto at = have.begin();
    for (const auto& s : sent) {
        at = std::find(at, have.end(), s);
        ASSERT_NE(at, have.end()) << s;
    }

    nlohmann::json st = state();
    ASSERT_FALSE(st.is_discarded());
    EXPECT_EQ(st["launch"],
              (nlohmann::json{{"profile", 1}, {"bitrate", 3}, {"address", "192.168.98.112"}}));
    EXPECT_EQ(st["encoding"]["running"], true);
    EXPECT_EQ(st["encoding"]["format"], 12);
    EXPECT_EQ(st["decoding"]["running"], false);
    EXPECT_EQ(st["bitrate"], 5);
    EXPECT_EQ(st["profile"], 2);
    EXPECT_EQ(st["embedded_audio"], 0);
    EXPECT_EQ(st["intercom"], 0);
    EXPECT_EQ(st["return_video"], 1);
    EXPECT_EQ(st["remote_interface"], 1);
    EXPECT_EQ(st["rs422"], (nlohmann::json{{"baud", 2}, {"data", 0}, {"parity", 0}, {"stop", 0}}));
    EXPECT_EQ(st["rs232"], "09080706050403020100abcd");
    EXPECT_EQ(st["peer_address"], "192.168.98.111");
    // One RestartVideoSocket was sent, so one restart.
    EXPECT_EQ(st["socket_restarts"], 1);
    // 13 is the four messages received at start-up (RS-422, remote interface, SDI audio, intercom)
    // plus the nine sent above. The stop below comes after this check.
    EXPECT_EQ(st["commands"], 13);
    EXPECT_EQ(st["malformed"], 0);
    // A request the emulator does not know is answered with an error object rather than dropped.
    EXPECT_NE(ask("bogus").find("\"error\""), std::string::npos);

    // A stop ends the encode in the codec's state.
    ASSERT_EQ(iMsgQueueStopVideoCapEncProc(), 0);
    ASSERT_TRUE(wait_for({"rx 14 StopVideoCapEncProc"})) << log();
    EXPECT_EQ(state()["encoding"]["running"], false);

    // On a clean SIGTERM the emulator removes its socket and pid file, and writes exit as the last
    // log line.
    EXPECT_TRUE(terminate(pid));
    EXPECT_FALSE(file_exists(box_.path("codec.sock")));
    EXPECT_FALSE(file_exists(box_.path("codec.pid")));
    EXPECT_EQ(lines_of(log()).back(), "exit");
}

TEST_F(CodecEmulator, FlagsMessagesThatBreakTheWireRules) {
    pid_t pid = launch();
    ASSERT_GT(pid, 0) << log();
    ASSERT_TRUE(wait_for({"rx 4 SetRemoteInterface interface=1 payload=01"})) << log();
    // m{} zero-fills the record, so each send below breaks exactly one rule. The full text is 516
    // bytes; byte 0 holds the code and byte 4 the one-byte value of code 8.
    struct {
        long mtype;
        std::uint8_t mtext[516];
    } m{};
    m.mtype = MSG_TYPE_TO_CODEC;
    m.mtext[0] = 8;
    m.mtext[4] = 1;
    m.mtext[5] = 0x77; // beyond the one byte code 8 uses
    ASSERT_EQ(::msgsnd(iServerMsgId.load(), &m, 516, 0), 0);
    // Byte 5 is cleared again before the next case, so only byte 300 is wrong in the second
    // message.
    m.mtext[5] = 0;
    m.mtext[300] = 1; // beyond the record
    ASSERT_EQ(::msgsnd(iServerMsgId.load(), &m, 516, 0), 0);
    m.mtext[300] = 0;
    // A well-formed record sent with only 260 bytes of text; the log reports the size received.
    ASSERT_EQ(::msgsnd(iServerMsgId.load(), &m, 260, 0), 0); // short text
    ASSERT_TRUE(wait_for({
        "rx 8 SetSdiAudio embedded_audio=1 payload=01 unused_nonzero",
        "rx 8 SetSdiAudio embedded_audio=1 payload=01 tail_nonzero",
        "rx 8 SetSdiAudio embedded_audio=1 payload=01 bad_size=260",
    })) << log();
    // One malformed count for each of the three messages.
    EXPECT_EQ(state()["malformed"], 3);
    EXPECT_TRUE(terminate(pid));
}

TEST_F(CodecEmulator, OddRequestsAreAnsweredAndItKeepsServing) {
    pid_t pid = launch();
    ASSERT_GT(pid, 0) << log();
    ASSERT_TRUE(wait_for({"rx 4 SetRemoteInterface interface=1 payload=01"})) << log();
    // An unknown request fails as on every socket; bytes that are no UTF-8
    // must not end the emulator.
    const auto unknown = nlohmann::json::parse(ask("\xff\xfe launch"), nullptr, false);
    ASSERT_TRUE(unknown.is_object());
    EXPECT_EQ(unknown, nlohmann::json({{"ok", false}, {"error", "unknown request"}}));
    // A count past the int range is no small count.
    const auto wrapped = nlohmann::json::parse(ask("burst 4294967297"), nullptr, false);
    ASSERT_TRUE(wrapped.is_object());
    EXPECT_EQ(wrapped["ok"], false);
    // The emulator still answers after both odd requests.
    EXPECT_TRUE(state().is_object());
    EXPECT_EQ(log().find("tx burst"), std::string::npos);
    EXPECT_TRUE(terminate(pid));
}

TEST_F(CodecEmulator, ANewLaunchReplacesTheRunningOne) {
    pid_t first = launch();
    ASSERT_GT(first, 0) << log();
    pid_t second = launch();
    ASSERT_GT(second, 0) << log();
    EXPECT_NE(first, second);
    // The first ended cleanly when the second took over.
    int status = -1;
    // status starts at -1, which WIFEXITED rejects, so if the first emulator never ends within
    // about 5 s the check below fails.
    for (int i = 0; i < 1000 && ::waitpid(first, &status, WNOHANG) == 0; ++i)
        platform::sleep_us(5000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The first process has been reaped here, so it must not be waited on again in TearDown.
    children_.erase(std::remove(children_.begin(), children_.end(), first), children_.end());
    // The second serves codec.sock and asked for its settings again.
    EXPECT_FALSE(state().is_discarded());
    const auto have = lines_of(log());
    // codec.log is shared by both launches, so two settings requests mean the replacement asked
    // again after starting.
    EXPECT_EQ(std::count(have.begin(), have.end(), "tx 3 GetRS422Param"), 2);
    EXPECT_TRUE(terminate(second));
}

} // namespace
