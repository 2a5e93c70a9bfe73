// Start-up's network and codec steps against the settings store and the sim
// shell: which lines reach the shell, and what the store keeps. Whole start-ups
// run in a child process each, so that the threads they start end with them.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/main_state.h"
#include "base/osa_thr.h"
#include "codec/msg_queue.h"
#include "codec/msg_server.h"
#include "core/startup.h"
#include "link/heartbeat.h"
#include "link/search_ip.h"
#include "link/uart_manager.h"
#include "link/wifi_status.h"
#include "menu/display_manager.h"
#include "params/ctrl_sys_param.h"
#include "platform/param_io.h"
#include "platform/sim/devices/board_model.h"
#include "platform/sim/sim_shell.h"
#include "support/sandbox.h"
#include "support/txsim_harness.h"

using txtest::read_file;
using txtest::TempSandbox;

namespace {

std::string stored_local_ip() {
    unsigned char buf[17] = {};
    unsigned char* p = buf;
    EXPECT_EQ(iGetCodecLocalIpAddress(&p, 16), 0);
    return reinterpret_cast<char*>(buf);
}

void store_local_ip(const char* text) {
    unsigned char buf[16] = {};
    std::memcpy(buf, text, std::strlen(text) < 16 ? std::strlen(text) : 16);
    ASSERT_EQ(iSetCodecLocalIpAddress(buf, 16), 0);
}

// The shell lines after the settings files were written (saves add "sync").
std::string network_lines(const TempSandbox& box) {
    std::string all = read_file(box.path("shell.log"));
    std::string out;
    std::size_t pos = 0;
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        std::string line = all.substr(pos, nl - pos);
        if (line != "sync")
            out += line + "\n";
        pos = nl + 1;
    }
    return out;
}

} // namespace

TEST(Startup, OwnAddressAndRoute) {
    struct Case {
        const char* stored; // nullptr: factory settings
        const char* expect_lines;
        const char* expect_stored;
    } cases[] = {
        {nullptr, "ifconfig eth0 192.168.98.112 up\nroute add default  gw 192.168.98.1\n",
         "192.168.98.112"},
        // The network menu stores the zero-filled form; it is used without zeros and kept.
        {"010.001.002.003", "ifconfig eth0 10.1.2.3 up\nroute add default  gw 10.1.2.1\n",
         "010.001.002.003"},
        {"192.168.098.112", "ifconfig eth0 192.168.98.112 up\nroute add default  gw 192.168.98.1\n",
         "192.168.098.112"},
        // Nothing but an address reaches the shell: anything else falls back and is replaced.
        {"1.2.3.4; reboot", "ifconfig eth0 192.168.98.112 up\nroute add default  gw 192.168.98.1\n",
         "192.168.98.112"},
        {"1.2.3.4 &", "ifconfig eth0 192.168.98.112 up\nroute add default  gw 192.168.98.1\n",
         "192.168.98.112"},
        {"300.1.1.1", "ifconfig eth0 192.168.98.112 up\nroute add default  gw 192.168.98.1\n",
         "192.168.98.112"},
        {"", "ifconfig eth0 192.168.98.112 up\nroute add default  gw 192.168.98.1\n",
         "192.168.98.112"},
        {"0123456789012345",
         "ifconfig eth0 192.168.98.112 up\nroute add default  gw 192.168.98.1\n", "192.168.98.112"},
    };
    for (const auto& c : cases) {
        TempSandbox box;
        txtest::ConsoleCapture console;
        ASSERT_EQ(iSysParamInit(), 0);
        if (c.stored != nullptr)
            store_local_ip(c.stored);
        std::remove(box.path("shell.log").c_str());
        char local[17];
        vStartupConfigureEth0(local);
        vStartupDefaultRoute(local);
        EXPECT_EQ(network_lines(box), c.expect_lines) << (c.stored ? c.stored : "factory");
        EXPECT_EQ(stored_local_ip(), c.expect_stored) << (c.stored ? c.stored : "factory");
    }
}

TEST(Startup, UnreadableAddressFallsBackAndIsStored) {
    TempSandbox box;
    txtest::ConsoleCapture console;
    ASSERT_EQ(iSysParamInit(), 0);
    // A record that is not initialised makes every getter fail; the setter then
    // fails too, but the unit still comes up on the fallback address.
    vSysParamReplace(nullptr);
    std::remove(box.path("shell.log").c_str());
    char local[17];
    vStartupConfigureEth0(local);
    EXPECT_STREQ(local, "192.168.98.112");
    EXPECT_EQ(network_lines(box), "ifconfig eth0 192.168.98.112 up\n");
}

TEST(Startup, CodecLaunchLine) {
    {
        TempSandbox box;
        txtest::ConsoleCapture console;
        ASSERT_EQ(iSysParamInit(), 0);
        ASSERT_EQ(iSetVideoH264Profile(1), 0);
        ASSERT_EQ(iSetVideoBitRate(2), 0);
        store_local_ip("10.0.0.5");
        std::remove(box.path("shell.log").c_str());
        vStartupLaunchCodec();
        // Always the literal address, whatever the own address is.
        EXPECT_EQ(network_lines(box), "./bin/dvr_rdk_demo_mcfw_api.out 1 2 192.168.98.112 &\n");
        EXPECT_EQ(m_videoBit.load(), 2);
    }
    {
        TempSandbox box;
        txtest::ConsoleCapture console;
        vSysParamReplace(nullptr);
        vStartupLaunchCodec();
        EXPECT_EQ(network_lines(box), "./bin/dvr_rdk_demo_mcfw_api.out 0 0 192.168.98.112 &\n");
        EXPECT_NE(console.take().find("\n\r [host] Get Encode profile failed."), std::string::npos);
        EXPECT_EQ(m_videoBit.load(), 0);
    }
}

TEST(Startup, IntercomLevelsMicrophoneFirst) {
    {
        TempSandbox box;
        txtest::ConsoleCapture console;
        ASSERT_EQ(iSysParamInit(), 0);
        ASSERT_EQ(iSetIntercomPhoneLevel(6), 0);
        ASSERT_EQ(iSetIntercomMicLevel(9), 0);
        std::remove(box.path("shell.log").c_str());
        vStartupIntercomLevels();
        EXPECT_EQ(network_lines(box), "amixer-volume name='PGA Capture Volume' 75%,75%&\n"
                                      "amixer-volume name='PCM Playback Volume' 80%,80%&\n");
    }
    {
        TempSandbox box;
        txtest::ConsoleCapture console;
        vSysParamReplace(nullptr);
        vStartupIntercomLevels();
        EXPECT_EQ(network_lines(box), "");
        const std::string out = console.take();
        EXPECT_NE(out.find("\n\r [host] Get Mic Level failed."), std::string::npos) << out;
        EXPECT_NE(out.find("\n\r [host] Get Phone Level failed."), std::string::npos) << out;
    }
}

namespace {

constexpr char kCodecLaunch[] = "./bin/dvr_rdk_demo_mcfw_api.out";

// What a whole start-up run in a child process tells the test.
struct StartupReport {
    int rc = -2;                // iCtrlMain's result; -2 when it never returned
    bool reached_loop = false;  // the supervision loop was entered
    int fan_running = -1;       // fan output once the loop runs
    int fan_mode = -1;          // in-memory fan mode then
    int listener_answered = -1; // at the codec launch: 1 a codec request was answered, 0 not;
                                // -1 no launch
};

StartupReport g_report; // filled in the child

// Asks what the codec process asks first once it runs (request 3, the RS-422
// settings) and waits at most 2 s for the answer (command 1).
bool codec_request_answered() {
    const int qid = iServerMsgId.load();
    if (qid < 0)
        return false;
    MsgQueueBuf req{};
    req.mtype = MSG_TYPE_FROM_CODEC;
    const std::uint32_t code = CODEC_REQ_GET_RS422_PARAM;
    std::memcpy(req.mtext, &code, sizeof code);
    if (::msgsnd(qid, &req, MSG_QUEUE_TEXT_SIZE, IPC_NOWAIT) != 0)
        return false;
    for (int i = 0; i < 200; ++i) {
        MsgQueueBuf answer{};
        if (::msgrcv(qid, &answer, MSG_QUEUE_TEXT_SIZE, MSG_TYPE_TO_CODEC, IPC_NOWAIT) >= 0) {
            std::uint32_t got = 0;
            std::memcpy(&got, answer.mtext, sizeof got);
            if (got == CODEC_CMD_SET_RS422_PARAM)
                return true;
            continue;
        }
        ::usleep(10000);
    }
    return false;
}

// Runs on the start-up's thread for every shell line: at the codec launch the
// codec process's first request must find the listener receiving.
void on_shell_line(const char* line) {
    if (std::strncmp(line, kCodecLaunch, std::strlen(kCodecLaunch)) == 0)
        g_report.listener_answered = codec_request_answered() ? 1 : 0;
}

// Waits at most 10 s for the supervision loop's line on the console, then
// looks at the fan and asks the loop to end.
void watch_for_loop(const std::atomic<bool>& returned) {
    for (int i = 0; i < 400 && !returned.load(); ++i) {
        if (txtest::read_file("/proc/self/fd/1").find(txtest::kLoopReached) != std::string::npos) {
            g_report.reached_loop = true;
            g_report.fan_running = sim::board_leds().fan ? 1 : 0;
            unsigned short mode = 0;
            g_report.fan_mode = iGetFanMode(&mode) == 0 ? mode : -1;
            iMainProcessExit.store(1);
            return;
        }
        ::usleep(25000);
    }
}

// The whole start-up in a child process: prepare() there first, then iCtrlMain
// until its loop is reached (and asked to end) or it returns. At most 20 s.
StartupReport run_startup(void (*prepare)()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // A failed thread creation waits for the operator on the console's input.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        if (prepare != nullptr)
            prepare();
        sim::shell_set_hook(on_shell_line);
        std::atomic<bool> returned{false};
        std::thread watcher(watch_for_loop, std::cref(returned));
        g_report.rc = iCtrlMain();
        returned.store(true);
        watcher.join();
        (void)!::write(fds[1], &g_report, sizeof g_report);
        std::fflush(stdout);
        ::_exit(0);
    }
    ::close(fds[1]);
    StartupReport r;
    pollfd p{fds[0], POLLIN, 0};
    const bool reported = pid > 0 && ::poll(&p, 1, 20000) == 1 &&
                          ::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    if (pid > 0) {
        if (!reported)
            ::kill(pid, SIGKILL);
        (void)::waitpid(pid, nullptr, 0);
    }
    ::close(fds[0]);
    if (!reported)
        ADD_FAILURE() << "the start-up in the child did not report";
    return r;
}

} // namespace

TEST(StartupSequence, ListenerRunsBeforeTheCodecLaunchAndTheFanIsForcedOn) {
    TempSandbox box;
    txtest::ConsoleCapture console;
    // Saved fan mode "OFF".
    const StartupReport r = run_startup([] {
        (void)iSysParamInit();
        (void)iSetFanMode(1);
    });
    const std::string out = console.take();
    EXPECT_EQ(r.rc, 0) << out;
    EXPECT_TRUE(r.reached_loop) << out;
    EXPECT_EQ(r.listener_answered, 1) << "the codec process's requests are answered from its start";
    EXPECT_EQ(r.fan_running, 1) << "the fan runs after start, whatever was saved";
    EXPECT_EQ(r.fan_mode, 0) << "and the fan mode reads ON";
    EXPECT_NE(out.find("**** Fan_Set.*****"), std::string::npos);

    // The override is not saved: the file still says "OFF".
    ASSERT_EQ(iSysParamInit(), 0);
    unsigned short saved = 0;
    ASSERT_EQ(iGetFanMode(&saved), 0);
    EXPECT_EQ(saved, 1);
}

namespace {

int open_fails(const char*, params::ParamOpenMode) {
    errno = EIO;
    return -1;
}

} // namespace

TEST(StartupSequence, FatalStepsStopTheStartUp) {
    struct Case {
        const char* what;
        void (*prepare)();
        const char* line; // console line of the failure
        bool network;     // the own address was configured before it
    } cases[] = {
        {"settings files cannot be read",
         [] {
             (void)iSysParamInit(); // good files, then every open fails
             static params::ParamIo io = params::param_io_posix();
             io.open = open_fails;
             params::param_io_set(&io);
         },
         "\n\r [host] Failed init system parameter", false},
        {"no codec queue",
         [] {
             // The queue's key file cannot exist: its directory is a file.
             (void)::rmdir("root/var");
             txtest::write_file("root/var", "");
         },
         "\n\r [host] Server message queue ID init failed", false},
        {"no thread for the codec-queue listener",
         [] { OSA_thrSetCreateFailure(vpMsgQueueServerProcess, EAGAIN); },
         "\n\r [host] MSG_QUEUE: iMsgQueueServerTskCreate thread create failed...", false},
        {"the address search's port is taken",
         [] {
             // Held open by the child until it ends.
             const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             sockaddr_in a{};
             a.sin_family = AF_INET;
             a.sin_port = htons(SEARCH_IP_LOCAL_PORT);
             (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
         },
         "\n\r [host] SearchIpInit failed.", true},
        {"no thread for the heartbeat", [] { OSA_thrSetCreateFailure(vpHeartbeatProcess, EAGAIN); },
         "\n\r [host] ****************NET: vpHeartbeatProcess thread create failed...********",
         true},
        {"no thread for the serial bridge",
         [] { OSA_thrSetCreateFailure(UartManager_poll, EAGAIN); },
         "\n\r [host] ****************NET: gUartProcessThread thread create failed...********",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempSandbox box;
        txtest::ConsoleCapture console;
        const StartupReport r = run_startup(c.prepare);
        const std::string out = console.take();
        const std::string shell = read_file(box.path("shell.log"));
        EXPECT_EQ(r.rc, -1) << out;
        EXPECT_FALSE(r.reached_loop);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        // Nothing after the failing step.
        EXPECT_EQ(r.listener_answered, -1) << "the codec process is not launched";
        EXPECT_EQ(shell.find(kCodecLaunch), std::string::npos) << shell;
        EXPECT_EQ(out.find("Fan_Set"), std::string::npos);
        EXPECT_EQ(shell.find("ifconfig eth0") != std::string::npos, c.network) << shell;
    }
}

TEST(StartupSequence, WorkersWithDefaultAttributesMayFailWithoutStoppingTheStartUp) {
    struct Case {
        const char* what;
        void (*prepare)();
        const char* line; // console line of the failure
    } cases[] = {
        {"no display thread", [] { OSA_thrSetCreateFailure(DisplayManager_poll, EAGAIN); },
         "\n\r [host] Display thread create failed."},
        {"no wireless-status thread", [] { OSA_thrSetCreateFailure(socket_thread, EAGAIN); },
         "\n\r [host] Wireless status thread create failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempSandbox box;
        txtest::ConsoleCapture console;
        const StartupReport r = run_startup(c.prepare);
        const std::string out = console.take();
        EXPECT_EQ(r.rc, 0) << out;
        EXPECT_TRUE(r.reached_loop) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}
