#include "supervisor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/ctl_server.h"
#include "control_sock.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/fd_io.h"
#include "platform/sim/devices/sdi_model.h"
#include "platform/sim/sandbox.h"
#include "platform/sim/sim_watchdog.h"
#include "serial_line.h"
#include "spawn.h"
#include "syslog_sink.h"
#include "txsim_verbs.h"
#include "watchdog_line.h"
#include "web_forward.h"

extern char** environ;

namespace txsim {
namespace {

// Bounded waits (ms).
constexpr int kTermWaitMs = 3000;     // after SIGTERM, before SIGKILL
constexpr int kKillWaitMs = 2000;     // after SIGKILL
constexpr int kPowerOffWaitMs = 2000; // for the old unit's group to vanish
constexpr int kPowerCycleGapMs = 200; // least time between two daemon starts
constexpr int kWaitSliceMs = 20;      // re-check of process groups while waiting
constexpr int kWebRestartMs = 1000;   // a web program that ended starts again after this

constexpr int kSignals[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP};

struct Child {
    const char* name = "";
    pid_t pid = 0;  // 0: never started
    pid_t pgid = 0; // its own process group; 0 when it shares the launcher's
    bool running = false;
    bool ended = false; // ended, not yet acted on
    int status = 0;
};

constexpr std::size_t kLabMax = 4;

const Options* m_opts = nullptr;
const Programs* m_progs = nullptr;
const char* m_dir = nullptr;
const char* m_daemon_cwd = nullptr; // DIR, or the flash (--flash-size)
int m_lab_net = -1;

platform::Fd m_sigfd;
platform::Fd m_console_rd; // the unit's console: daemon, its children, lab programs
platform::Fd m_console_wr;
platform::Fd m_console_log;
platform::Fd m_null;
bool m_tee = true;

Child m_daemon;
Child m_cmd;
Child m_panel;                      // the front panel on the launcher's terminal
Child m_web;                        // the web console program, part of the unit
std::uint64_t m_web_restart_ms = 0; // when it starts again after ending; 0: not due
std::array<Child, kLabMax> m_lab;
int m_stop_signal = 0;
std::uint64_t m_daemon_started_us = 0;

// The power switch (txsim.sock): whether the unit is on, how many times its
// daemon has started in this run, and whether requests are taken now (not
// while the launcher is inside a power switching or stopping).
bool m_power_on = true;
unsigned long m_starts = 0;
bool m_control_live = false;
std::array<pollfd, kControlFds> m_control_fds{};
std::size_t m_control_n = 0;
bool m_control_ready = false;

// The launcher's own stderr while the panel owns the terminal goes to
// console.log; this keeps the terminal's.
platform::Fd m_saved_stderr;

// Environment of the command and the lab programs: the launcher's, with
// TXSIM_DIR set to the sandbox.
std::string m_dir_var;
std::vector<char*> m_env;

std::uint64_t now_ms() {
    return platform::clock_us() / 1000u;
}

// Copies what the unit wrote to console.log and, unless headless, to the
// terminal. One read per call; `drain` reads until the pipe is empty.
void console_copy(bool drain) {
    char buf[4096];
    for (int rounds = 0; rounds < 1024; ++rounds) {
        ssize_t n = ::read(m_console_rd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        (void)platform::write_all(m_console_log.get(), buf, static_cast<std::size_t>(n));
        if (m_tee)
            (void)platform::write_all(STDOUT_FILENO, buf, static_cast<std::size_t>(n));
        if (!drain)
            return;
    }
}

void describe(int status, char* out, std::size_t size) {
    if (WIFEXITED(status))
        std::snprintf(out, size, "exited with status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        std::snprintf(out, size, "was killed by signal %d (%s)", WTERMSIG(status),
                      strsignal(WTERMSIG(status)));
    else
        std::snprintf(out, size, "ended (status 0x%x)", static_cast<unsigned>(status));
}

int exit_code(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}

void note_end(pid_t pid, int status) {
    auto match = [&](Child& c) {
        if (c.running && c.pid == pid) {
            c.running = false;
            c.ended = true;
            c.status = status;
            return true;
        }
        return false;
    };
    if (match(m_daemon) || match(m_cmd) || match(m_panel) || match(m_web))
        return;
    for (Child& c : m_lab) {
        if (match(c)) {
            // Not restarted by the launcher; but a daemon that ended without the
            // watchdog's magic close leaves its timer running, as on the board,
            // and the watchdog resets the unit (with a command still running).
            char how[96];
            describe(status, how, sizeof how);
            std::fprintf(stderr, "txsim: %s %s\n", c.name, how);
            c.ended = false;
            return;
        }
    }
    // Anything else is an orphan of the unit handed to us as subreaper.
}

void reap() {
    for (int rounds = 0; rounds < 4096; ++rounds) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        note_end(pid, status);
    }
}

// Waits at most timeout_ms (-1: until something happens) for a signal or
// console output, and handles what came.
void pump(int timeout_ms) {
    std::array<pollfd, 3 + kControlFds + kSerialPollMax + kSyslogPollMax> fds{};
    fds[0] = {m_sigfd.get(), POLLIN, 0};
    fds[1] = {m_console_rd.get(), POLLIN, 0};
    // The daemon's watchdog line (a placeholder that poll skips when there is
    // none), and the wait ends when its timer runs out.
    if (!watchdog_poll_entry(&fds[2]))
        fds[2] = {-1, 0, 0};
    const long wd_left = watchdog_ms_left(now_ms());
    if (wd_left >= 0 && (timeout_ms < 0 || wd_left < timeout_ms))
        timeout_ms = static_cast<int>(wd_left);
    // The control socket is served by the main loop only (its requests may
    // wait for the unit); during such a wait it is left out of the poll.
    std::size_t ctl =
        m_control_live && !m_control_ready ? control_fill(&fds[3], kControlFds, &timeout_ms) : 0;
    const std::size_t line = serial_line_poll_set(&fds[3 + ctl], &timeout_ms);
    const std::size_t log = syslog_sink_poll_set(&fds[3 + ctl + line]);
    int n = ::poll(fds.data(), 3 + ctl + line + log, timeout_ms);
    if (n < 0)
        return;
    watchdog_line_pump(fds[2].revents, now_ms());
    serial_line_pump(&fds[3 + ctl], line);
    syslog_sink_pump(&fds[3 + ctl + line], log);
    for (std::size_t i = 0; i < ctl && !m_control_ready; ++i) {
        if (fds[3 + i].revents != 0) {
            std::copy(fds.begin() + 3, fds.begin() + 3 + static_cast<long>(ctl),
                      m_control_fds.begin());
            m_control_n = ctl;
            m_control_ready = true;
        }
    }
    if (fds[0].revents & POLLIN) {
        signalfd_siginfo si{};
        while (::read(m_sigfd.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
            if (si.ssi_signo != SIGCHLD && m_stop_signal == 0)
                m_stop_signal = static_cast<int>(si.ssi_signo);
        }
    }
    reap();
    if (fds[1].revents & (POLLIN | POLLHUP))
        console_copy(false);
}

bool group_gone(pid_t pgid) {
    return pgid <= 0 || (::kill(-pgid, 0) != 0 && errno == ESRCH);
}

// ---- socket files ----

// The unit's sockets (its daemon's and the codec process's, which runs in the
// daemon's group) and the lab programs' (named after the program without
// "_emu"): a program ended by a signal cannot remove its own.

void socket_path(const char* name, char* path, std::size_t size) {
    std::snprintf(path, size, "%s/%s", m_dir, name);
}

void socket_remove(const char* name) {
    char path[PATH_MAX];
    socket_path(name, path, sizeof path);
    struct stat st {};
    if (::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path);
}

// Removes a socket file nobody serves (a connection is refused): what a
// killed run left behind. One that is served stays.
void socket_remove_stale(const char* name) {
    char path[PATH_MAX];
    socket_path(name, path, sizeof path);
    struct stat st {};
    sockaddr_un addr{};
    if (::lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode) ||
        std::strlen(path) >= sizeof addr.sun_path)
        return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    platform::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (probe.valid() &&
        ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno == ECONNREFUSED)
        ::unlink(path);
}

// A lab program's socket name: "peer_emu" serves "peer.sock".
bool lab_socket(const Child& c, char* name, std::size_t size) {
    std::size_t len = std::strlen(c.name);
    if (len <= 4 || std::strcmp(c.name + len - 4, "_emu") != 0)
        return false;
    std::snprintf(name, size, "%.*s.sock", static_cast<int>(len - 4), c.name);
    return true;
}

bool child_gone(const Child& c) {
    return !c.running && group_gone(c.pgid);
}

// Once the daemon has gone: its socket, and the codec process's when nothing
// of the daemon's group is left.
void unit_sockets_remove() {
    if (m_daemon.running)
        return;
    socket_remove("board.sock");
    if (group_gone(m_daemon.pgid))
        socket_remove("codec.sock");
}

// When everything has stopped: the unit's sockets and those of the lab
// programs started here.
void all_sockets_remove() {
    unit_sockets_remove();
    for (const Child& c : m_lab) {
        char name[32];
        if (c.pid > 0 && child_gone(c) && lab_socket(c, name, sizeof name))
            socket_remove(name);
    }
}

bool all_gone() {
    if (!child_gone(m_daemon) || !child_gone(m_web) || m_cmd.running || m_panel.running)
        return false;
    for (const Child& c : m_lab) {
        if (!child_gone(c))
            return false;
    }
    return true;
}

// Waits until pred() holds, at most timeout_ms. Process groups whose members
// are not our children give no signal when they empty, hence the slices.
template <typename Pred> bool wait_for(Pred pred, int timeout_ms) {
    std::uint64_t deadline = now_ms() + static_cast<std::uint64_t>(timeout_ms);
    for (;;) {
        if (pred())
            return true;
        std::uint64_t now = now_ms();
        if (now >= deadline)
            return false;
        std::uint64_t left = deadline - now;
        pump(static_cast<int>(left < kWaitSliceMs ? left : kWaitSliceMs));
    }
}

void signal_child(const Child& c, int sig) {
    if (c.pgid > 0)
        ::kill(-c.pgid, sig);
    else if (c.running)
        ::kill(c.pid, sig);
}

void signal_all(int sig) {
    signal_child(m_daemon, sig);
    signal_child(m_cmd, sig);
    signal_child(m_panel, sig);
    signal_child(m_web, sig);
    for (const Child& c : m_lab)
        signal_child(c, sig);
}

// Stops the daemon with everything it started, the lab programs and the
// command: SIGTERM, then SIGKILL for whatever is left after kTermWaitMs.
void stop_all() {
    signal_all(SIGTERM);
    if (wait_for(all_gone, kTermWaitMs))
        return;
    std::fprintf(stderr, "txsim: still running %d ms after SIGTERM; killing\n", kTermWaitMs);
    signal_all(SIGKILL);
    if (!wait_for(all_gone, kKillWaitMs))
        std::fprintf(stderr, "txsim: processes of the unit did not end after SIGKILL\n");
}

// The daemon's environment: the launcher's, with its watchdog line (descriptor
// 3, when there is one), the timeout and why it starts.
std::vector<std::string> m_daemon_vars;
std::vector<char*> m_daemon_env;

void make_daemon_env(bool line) {
    m_daemon_vars.clear();
    m_daemon_env.clear();
    const auto ours = [](const char* e) {
        for (const char* name :
             {sim::kWatchdogFdEnv, sim::kWatchdogTimeoutEnv, sim::kResetCauseEnv}) {
            const std::size_t len = std::strlen(name);
            if (std::strncmp(e, name, len) == 0 && e[len] == '=')
                return true;
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!ours(*e))
            m_daemon_env.push_back(*e);
    }
    if (line) {
        m_daemon_vars.push_back(std::string(sim::kWatchdogFdEnv) + "=3");
        m_daemon_vars.push_back(std::string(sim::kWatchdogTimeoutEnv) + "=" +
                                std::to_string(watchdog_timeout_s()));
    }
    m_daemon_vars.push_back(
        std::string(sim::kResetCauseEnv) + "=" +
        (watchdog_reset_pending() ? sim::kResetCauseWatchdog : sim::kResetCausePower));
    for (std::string& v : m_daemon_vars)
        m_daemon_env.push_back(v.data());
    m_daemon_env.push_back(nullptr);
}

// The web console program, as the board's init script starts it after the
// daemon: its own process group in the unit's namespaces, console into
// console.log. A program that cannot be started is tried again at the next
// power-on.
void start_web() {
    m_web_restart_ms = 0;
    if (m_progs->web[0] == '\0' || m_web.running)
        return;
    char dir_flag[] = "--dir";
    char* argv[] = {const_cast<char*>(m_progs->web), dir_flag, const_cast<char*>(m_dir), nullptr};
    SpawnSpec spec;
    spec.argv = argv;
    spec.envp = m_env.data();
    spec.cwd = m_dir;
    spec.own_group = true;
    spec.in_fd = m_null.get();
    spec.out_fd = m_console_wr.get();
    const pid_t pid = spawn(spec);
    if (pid < 0) {
        std::fprintf(stderr, "txsim: cannot start %s: %s\n", m_progs->web, std::strerror(errno));
        return;
    }
    m_web.name = "txweb";
    m_web.pid = pid;
    m_web.pgid = pid;
    m_web.running = true;
    m_web.ended = false;
}

// The web program goes with the unit's power, with whatever it started.
void web_power_cut() {
    m_web_restart_ms = 0;
    const pid_t pgid = m_web.pgid;
    if (pgid > 0) {
        ::kill(-pgid, SIGKILL);
        if (!wait_for([pgid] { return !m_web.running && group_gone(pgid); }, kPowerOffWaitMs))
            std::fprintf(stderr, "txsim: processes of the old web console are still there\n");
    }
    m_web.pgid = 0;
    m_web.ended = false;
}

// A web program that ended by itself: the unit goes on, and it starts again
// after kWebRestartMs (so at most once a second).
void web_ended() {
    m_web.ended = false;
    char how[96];
    describe(m_web.status, how, sizeof how);
    std::fprintf(stderr, "txsim: txweb (pid %ld) %s; restarting in 1 s\n",
                 static_cast<long>(m_web.pid), how);
    m_web_restart_ms = now_ms() + kWebRestartMs;
}

// How long the main loop may wait before the web program is due; -1: not due.
int web_wait_ms() {
    if (m_web_restart_ms == 0)
        return -1;
    const std::uint64_t now = now_ms();
    return now >= m_web_restart_ms ? 0 : static_cast<int>(m_web_restart_ms - now);
}

int start_daemon() {
    // The daemon takes no arguments.
    char* argv[] = {const_cast<char*>(m_progs->daemon), nullptr};
    platform::Fd line(watchdog_line_new());
    make_daemon_env(line.valid());
    SpawnSpec spec;
    spec.argv = argv;
    spec.envp = m_daemon_env.data();
    spec.cwd = m_daemon_cwd;
    spec.own_group = true;
    spec.in_fd = m_null.get();
    spec.out_fd = m_console_wr.get();
    spec.pass_fd = line.get();
    m_daemon_started_us = platform::clock_us();
    pid_t pid = spawn(spec);
    watchdog_reset_taken();
    if (pid < 0) {
        std::fprintf(stderr, "txsim: cannot start %s: %s\n", m_progs->daemon, std::strerror(errno));
        return -1;
    }
    m_daemon.name = "daemon";
    m_daemon.pid = pid;
    m_daemon.pgid = pid;
    m_daemon.running = true;
    m_daemon.ended = false;
    ++m_starts;
    if (unit_dir_write_pid(m_dir, pid) != 0)
        std::fprintf(stderr, "txsim: cannot write %s/daemon.pid: %s\n", m_dir,
                     std::strerror(errno));
    web_forward_power(true);
    start_web();
    return 0;
}

void start_cmd() {
    SpawnSpec spec;
    spec.argv = m_opts->cmd;
    spec.envp = m_env.data();
    spec.cwd = m_dir;
    m_cmd.name = "command";
    pid_t pid = spawn(spec);
    if (pid < 0) {
        std::fprintf(stderr, "txsim: cannot run %s: %s\n", m_opts->cmd[0], std::strerror(errno));
        m_cmd.ended = true;
        m_cmd.status = (errno == ENOENT ? 127 : 126) << 8; // as a shell says it
        return;
    }
    m_cmd.pid = pid;
    m_cmd.running = true;
}

// Cuts the power: SIGKILL to the daemon's whole group (the codec process dies
// with it), no shutdown code runs. Waits, bounded, until it has gone.
void power_cut() {
    watchdog_disarm();
    web_forward_power(false);
    web_power_cut();
    pid_t pgid = m_daemon.pgid;
    if (pgid > 0) {
        ::kill(-pgid, SIGKILL);
        if (!wait_for([pgid] { return !m_daemon.running && group_gone(pgid); }, kPowerOffWaitMs))
            std::fprintf(stderr, "txsim: processes of the old unit are still there\n");
        else
            unit_sockets_remove();
    }
    m_daemon.pgid = 0;
    m_daemon.ended = false; // its end was ours, not the daemon's
}

// A power cycle: the daemon ended with the reboot status, or the switch was
// pulled. Power off what is left of the unit, count it, power on.
// Returns -1 when the new daemon cannot be started.
int power_cycle() {
    power_cut();
    long count = unit_dir_count_reboot(m_dir);
    if (count < 0)
        std::fprintf(stderr, "txsim: cannot write %s/reboots: %s\n", m_dir, std::strerror(errno));
    std::fprintf(stderr, "txsim: power cycle %ld\n", count);
    // A unit that reboots at once must not spin.
    std::uint64_t since_ms = (platform::clock_us() - m_daemon_started_us) / 1000u;
    if (since_ms < kPowerCycleGapMs) {
        wait_for([] { return m_stop_signal != 0; }, static_cast<int>(kPowerCycleGapMs - since_ms));
    }
    if (m_stop_signal != 0)
        return 0;
    return start_daemon();
}

int open_console(char* why, std::size_t size) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::snprintf(why, size, "cannot make the console pipe: %s", std::strerror(errno));
        return -1;
    }
    m_console_rd.reset(fds[0]);
    m_console_wr.reset(fds[1]);
    // The launcher keeps the write end: reads never see the end of the
    // console, only "nothing yet", across power cycles.
    if (::fcntl(m_console_rd.get(), F_SETFL, O_NONBLOCK) != 0) {
        std::snprintf(why, size, "console pipe: %s", std::strerror(errno));
        return -1;
    }
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/console.log", m_dir);
    m_console_log.reset(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!m_console_log.valid()) {
        std::snprintf(why, size, "cannot open %s: %s", path, std::strerror(errno));
        return -1;
    }
    m_null.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!m_null.valid()) {
        std::snprintf(why, size, "cannot open /dev/null: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

void make_env() {
    m_dir_var = std::string("TXSIM_DIR=") + m_dir;
    m_env.clear();
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "TXSIM_DIR=", 10) != 0)
            m_env.push_back(*e);
    }
    m_env.push_back(m_dir_var.data());
    m_env.push_back(nullptr);
}

// The lab's programs (the far-end devices) start once with the unit and keep
// running across its power cycles. A switched-off or unbuilt one is left out.
struct LabProgram {
    bool Emulators::*wanted;
    const char* program;
};

constexpr LabProgram kLabPrograms[] = {
    {&Emulators::peer, "peer_emu"}, // the peer unit at .111
    {&Emulators::wifi, "wifi_emu"}, // the Wi-Fi module at .100
};

void start_lab() {
    static char paths[sizeof kLabPrograms / sizeof kLabPrograms[0]][PATH_MAX];
    std::size_t i = 0;
    for (const LabProgram& p : kLabPrograms) {
        char* path = paths[i++];
        if (!(m_opts->emulators.*p.wanted) ||
            program_find(m_progs->self_dir, p.program, path, PATH_MAX) != 0)
            continue;
        char* argv[] = {path, nullptr};
        if (supervisor_start_lab(argv, p.program) < 0)
            std::fprintf(stderr, "txsim: cannot start %s: %s\n", path, std::strerror(errno));
    }
    // The camera holds the master of the unit's serial line (descriptor 3).
    static char camera[PATH_MAX];
    if (m_opts->emulators.camera && serial_line_master() >= 0 &&
        program_find(m_progs->self_dir, "camera_emu", camera, PATH_MAX) == 0) {
        char* argv[] = {camera, nullptr};
        if (supervisor_start_lab(argv, "camera_emu", serial_line_master()) < 0)
            std::fprintf(stderr, "txsim: cannot start %s: %s\n", camera, std::strerror(errno));
    }
}

// ---- power switch (txsim.sock) ----

// The number a file of the sandbox starts with; 0 when there is none.
long sandbox_number(const char* name) {
    char path[PATH_MAX];
    std::snprintf(path, sizeof path, "%s/%s", m_dir, name);
    std::FILE* f = std::fopen(path, "re");
    long n = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%ld", &n) != 1)
            n = 0;
        std::fclose(f);
    }
    return n;
}

long reboots_read() {
    return sandbox_number("reboots");
}

// The codec process runs in the daemon's group, started by the daemon: it
// runs while the pid in DIR/codec.pid is alive.
bool codec_running() {
    const long pid = sandbox_number("codec.pid");
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

void state_answer(char* out, std::size_t size) {
    std::size_t len = 0;
    auto add = [&](const char* fmt, auto... args) {
        int n = std::snprintf(out + len, size - len, fmt, args...);
        if (n > 0)
            len = std::min(size - 1, len + static_cast<std::size_t>(n));
    };
    add("{\"power\":\"%s\",", m_power_on ? "on" : "off");
    if (m_daemon.running)
        add("\"pid\":%ld,", static_cast<long>(m_daemon.pid));
    else
        add("\"pid\":null,");
    add("\"starts\":%lu,\"reboots\":%ld,\"watchdog_resets\":%lu,\"watchdog\":%s,", m_starts,
        reboots_read(), watchdog_resets(),
        watchdog_timeout_s() == 0 ? "\"off\""
        : watchdog_armed()        ? "\"armed\""
                                  : "\"idle\"");
    add("\"emulators\":{\"codec\":%s", codec_running() ? "true" : "false");
    for (const Child& c : m_lab) {
        if (c.pid <= 0)
            continue;
        // "peer_emu" is reported as "peer"
        std::size_t name_len = std::strlen(c.name);
        if (name_len > 4 && std::strcmp(c.name + name_len - 4, "_emu") == 0)
            name_len -= 4;
        add(",\"%.*s\":%s", static_cast<int>(name_len), c.name, c.running ? "true" : "false");
    }
    add("}}");
}

void control_error(char* out, std::size_t size, const char* why) {
    std::snprintf(out, size, "{\"ok\":false,\"error\":\"%s\"}", why);
}

void control_ok(char* out, std::size_t size) {
    if (m_daemon.running)
        std::snprintf(out, size, "{\"ok\":true,\"pid\":%ld}", static_cast<long>(m_daemon.pid));
    else
        std::snprintf(out, size, "{\"ok\":true,\"pid\":null}");
}

void control_answer(const char* line, char* out, std::size_t size) {
    const PowerVerb verb = power_parse(line);
    if (verb == PowerVerb::State) {
        state_answer(out, size);
        return;
    }
    if (verb == PowerVerb::Help) {
        (void)base::ctl_help(out, size, kPowerHelp, sizeof kPowerHelp / sizeof kPowerHelp[0]);
        return;
    }
    if (verb == PowerVerb::Unknown) {
        control_error(out, size, kPowerUsage);
        return;
    }
    if (m_stop_signal != 0) {
        control_error(out, size, "the unit is stopping");
    } else if (verb == PowerVerb::Cycle) {
        if (!m_power_on) {
            control_error(out, size, "power is off");
        } else if (power_cycle() != 0) {
            m_power_on = false;
            control_error(out, size, "cannot start the daemon");
        } else {
            control_ok(out, size);
        }
    } else if (verb == PowerVerb::Off) {
        if (m_power_on) {
            power_cut();
            m_power_on = false;
            std::fprintf(stderr, "txsim: power off\n");
        }
        control_ok(out, size);
    } else {
        if (!m_power_on) {
            std::fprintf(stderr, "txsim: power on\n");
            if (start_daemon() != 0) {
                control_error(out, size, "cannot start the daemon");
                return;
            }
            m_power_on = true;
        }
        control_ok(out, size);
    }
}

// Answers what came on txsim.sock since the last poll.
void control_pending() {
    if (!m_control_ready)
        return;
    control_serve(m_control_fds.data(), m_control_n, control_answer);
    m_control_ready = false;
    m_control_n = 0;
}

// ---- front panel ----

// The panel takes the terminal when the launcher has one to itself: no
// --headless or --console, no command, standard input and output a terminal.
bool panel_wanted() {
    const char* term = std::getenv("TERM");
    return !m_opts->headless && !m_opts->console && m_opts->cmd == nullptr &&
           ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1 && term != nullptr &&
           *term != '\0' && std::strcmp(term, "dumb") != 0;
}

// Starts txpanel on the launcher's terminal. The unit's console then goes only
// into console.log, and so do the launcher's own messages until the panel ends.
void start_panel() {
    static char path[PATH_MAX];
    if (program_find(m_progs->self_dir, "txpanel", path, sizeof path) != 0) {
        std::fprintf(stderr, "txsim: txpanel not built; plain console\n");
        return;
    }
    // It says so in its quit question: the unit stops when it ends.
    char from_launcher[] = "--from-launcher";
    char* argv[] = {path, from_launcher, const_cast<char*>(m_dir), nullptr};
    SpawnSpec spec;
    spec.argv = argv;
    spec.envp = m_env.data();
    spec.cwd = m_dir;
    pid_t pid = spawn(spec);
    if (pid < 0) {
        std::fprintf(stderr, "txsim: cannot start %s: %s; plain console\n", path,
                     std::strerror(errno));
        return;
    }
    m_panel.name = "panel";
    m_panel.pid = pid;
    m_panel.running = true;
    m_tee = false;
    m_saved_stderr.reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (m_saved_stderr.valid())
        ::dup2(m_console_log.get(), STDERR_FILENO);
}

// The terminal is the launcher's again.
void panel_done() {
    if (m_saved_stderr.valid()) {
        ::dup2(m_saved_stderr.get(), STDERR_FILENO);
        m_saved_stderr.reset();
    }
}

} // namespace

int supervisor_block_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals)
        sigaddset(&set, sig);
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    ::signal(SIGPIPE, SIG_IGN); // a closed terminal must not end the unit
    m_sigfd.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    return m_sigfd.valid() ? 0 : -1;
}

pid_t supervisor_start_lab(char* const* argv, const char* name, int pass_fd) {
    Child* slot = nullptr;
    for (Child& c : m_lab) {
        if (!c.running && group_gone(c.pgid)) {
            slot = &c;
            break;
        }
    }
    if (slot == nullptr || m_lab_net < 0) {
        errno = slot == nullptr ? EMFILE : EBADF;
        return -1;
    }
    SpawnSpec spec;
    spec.argv = argv;
    spec.envp = m_env.data();
    spec.cwd = m_dir;
    spec.own_group = true;
    spec.in_fd = m_null.get();
    spec.out_fd = m_console_wr.get();
    spec.netns_fd = m_lab_net;
    spec.pass_fd = pass_fd;
    pid_t pid = spawn(spec);
    if (pid < 0)
        return -1;
    *slot = Child{};
    slot->name = name;
    slot->pid = pid;
    slot->pgid = pid;
    slot->running = true;
    return pid;
}

int supervisor_run(const Options& opts, const Programs& progs, const char* dir,
                   const UnitNamespaces& ns, const char* daemon_cwd) {
    m_daemon_cwd = daemon_cwd != nullptr ? daemon_cwd : dir;
    m_opts = &opts;
    m_progs = &progs;
    m_dir = dir;
    m_lab_net = ns.lab_net.get();
    m_tee = !opts.headless;
    make_env();
    watchdog_configure(opts.watchdog_s);

    char why[PATH_MAX + 64];
    if (!m_sigfd.valid()) {
        std::fprintf(stderr, "txsim: signals not set up\n");
        return 125;
    }
    if (open_console(why, sizeof why) != 0) {
        std::fprintf(stderr, "txsim: %s\n", why);
        return 125;
    }
    // The serial line exists before the daemon opens its port. Without the
    // camera emulator its far end is DIR/camera.tty.
    char camera[PATH_MAX];
    const bool camera_built =
        program_find(progs.self_dir, "camera_emu", camera, sizeof camera) == 0;
    if (serial_line_create(dir, !(opts.emulators.camera && camera_built), why, sizeof why) != 0) {
        std::fprintf(stderr, "txsim: %s\n", why);
        return 125;
    }
    // A run that was killed leaves its socket files; the lab starts anew,
    // with no signal at the SDI input.
    for (const char* name :
         {"board.sock", "codec.sock", "peer.sock", "wifi.sock", "camera.sock", "txsim.sock"})
        socket_remove_stale(name);
    sim::sdi_input_forget(m_dir);
    if (control_open(m_dir, why, sizeof why) == 0)
        m_control_live = true;
    else
        std::fprintf(stderr, "txsim: no power switch: %s\n", why);
    // The board's system log, there before the daemon's first message.
    if (syslog_sink_open(m_dir, why, sizeof why) != 0)
        std::fprintf(stderr, "txsim: no system log: %s\n", why);
    start_lab();
    if (start_daemon() != 0) {
        control_close();
        syslog_sink_close();
        return 125;
    }
    if (opts.cmd != nullptr)
        start_cmd();
    else if (panel_wanted())
        start_panel();

    int result = 0;
    for (;;) {
        if (m_stop_signal != 0) {
            std::fprintf(stderr, "txsim: %s: stopping the unit\n", strsignal(m_stop_signal));
            break;
        }
        if (opts.cmd != nullptr && m_cmd.ended) {
            result = exit_code(m_cmd.status);
            break;
        }
        if (m_panel.ended) {
            // Quitting the panel stops the unit, as Ctrl-C does.
            panel_done();
            std::fprintf(stderr, "txsim: front panel closed: stopping the unit\n");
            break;
        }
        if (m_daemon.ended) {
            m_daemon.ended = false;
            int status = m_daemon.status;
            if (WIFEXITED(status) && WEXITSTATUS(status) == sim::kRebootExitStatus) {
                if (power_cycle() != 0 && opts.cmd == nullptr) {
                    result = 125;
                    break;
                }
                continue;
            }
            char how[96];
            describe(status, how, sizeof how);
            std::fprintf(stderr, "txsim: daemon (pid %ld) %s\n", static_cast<long>(m_daemon.pid),
                         how);
            unit_sockets_remove();
            if (opts.cmd == nullptr) {
                result = exit_code(status);
                break;
            }
        }
        if (m_power_on && watchdog_ms_left(now_ms()) == 0) {
            // No kick within the timeout: the watchdog resets the unit.
            watchdog_count_reset();
            std::fprintf(stderr, "txsim: watchdog reset %lu: no kick for %u s\n", watchdog_resets(),
                         watchdog_timeout_s());
            if (power_cycle() != 0 && opts.cmd == nullptr) {
                result = 125;
                break;
            }
            continue;
        }
        if (m_web.ended)
            web_ended();
        if (m_power_on && m_web_restart_ms != 0 && web_wait_ms() == 0)
            start_web();
        control_pending();
        pump(m_power_on ? web_wait_ms() : -1);
    }

    m_control_live = false;
    control_close();
    stop_all();
    all_sockets_remove();
    syslog_sink_close();
    panel_done();
    if (m_stop_signal != 0 && opts.cmd != nullptr)
        result = m_cmd.running ? 128 + m_stop_signal : exit_code(m_cmd.status);
    console_copy(true);
    return result;
}

} // namespace txsim
