// The virtual unit's launcher, black-box: sandbox directory, namespaces and
// network seen from inside, the command's exit status, power cycles, stopping,
// and the daemon's refusal to run anywhere else.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/txsim_harness.h"

namespace {

using txtest::count_in_file;
using txtest::file_exists;
using txtest::read_file;
using txtest::TempDir;
using txtest::Txsim;
using txtest::TxsimOptions;
using txtest::wait_for_text;
using txtest::wait_until;
using txtest::write_file;
using txtest::write_script;

constexpr int kRunMs = 30000;   // a whole launcher run
constexpr int kEventMs = 10000; // one thing to happen inside a run

// ---------------------------------------------------------------------------
// Child mode: this binary, run by the launcher as CMD, reports what it sees
// inside the unit as key=value lines in $TXSIM_DIR/probe.txt.

std::string ns_inode(const std::string& path) {
    // The inode number of a /proc/<pid>/ns/<kind> link identifies that namespace, so two processes
    // share a namespace exactly when their inodes match; "none" when stat fails, for example when
    // the pid is 0 because daemon.pid could not be parsed.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "none";
    return std::to_string(st.st_ino);
}

// Whether anything answers at addr: a TCP connect that is accepted or refused.
std::string reach(const char* addr) {
    // The socket is non-blocking, so connect returns at once and the outcome is fetched below; the
    // result is either "answered" or the errno text, which then shows up in the failing
    // assertion's message.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::strerror(errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // errno is saved before close can overwrite it.
    int err = rc == 0 ? 0 : errno;
    // A pending connect is given up to 2 s to become writable, and SO_ERROR then holds its real
    // result; no event in time counts as ETIMEDOUT.
    if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 2000) == 1) {
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        } else {
            err = ETIMEDOUT;
        }
    }
    ::close(fd);
    // A refusal still proves a host at that address is answering, so it counts the same as an
    // accepted connection.
    return err == 0 || err == ECONNREFUSED ? "answered" : std::strerror(err);
}

// Runs in the copy of this binary that the launcher starts as CMD, and writes one key=value line
// per fact; keys such as link, addr and default may repeat.
int child_probe() {
    const char* dir = std::getenv("TXSIM_DIR");
    // Without TXSIM_DIR no probe.txt can be written, so a nonzero status is returned and the run's
    // status check fails instead.
    if (dir == nullptr)
        return 90;
    std::ostringstream out;
    out << "txsim_dir=" << dir << "\n";
    char cwd[4096] = {};
    out << "cwd=" << (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?") << "\n";
    // If daemon.pid is missing or unparsable, pid is at most 0, both flags below print 0, and the
    // daemon's namespace entries read "none".
    long pid = std::atol(read_file(std::string(dir) + "/daemon.pid").c_str());
    // kill with signal 0 only checks that the process exists and can be signalled.
    out << "daemon_alive=" << (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0) << "\n";
    // getpgid equal to the pid means the daemon leads its own process group.
    out << "daemon_own_group=" << (pid > 0 && ::getpgid(static_cast<pid_t>(pid)) == pid) << "\n";
    for (const char* kind : {"net", "ipc", "user"}) {
        out << kind << "_ns=" << ns_inode(std::string("/proc/self/ns/") + kind) << "\n";
        out << "daemon_" << kind
            << "_ns=" << ns_inode("/proc/" + std::to_string(pid) + "/ns/" + kind) << "\n";
    }
    // getifaddrs gives one AF_PACKET entry per link and one AF_INET entry per IPv4 address, so
    // links and addresses are recorded separately.
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            if (a->ifa_addr == nullptr)
                continue;
            if (a->ifa_addr->sa_family == AF_PACKET)
                out << "link=" << a->ifa_name << "\n";
            if (a->ifa_addr->sa_family != AF_INET)
                continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                        sizeof text);
            std::uint32_t mask =
                ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
            out << "addr=" << a->ifa_name << " " << text << "/" << __builtin_popcount(mask)
                << ((a->ifa_flags & IFF_UP) ? " up" : " down") << "\n";
        }
        ::freeifaddrs(list);
    }
    // Each /proc/net/route row is Iface, Destination, Gateway, Flags, RefCnt, Use, Metric, Mask,
    // ...; the first line is a header.
    std::istringstream routes(read_file("/proc/net/route"));
    std::string line;
    std::getline(routes, line); // header
    while (std::getline(routes, line)) {
        char ifname[32] = {};
        unsigned dest = 0, gw = 0, flags = 0, mask = 0;
        // The three %*d conversions skip RefCnt, Use and Metric, so mask is the eighth column;
        // rows that do not parse all five values are skipped.
        if (std::sscanf(line.c_str(), "%31s %x %x %x %*d %*d %*d %x", ifname, &dest, &gw, &flags,
                        &mask) != 5)
            continue;
        // Destination 0 with mask 0 is the default route.
        if (dest == 0 && mask == 0) {
            in_addr g{};
            g.s_addr = gw; // as the kernel prints it: network order read as host
            out << "default=" << ifname << " via " << inet_ntoa(g) << "\n";
        }
    }
    // Each of the unit's two peer addresses is tried from inside, and the result is recorded under
    // a key holding that address.
    for (const char* addr : {"192.168.98.111", "192.168.98.100"})
        out << "reach " << addr << "=" << reach(addr) << "\n";
    write_file(std::string(dir) + "/probe.txt", out.str());
    return 0;
}

// Maps the mode name "probe", which a test sets through txtest::kChildModeVar, to child_probe.
constexpr txtest::ChildMode kChildModes[] = {{"probe", child_probe}};
// Evaluated during static initialisation, before any test runs, so the copy of this binary
// launched as CMD gets the chance to take its child mode first.
const bool g_child = txtest::run_child_mode(kChildModes, std::size(kChildModes));

using Probe = std::multimap<std::string, std::string>;

// Splits each line at its first '=', so a key may contain spaces ("reach <addr>") and a value may
// contain '='; lines without '=' are dropped.
Probe parse_probe(const std::string& text) {
    Probe p;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t eq = line.find('=');
        if (eq != std::string::npos)
            p.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return p;
}

// Returns every value stored under key, in the order the lines appeared, because a multimap keeps
// equal keys in insertion order.
std::vector<std::string> values(const Probe& p, const std::string& key) {
    std::vector<std::string> v;
    for (auto [it, end] = p.equal_range(key); it != end; ++it)
        v.push_back(it->second);
    return v;
}

// Returns the first value for key, or "<missing>" so an absent key shows up readably in a failed
// EXPECT_EQ.
std::string value(const Probe& p, const std::string& key) {
    auto it = p.find(key);
    return it == p.end() ? "<missing>" : it->second;
}

// ---------------------------------------------------------------------------
// Stand-in daemons, for behaviour the real one has no switch for.

constexpr char kSleeper[] = "echo \"stand-in daemon $$ up\"\n"
                            "exec sleep 60\n";

// Reboots once: leaves a "codec process" behind in its group and exits with the
// reboot status; the next start stays up.
constexpr char kRebootsOnce[] = "echo \"stand-in daemon $$ up\"\n"
                                "if [ ! -e booted ]; then\n"
                                "  : > booted\n"
                                "  echo $$ > first.pid\n"
                                "  sleep 60 &\n"
                                "  echo $! > codec.pid\n"
                                "  exit 75\n"
                                "fi\n"
                                "exec sleep 60\n";

// Each test gets its own temporary directory; dir() is a fixed path inside it that the launcher
// creates or reuses as the sandbox.
class TxsimTest : public ::testing::Test {
protected:
    // Opens the temporary directory to other users, which the unprivileged test needs when it runs
    // the launcher under another uid in a sandbox below it.
    void SetUp() override { ::chmod(tmp_.path().c_str(), 0755); }

    std::string dir() const { return tmp_.file("unit"); }

    // Writes body as a script under tmp_ and returns the TXSIM_DAEMON assignment that makes the
    // launcher run it in place of the real daemon.
    std::string daemon(const char* name, const char* body) {
        return "TXSIM_DAEMON=" + write_script(tmp_.file(name), body);
    }

    TxsimOptions with_cmd(std::vector<std::string> cmd) const {
        TxsimOptions o;
        o.dir = dir();
        o.cmd = std::move(cmd);
        return o;
    }

    TempDir tmp_;
};

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory that cannot be opened does not count as empty, so a missing scratch directory fails
// the check.
bool is_empty_dir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr)
        return false;
    int entries = 0;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            ++entries;
    }
    ::closedir(d);
    return entries == 0;
}

// ---------------------------------------------------------------------------

TEST_F(TxsimTest, CreatesTheSandboxAndRunsTheRealDaemonInIt) {
    // A nested path that does not exist yet; the real daemon must pass its own
    // namespace check and write its console into console.log.
    TxsimOptions o;
    // Two of these levels do not exist yet, so the launcher must create the whole chain.
    o.dir = tmp_.file("a/b/unit");
    // Polls for up to 200 × 0.05 s = 10 s for the real daemon's "[host]" console line, then exits
    // 0 whether or not it appeared; the console assertions below decide the outcome.
    o.cmd = {"sh", "-c",
             "i=0; while ! grep -q '\\[host\\]' console.log && [ $i -lt 200 ]; do sleep 0.05; "
             "i=$((i+1)); done"};
    auto r = txtest::run_txsim(o, kRunMs);
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* sub : {"root", "root/var", "root/tmp", "root/opt/dvr_rdk", "root/dev", "bin"})
        EXPECT_TRUE(is_dir(o.dir + "/" + sub)) << sub;
    EXPECT_GT(std::atol(read_file(o.dir + "/daemon.pid").c_str()), 0);
    std::string console = read_file(o.dir + "/console.log");
    EXPECT_NE(console.find("[host]"), std::string::npos) << console;
    EXPECT_EQ(console.find("refusing"), std::string::npos) << console;
    // No power cycle happened, so no reboot counter should have been written.
    EXPECT_FALSE(file_exists(o.dir + "/reboots"));
}

TEST_F(TxsimTest, DefaultSandboxIsANewTemporaryDirectory) {
    TxsimOptions o;
    // With TMPDIR pointing into tmp_, the launcher's own temporary sandbox is created where the
    // test can find and inspect it.
    o.env = {"TMPDIR=" + tmp_.path(), daemon("d.sh", kSleeper)};
    o.cmd = {"sh", "-c", "pwd > here"};
    auto r = txtest::run_txsim(o, kRunMs);
    ASSERT_EQ(r.status, 0) << r.output;
    std::string key = "sandbox directory ";
    std::size_t at = r.output.find(key);
    ASSERT_NE(at, std::string::npos) << r.output;
    // The path is taken from after "sandbox directory " to the end of that output line.
    std::string made = r.output.substr(at + key.size());
    made = made.substr(0, made.find('\n'));
    // rfind with position 0 is a prefix test: the made directory must lie directly under TMPDIR.
    EXPECT_EQ(made.rfind(tmp_.path() + "/", 0), 0u) << made;
    EXPECT_TRUE(is_dir(made + "/root/opt/dvr_rdk"));
    // The command ran with the new sandbox as its working directory, so pwd wrote the sandbox path
    // into it.
    EXPECT_EQ(read_file(made + "/here"), made + "\n");
}

TEST_F(TxsimTest, ExistingSandboxKeepsItsFiles) {
    ASSERT_TRUE(::mkdir(dir().c_str(), 0755) == 0 &&
                ::mkdir((dir() + "/root").c_str(), 0755) == 0 &&
                ::mkdir((dir() + "/root/var").c_str(), 0755) == 0);
    // Filler content that the launcher must leave byte-for-byte unchanged.
    write_file(dir() + "/sysconfig", std::string(1024, '\x5a'));
    write_file(dir() + "/root/var/msgqueue", "kept");
    write_file(dir() + "/console.log", "earlier run\n");
    // An earlier reboot count that the launcher must continue from rather than reset.
    write_file(dir() + "/reboots", "4\n");

    TxsimOptions o = with_cmd({"sleep", "30"});
    o.env = {daemon("d.sh", kRebootsOnce)};
    Txsim run(o);
    // The stand-in power-cycles once: the count goes on from the earlier runs.
    ASSERT_TRUE(wait_for_text(dir() + "/reboots", "5\n", kEventMs)) << run.output();
    ASSERT_TRUE(
        wait_until([&] { return count_in_file(dir() + "/console.log", " up") == 2; }, kEventMs))
        << read_file(dir() + "/console.log");
    run.signal(SIGTERM);
    // A launcher stopped by SIGTERM while a command runs reports 128 plus the signal number.
    EXPECT_EQ(run.wait(kRunMs), 128 + SIGTERM) << run.output();

    EXPECT_EQ(read_file(dir() + "/sysconfig"), std::string(1024, '\x5a'));
    EXPECT_EQ(read_file(dir() + "/root/var/msgqueue"), "kept");
    // The earlier log is still at the start, so the console is appended to, not truncated.
    EXPECT_EQ(read_file(dir() + "/console.log").rfind("earlier run\n", 0), 0u);
    EXPECT_TRUE(is_dir(dir() + "/root/opt/dvr_rdk"));
}

TEST_F(TxsimTest, CommandRunsInsideTheUnitNamespacesAndNetwork) {
    TxsimOptions o = with_cmd(txtest::child_command());
    // The command is this test binary in probe mode, which writes probe.txt into the sandbox.
    o.env = {std::string(txtest::kChildModeVar) + "=probe", daemon("d.sh", kSleeper)};
    auto r = txtest::run_txsim(o, kRunMs);
    ASSERT_EQ(r.status, 0) << r.output;
    Probe p = parse_probe(read_file(dir() + "/probe.txt"));
    ASSERT_FALSE(p.empty()) << r.output;

    EXPECT_EQ(value(p, "txsim_dir"), dir());
    EXPECT_EQ(value(p, "cwd"), dir());
    EXPECT_EQ(value(p, "daemon_alive"), "1");
    EXPECT_EQ(value(p, "daemon_own_group"), "1");
    for (std::string kind : {"net", "ipc", "user"}) {
        SCOPED_TRACE(kind);
        // The namespace must differ from the test process's own.
        EXPECT_NE(value(p, kind + "_ns"), ns_inode("/proc/self/ns/" + kind));  // not ours
        // CMD must share each namespace with the daemon.
        EXPECT_EQ(value(p, "daemon_" + kind + "_ns"), value(p, kind + "_ns")); // the daemon's
    }
    // The unit sees its loopback and eth0, not the lab's end of the pair.
    auto links = values(p, "link");
    std::sort(links.begin(), links.end());
    // Sorted because getifaddrs order is not fixed.
    EXPECT_EQ(links, (std::vector<std::string>{"eth0", "lo"}));
    auto addrs = values(p, "addr");
    std::sort(addrs.begin(), addrs.end());
    EXPECT_EQ(addrs, (std::vector<std::string>{"eth0 192.168.98.112/24 up", "lo 127.0.0.1/8 up"}));
    EXPECT_EQ(values(p, "default"), std::vector<std::string>{"eth0 via 192.168.98.1"});
    EXPECT_EQ(value(p, "reach 192.168.98.111"), "answered");
    EXPECT_EQ(value(p, "reach 192.168.98.100"), "answered");

    // Nothing of the unit's network appeared here.
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                        sizeof text);
            // Prefix test: no interface of the test process may carry an address from the unit's
            // subnet.
            EXPECT_NE(std::string(text).rfind("192.168.98.", 0), 0u) << a->ifa_name << " " << text;
        }
    }
    ::freeifaddrs(list);
}

TEST_F(TxsimTest, ExitsWithTheCommandsStatus) {
    struct Case {
        const char* what;
        std::vector<std::string> cmd;
        int status;
    };
    const Case cases[] = {
        {"success", {"true"}, 0},
        {"exit code", {"sh", "-c", "exit 42"}, 42},
        {"killed by a signal", {"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
        {"not found", {"/nonexistent/program"}, 127},
    };
    std::string d = daemon("d.sh", kSleeper);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TxsimOptions o = with_cmd(c.cmd);
        o.env = {d};
        auto r = txtest::run_txsim(o, kRunMs);
        EXPECT_EQ(r.status, c.status) << r.output;
        // The unit is stopped with the command.
        long pid = std::atol(read_file(dir() + "/daemon.pid").c_str());
        EXPECT_GT(pid, 0);
        EXPECT_FALSE(txtest::pid_exists(static_cast<pid_t>(pid)));
    }
}

TEST_F(TxsimTest, PowerCycleKillsTheOldUnitCountsAndStartsAFreshDaemon) {
    TxsimOptions o = with_cmd({"sleep", "30"});
    o.env = {daemon("d.sh", kRebootsOnce)};
    Txsim run(o);
    // The sandbox is new here, so the first power cycle writes 1.
    ASSERT_TRUE(wait_for_text(dir() + "/reboots", "1\n", kEventMs)) << run.output();
    ASSERT_TRUE(
        wait_until([&] { return count_in_file(dir() + "/console.log", " up") == 2; }, kEventMs))
        << read_file(dir() + "/console.log");

    long first = std::atol(read_file(dir() + "/first.pid").c_str());
    long codec = std::atol(read_file(dir() + "/codec.pid").c_str());
    long second = 0;
    // Waits until daemon.pid names a process other than the first daemon, that is, the restarted
    // one.
    ASSERT_TRUE(wait_until(
        [&] {
            second = std::atol(read_file(dir() + "/daemon.pid").c_str());
            return second > 0 && second != first;
        },
        kEventMs));
    // What the old daemon left in its group went with it; the new one runs.
    EXPECT_TRUE(
        wait_until([&] { return !txtest::pid_exists(static_cast<pid_t>(codec)); }, kEventMs));
    EXPECT_TRUE(txtest::pid_exists(static_cast<pid_t>(second)));
    EXPECT_NE(run.output().find("power cycle 1"), std::string::npos) << run.output();

    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(kRunMs), 128 + SIGTERM) << run.output();
    EXPECT_FALSE(txtest::pid_exists(static_cast<pid_t>(second)));
    // A stop by signal is not counted as a power cycle; the count stays at 1.
    EXPECT_EQ(read_file(dir() + "/reboots"), "1\n");
}

TEST_F(TxsimTest, DaemonEndingOtherwise) {
    struct Case {
        const char* what;
        const char* daemon;
        std::vector<std::string> cmd; // empty: none
        int status;
        const char* logged;
    };
    const Case cases[] = {
        // With a command, the command goes on and decides the status.
        {"exit, with command",
         "exit 3\n",
         {"sh", "-c", "sleep 0.5; exit 7"},
         7,
         "exited with status 3"},
        // Without one, the launcher ends with the daemon's status.
        {"exit, alone", "exit 3\n", {}, 3, "exited with status 3"},
        {"crash, alone", "kill -SEGV $$\n", {}, 128 + SIGSEGV, "killed by signal 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh sandbox per case, so the " up" count and the absence of a reboots file depend
        // only on that case.
        TempDir sandbox;
        TxsimOptions o;
        o.dir = sandbox.path();
        o.cmd = c.cmd;
        o.env = {
            daemon("d.sh", (std::string("echo \"stand-in daemon $$ up\"\n") + c.daemon).c_str())};
        auto r = txtest::run_txsim(o, kRunMs);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.logged), std::string::npos) << r.output;
        // Ending with this status or by a signal leads to no restart, unlike the power-cycle
        // status used by kRebootsOnce.
        EXPECT_EQ(count_in_file(sandbox.file("console.log"), " up"), 1u); // not restarted
        EXPECT_FALSE(file_exists(sandbox.file("reboots")));
    }
}

TEST_F(TxsimTest, SignalStopsTheUnitGently) {
    // No command: the unit runs until the launcher is told to stop; the daemon
    // gets SIGTERM first and may finish in its own way.
    TxsimOptions o;
    o.dir = dir();
    // The loop sleeps in short steps (600 × 0.1 s, 60 s at most) so the TERM trap can run between
    // them; its exit 0 shows the daemon finished in its own way.
    o.env = {daemon("d.sh", "trap 'echo daemon stopping; exit 0' TERM\n"
                            "echo \"stand-in daemon $$ up\"\n"
                            "i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n")};
    Txsim run(o);
    ASSERT_TRUE(wait_for_text(dir() + "/console.log", " up", kEventMs)) << run.output();
    long pid = std::atol(read_file(dir() + "/daemon.pid").c_str());
    // SIGINT with no command running is expected to end the launcher with status 0.
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(kRunMs), 0) << run.output();
    EXPECT_NE(read_file(dir() + "/console.log").find("daemon stopping"), std::string::npos);
    EXPECT_FALSE(txtest::pid_exists(static_cast<pid_t>(pid)));
}

TEST_F(TxsimTest, DaemonIgnoringSigtermIsKilledWithinBoundedTime) {
    // CMD ends once the stand-in daemon has set its trap (else SIGTERM could
    // still end it before the trap is in place).
    TxsimOptions o = with_cmd({"sh", "-c",
                               "i=0; while ! grep -q ' up' console.log && [ $i -lt 200 ]; do "
                               "sleep 0.05; i=$((i+1)); done"});
    o.env = {daemon("d.sh", "trap '' TERM\necho \"stand-in daemon $$ up\"\nexec sleep 60\n")};
    auto started = std::chrono::steady_clock::now();
    auto r = txtest::run_txsim(o, kRunMs);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_NE(r.output.find("killing"), std::string::npos) << r.output;
    long pid = std::atol(read_file(dir() + "/daemon.pid").c_str());
    EXPECT_FALSE(txtest::pid_exists(static_cast<pid_t>(pid)));
}

TEST_F(TxsimTest, RejectsBadCommandLines) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // Each bad case must give status 2, the named complaint and the usage text; the watchdog cases
    // cover values just outside 8..600, a negative, a unit suffix and an empty value.
    const Case cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--dir"}, "--dir needs a directory"},
        {{"--"}, "missing CMD after --"},
        // The watchdog: 0 (none) or 8 to 600 s, whole seconds.
        {{"--watchdog"}, "--watchdog needs a timeout"},
        {{"--watchdog", "7"}, "--watchdog needs a timeout"},
        {{"--watchdog", "601"}, "--watchdog needs a timeout"},
        {{"--watchdog", "-8"}, "--watchdog needs a timeout"},
        {{"--watchdog", "15s"}, "--watchdog needs a timeout"},
        {{"--watchdog", ""}, "--watchdog needs a timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
        TempDir scratch;
        TxsimOptions o;
        o.args = c.args;
        // A private TMPDIR lets the test check that no default sandbox was created before the
        // arguments were rejected.
        o.env = {"TMPDIR=" + scratch.path()};
        auto r = txtest::run_txsim(o, kRunMs);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("usage:"), std::string::npos);
        EXPECT_TRUE(is_empty_dir(scratch.path())); // no sandbox made
    }
    TxsimOptions o = with_cmd({"true"});
    // A TXSIM_DAEMON path that does not exist is a separate failure, reported with status 125 and
    // naming the variable.
    o.env = {"TXSIM_DAEMON=" + tmp_.file("missing")};
    auto r = txtest::run_txsim(o, kRunMs);
    EXPECT_EQ(r.status, 125) << r.output;
    EXPECT_NE(r.output.find("TXSIM_DAEMON"), std::string::npos) << r.output;
}

// The uid of an unprivileged user, for running the launcher as one.
constexpr uid_t kNobody = 65534;

TEST_F(TxsimTest, RunsUnprivilegedWhereUserNamespacesAreAllowed) {
    // As root, the launcher is run as kNobody; otherwise -1 keeps the current uid.
    uid_t as = ::geteuid() == 0 ? kNobody : static_cast<uid_t>(-1);
    // Can that user make a user namespace and reach our programs at all?
    auto can = txtest::run_program({"/bin/sh", "-c", "exit 0"}, kEventMs, [as] {
        if (as != static_cast<uid_t>(-1) &&
            (::setgid(as) != 0 || ::setuid(as) != 0 || ::access(TX_TXSIM, X_OK) != 0 ||
             ::access(txtest::self_exe().c_str(), X_OK) != 0))
            return 1;
        return ::unshare(CLONE_NEWUSER);
    });
    if (can.status != 0)
        GTEST_SKIP() << "no unprivileged user namespaces here";

    // The sandbox is created in advance and given to the lower user so the launcher can write into
    // it.
    ASSERT_EQ(::mkdir(dir().c_str(), 0755), 0);
    if (as != static_cast<uid_t>(-1)) {
        ASSERT_EQ(::chown(dir().c_str(), as, as), 0);
    }
    TxsimOptions o = with_cmd(txtest::child_command());
    o.uid = as;
    o.env = {std::string(txtest::kChildModeVar) + "=probe", daemon("d.sh", kSleeper)};
    auto r = txtest::run_txsim(o, kRunMs);
    ASSERT_EQ(r.status, 0) << r.output;
    Probe p = parse_probe(read_file(dir() + "/probe.txt"));
    auto addrs = values(p, "addr");
    EXPECT_NE(std::find(addrs.begin(), addrs.end(), "eth0 192.168.98.112/24 up"), addrs.end());
    EXPECT_EQ(values(p, "default"), std::vector<std::string>{"eth0 via 192.168.98.1"});
    EXPECT_EQ(value(p, "reach 192.168.98.111"), "answered");
}

// ---------------------------------------------------------------------------
// The daemon itself, started without the launcher, must refuse. Each case puts
// it in namespaces that are not the unit's; none lets it near the host's
// network, should the refusal ever fail.

int write_text(const char* path, const char* text) {
    // Succeeds only when the whole text is written in one write call; a short write or an open
    // failure gives -1.
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = ::write(fd, text, std::strlen(text));
    ::close(fd);
    return n == static_cast<ssize_t>(std::strlen(text)) ? 0 : -1;
}

// New user namespace (with the given other namespaces) where we are root.
int enter_user_ns(int flags) {
    // Ids are read before unshare, because afterwards they are unmapped in the new namespace; the
    // map "0 <id> 1" makes that id root inside, e.g. uid 1000 gives "0 1000 1".
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | flags) != 0)
        return -1;
    char map[64];
    std::snprintf(map, sizeof map, "0 %u 1\n", uid);
    if (write_text("/proc/self/uid_map", map) != 0)
        return -1;
    // Writing "deny" to setgroups must come before gid_map when an unprivileged process writes its
    // own map; its result is not checked.
    write_text("/proc/self/setgroups", "deny\n");
    std::snprintf(map, sizeof map, "0 %u 1\n", gid);
    return write_text("/proc/self/gid_map", map);
}

TEST(DaemonOutsideTheUnit, RefusesWithItsConsoleLine) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer restarts its helper thread in a forked child, and a
    // process with two threads cannot enter a new user namespace.
    GTEST_SKIP() << "needs single-threaded forked children";
#endif
    struct Case {
        const char* what;
        bool needs_root;
        int (*enter)();
        const char* reason;
    };
    const Case cases[] = {
        {"host user namespace", true, [] { return ::unshare(CLONE_NEWNET | CLONE_NEWIPC); },
         "host's user namespace"},
        {"network owned by another user namespace", false,
         [] {
             // The network namespace is made in an outer user namespace and IPC in a nested one,
             // so the network is owned by a user namespace that is not the daemon's own.
             if (enter_user_ns(CLONE_NEWNET) != 0)
                 return -1;
             return enter_user_ns(CLONE_NEWIPC);
         },
         "/proc/self/ns/net is not a private namespace"},
        {"IPC owned by another user namespace", false,
         [] {
             // The mirror of the case above: here the IPC namespace belongs to the outer user
             // namespace.
             if (enter_user_ns(CLONE_NEWIPC) != 0)
                 return -1;
             return enter_user_ns(CLONE_NEWNET);
         },
         "/proc/self/ns/ipc is not a private namespace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The root-only case is skipped silently when not running as root; the other cases still
        // run.
        if (c.needs_root && ::geteuid() != 0)
            continue;
        TempDir cwd;
        // The real daemon is started directly, with the case's setup run in the child first,
        // inside an empty working directory.
        auto r = txtest::run_program({TX_DAEMON}, kEventMs, c.enter, cwd.path());
        // Status 126 stands for a setup failure, so the daemon's refusal was never tested.
        ASSERT_NE(r.status, 126) << "could not set up the namespaces";
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("refusing to start outside the unit's sandbox"), std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find(c.reason), std::string::npos) << r.output;
        EXPECT_FALSE(file_exists(cwd.file("sysconfig"))); // it did nothing else
    }
}

} // namespace
