// Board backend of the shell seam's output capture: /bin/sh -c with a pipe.
#include "platform/shell.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/shell_lines.h"

extern char** environ;

namespace platform {

int shell_capture(const char* cmdline, ShellLineFn fn, void* ctx) {
    if (cmdline == nullptr)
        return -1;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    Fd rd(fds[0]);
    Fd wr(fds[1]);
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (wr.get() == STDOUT_FILENO) {
            if (::fcntl(STDOUT_FILENO, F_SETFD, 0) != 0)
                ::_exit(127);
        } else if (::dup2(wr.get(), STDOUT_FILENO) < 0) {
            ::_exit(127);
        }
        char sh[] = "sh";
        char dash_c[] = "-c";
        char* const argv[] = {sh, dash_c, const_cast<char*>(cmdline), nullptr};
        ::execve("/bin/sh", argv, environ);
        ::_exit(127);
    }
    wr.reset();

    ShellLineSplitter lines(fn, ctx);
    char buf[1024];
    while (!lines.stopped()) {
        const ssize_t n = ::read(rd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        lines.feed(buf, static_cast<std::size_t>(n));
    }
    lines.finish();
    // A command still writing after the reader stopped ends on SIGPIPE.
    rd.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status;
}

} // namespace platform
