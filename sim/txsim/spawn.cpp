/*
 * Starts a program in a forked child and tells the caller whether its exec worked. spawn makes a
 * close-on-exec pipe. child applies the SpawnSpec step by step and execs; if a step or the exec
 * fails, it writes its errno into the pipe and exits with 127. The parent reads the pipe: end of
 * file means the exec closed the pipe; otherwise it reaps the child and returns -1 with the
 * reported errno.
 */
#include "spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fd.h"

extern char** environ;

namespace txsim {
namespace {

constexpr int kPassedFd = 3;

[[noreturn]] void child_fail(int report_fd) {
    int err = errno;
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
}

[[noreturn]] void child(const SpawnSpec& s, pid_t launcher, int report_fd) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // The unit does not outlive its launcher.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != launcher)
        child_fail(report_fd);
    if (s.own_group && ::setpgid(0, 0) != 0)
        child_fail(report_fd);
    if (s.netns_fd >= 0 && ::setns(s.netns_fd, CLONE_NEWNET) != 0)
        child_fail(report_fd);
    if (s.cwd != nullptr && ::chdir(s.cwd) != 0)
        child_fail(report_fd);
    if (s.in_fd >= 0 && ::dup2(s.in_fd, STDIN_FILENO) < 0)
        child_fail(report_fd);
    if (s.out_fd >= 0 &&
        (::dup2(s.out_fd, STDOUT_FILENO) < 0 || ::dup2(s.out_fd, STDERR_FILENO) < 0))
        child_fail(report_fd);
    if (s.pass_fd >= 0) {
        // dup2 gives a copy without close-on-exec; the same number keeps its flag.
        if (s.pass_fd == kPassedFd ? ::fcntl(kPassedFd, F_SETFD, 0) != 0
                                   : ::dup2(s.pass_fd, kPassedFd) < 0)
            child_fail(report_fd);
    }
    ::execvpe(s.argv[0], s.argv, s.envp != nullptr ? s.envp : environ);
    child_fail(report_fd);
}

} // namespace

pid_t spawn(const SpawnSpec& spec) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return -1;
    platform::Fd rd(report[0]);
    platform::Fd wr(report[1]);
    pid_t launcher = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        child(spec, launcher, wr.get());
    }
    if (spec.own_group)
        ::setpgid(pid, pid); // also here, so the group exists before anyone signals it
    // The parent drops its own write end, so the read below sees end of file once the child's copy
    // closes on exec; while the parent still held it, the read would never end.
    wr.reset();
    int err = 0;
    ssize_t n;
    do {
        n = ::read(rd.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == 0)
        return pid; // the pipe closed on exec
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A short read, neither 0 nor a whole int, still counts as a failure and is reported as EIO.
    errno = n == static_cast<ssize_t>(sizeof err) ? err : EIO;
    return -1;
}

} // namespace txsim
