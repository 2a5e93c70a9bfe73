/*
 * Starts the launcher or any program as a forked child with stdin from /dev/null and stdout and
 * stderr in a file in a temporary directory. It waits for the child by polling waitpid within a
 * time limit and ends it with SIGTERM and then SIGKILL. Around this it offers polling waits on
 * file contents, dispatch for a test binary re-run as a child mode, and one-line requests on a
 * unit's Unix control socket. Txsim caches the child's status after the first successful wait, so
 * it neither waits on nor signals a pid it has already reaped.
 */
#include "support/txsim_harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/fd.h"
#include "support/peer_wire.h"
#include "support/unix_client.h"

// child_env copies its variables from this process's environment.
extern char** environ;

namespace txtest {
namespace {

constexpr int kPollMs = 20;
constexpr int kStopWaitMs = 8000; // the launcher's own stop takes at most ~5 s

int remove_entry(const char* p, const struct stat*, int, struct FTW*) {
    return ::remove(p);
}

// Exit codes come through as they are, and a signal N gives 128+N (SIGKILL, 9, gives 137). Any
// other status gives -1.
int decode(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Environment for a child: ours without the launcher's own variables, plus extra.
std::vector<std::string> child_env(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::size_t mode_len = std::strlen(kChildModeVar);
        // The child-mode variable is dropped only when "=" follows its name directly, so a longer
        // name that starts with it is kept.
        if (std::strncmp(*e, "TXSIM_DAEMON=", 13) == 0 || std::strncmp(*e, "TXSIM_DIR=", 10) == 0 ||
            std::strncmp(*e, "TXSIM_WEB=", 10) == 0 ||
            (std::strncmp(*e, kChildModeVar, mode_len) == 0 && (*e)[mode_len] == '='))
            continue;
        bool replaced = false;
        for (const auto& x : extra) {
            std::size_t eq = x.find('=');
            // An extra "NAME=value" replaces the inherited NAME. For example, inherited
            // PATH=/usr/bin with extra PATH=/x leaves PATH=/x exactly once, at the end. An extra
            // entry without "=" replaces nothing.
            if (eq != std::string::npos && std::strncmp(*e, x.c_str(), eq + 1) == 0)
                replaced = true;
        }
        if (!replaced)
            env.emplace_back(*e);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers point into the strings of v, so v must outlive them and must not be changed. The
// final nullptr ends the list, as execve requires.
std::vector<char*> pointers(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (auto& s : v)
        p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// fork + exec with output into out_path. Returns the pid or -1.
pid_t start(std::vector<std::string> argv, std::vector<std::string> env,
            const std::string& out_path, uid_t uid, const std::function<int()>& prepare,
            const std::string& cwd) {
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp = pointers(env);
    // O_CLOEXEC closes these two descriptors at exec, while the dup2 copies on 0, 1 and 2 stay
    // open.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        // setgroups and setgid must run while still root, before setuid gives up that right. The
        // group id is set to the same number as the user id.
        if (uid != static_cast<uid_t>(-1) &&
            (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        // A setup failure ends the child with 126 and a failed execve with 127. execve does not
        // search PATH, so args[0] must be a path.
        if (prepare && prepare() != 0)
            ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(in);
    return pid;
}

// Waits for pid at most timeout_ms; the decoded status, or -1 if still running.
int wait_pid(pid_t pid, int timeout_ms) {
    int status = 0;
    bool done = wait_until(
        [&] {
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            // ECHILD means the pid was already reaped elsewhere. status then stays 0, and the
            // result is 0.
            return r == pid || (r < 0 && errno == ECHILD);
        },
        timeout_ms);
    return done ? decode(status) : -1;
}

} // namespace

TempDir::TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/txe2e.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr)
        std::abort();
    path_ = tmpl;
}

TempDir::~TempDir() {
    ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

Txsim::Txsim(const TxsimOptions& opts) {
    std::vector<std::string> argv{TX_TXSIM};
    if (!opts.dir.empty()) {
        argv.emplace_back("--dir");
        argv.push_back(opts.dir);
    }
    if (opts.headless)
        argv.emplace_back("--headless");
    if (opts.no_emulators)
        argv.insert(argv.end(), {"--no-codec", "--no-peer", "--no-wifi", "--no-camera"});
    argv.insert(argv.end(), opts.args.begin(), opts.args.end());
    if (!opts.cmd.empty()) {
        argv.emplace_back("--");
        argv.insert(argv.end(), opts.cmd.begin(), opts.cmd.end());
    }
    // Readable by another user when the test runs the launcher as one.
    ::chmod(out_dir_.path().c_str(), 0755);
    pid_ = start(argv, child_env(opts.env), out_dir_.file("txsim.out"), opts.uid, nullptr, "");
}

Txsim::~Txsim() {
    // The destructor does nothing when the launcher was never started or its status has already
    // been collected.
    if (pid_ <= 0 || status_ >= 0)
        return;
    signal(SIGTERM);
    if (wait(kStopWaitMs) < 0) {
        signal(SIGKILL);
        wait(kStopWaitMs);
    }
}

int Txsim::wait(int timeout_ms) {
    if (pid_ <= 0)
        return -1;
    // A pid that has been reaped cannot be waited on again, so the first status collected is kept
    // and returned from then on.
    if (status_ < 0)
        status_ = wait_pid(pid_, timeout_ms);
    return status_;
}

void Txsim::signal(int sig) const {
    // This never signals after a reap, so a pid reused by another process is not hit.
    if (pid_ > 0 && status_ < 0)
        ::kill(pid_, sig);
}

std::string Txsim::output() const {
    return read_file(out_dir_.file("txsim.out"));
}

TxsimResult run_txsim(const TxsimOptions& opts, int timeout_ms) {
    Txsim run(opts);
    TxsimResult r;
    r.status = run.wait(timeout_ms);
    // After a timeout the launcher is killed and reaped, so the output read below is complete. The
    // result stays -1 rather than 137.
    if (r.status < 0) {
        run.signal(SIGKILL);
        run.wait(kStopWaitMs);
        r.status = -1;
    }
    r.output = run.output();
    return r;
}

TxsimResult run_program(const std::vector<std::string>& argv, int timeout_ms,
                        const std::function<int()>& prepare, const std::string& cwd) {
    TempDir out;
    TxsimResult r;
    pid_t pid = start(argv, child_env({}), out.file("out"), static_cast<uid_t>(-1), prepare, cwd);
    if (pid > 0) {
        r.status = wait_pid(pid, timeout_ms);
        if (r.status < 0) {
            ::kill(pid, SIGKILL);
            wait_pid(pid, kStopWaitMs);
        }
    }
    // If the fork failed, status stays -1 and the output is read from a file that was never
    // written.
    r.output = read_file(out.file("out"));
    return r;
}

bool wait_until(const std::function<bool()>& pred, int timeout_ms) {
    // For example, with timeout_ms 100, pred runs at 0, 20, …, 100 ms, six checks in all, before
    // false is returned.
    for (int waited = 0;; waited += kPollMs) {
        if (pred())
            return true;
        if (waited >= timeout_ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

bool wait_for_text(const std::string& path, const std::string& text, int timeout_ms) {
    return wait_until([&] { return read_file(path).find(text) != std::string::npos; }, timeout_ms);
}

std::size_t count_in_file(const std::string& path, const std::string& text) {
    std::string all = read_file(path);
    std::size_t n = 0;
    // Searching again from at+1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
        ++n;
    return n;
}

bool wait_for_another(const std::string& path, const std::string& text, std::size_t seen,
                      int timeout_ms) {
    // seen is normally a count_in_file result taken before the action that should add another
    // occurrence.
    return wait_until([&] { return count_in_file(path, text) > seen; }, timeout_ms);
}

bool answer_ok(const std::string& answer) {
    // This is a plain substring match, so the answer must hold "ok":true with no space around the
    // colon.
    return answer.find("\"ok\":true") != std::string::npos;
}

std::string write_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string self_exe() {
    char buf[4096];
    // readlink does not add a terminating zero, so the length it returns bounds the string. A path
    // longer than 4095 bytes comes back cut short.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

bool pid_exists(pid_t pid) {
    // EPERM means the process exists but belongs to another user.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

bool run_child_mode(const ChildMode* modes, std::size_t count) {
    const char* want = std::getenv(kChildModeVar);
    // This returns only when the variable is unset. A known mode exits with its function's result,
    // and an unknown one exits with 99.
    if (want == nullptr)
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strcmp(modes[i].name, want) == 0) {
            int rc = modes[i].run();
            // _Exit skips flushing the stdio buffers, so they are flushed here first.
            std::fflush(nullptr);
            std::_Exit(rc);
        }
    }
    std::fprintf(stderr, "unknown child mode '%s'\n", want);
    std::_Exit(99);
}

std::vector<std::string> child_command() {
    // Only the path is returned: the mode is chosen through kChildModeVar in the environment, not
    // through arguments.
    return {self_exe()};
}

} // namespace txtest

namespace txtest {

TxsimOptions lab_options(const std::string& dir, const std::vector<std::string>& args) {
    TxsimOptions o;
    o.dir = dir;
    // headless keeps its default of true, and only no_emulators is turned off.
    o.no_emulators = false;
    o.args = args;
    return o;
}

bool wait_for_loop(const std::string& dir, int timeout_ms) {
    return wait_for_text(dir + "/console.log", kLoopReached, timeout_ms);
}

std::string sock_request(const std::string& path, const std::string& line) {
    const platform::Fd fd = unix_connect(path, 10);
    if (!fd.valid())
        return "";
    const std::string req = line + "\n";
    // MSG_NOSIGNAL makes a closed socket give an error instead of SIGPIPE. A short send counts as
    // failure.
    if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return "";
    std::string got;
    char buf[4096];
    // Reading stops at the first newline, at end of stream, on an error, or after 64 reads.
    // Everything received is returned, including any bytes after the newline.
    for (int i = 0; i < 64 && got.find('\n') == std::string::npos; ++i) {
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

int stop_process(pid_t pid, int grace_ms) {
    if (pid <= 0)
        return -1;
    ::kill(pid, SIGTERM);
    int status = -1;
    const bool ended =
        eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, grace_ms);
    // A child still running after the grace period is killed, and a blocking waitpid reaps it.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // The raw waitpid status is returned, not decoded: for example, exit code 3 comes back as 768.
    return ended ? status : -1;
}

} // namespace txtest
