#pragma once
// What every backend's serial_open() promises, checked in a child process so
// that an open that waits for good, or a terminal taken as the controlling
// one, cannot touch the test itself: the open never waits, and the device
// never becomes the controlling terminal, whatever flags the caller gives.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fd.h"
#include "platform/serial.h"

namespace txtest {

// Runs fn in a child that is killed after a few seconds; its exit code, or
// 128 + the signal that ended it.
inline int in_child(const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(5);
        ::_exit(fn());
    }
    if (pid < 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pseudo-terminal's slave path, its master held by master.
inline std::string pty_slave(platform::Fd& master) {
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
        ::ptsname_r(master.get(), name, sizeof name) != 0)
        return "";
    return name;
}

// In a new session without a controlling terminal, opens `path` through the
// seam with flags that do not say O_NOCTTY. 0 when the open worked and the
// session still has no controlling terminal; 1 when it took the device as
// its controlling terminal; 2 when the open failed.
inline int open_leaves_no_controlling_terminal(const char* path) {
    return in_child([path] {
        if (::setsid() < 0)
            return 3;
        platform::Fd port(platform::serial_open(path, O_RDWR));
        if (!port.valid())
            return 2;
        platform::Fd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC));
        return tty.valid() ? 1 : 0;
    });
}

// Opens through the seam, for reading, a FIFO nobody writes to: a blocking
// open of it waits for a writer, as a serial device waits for its modem lines.
// Returns in the child 0 when the open came back at once with a descriptor
// whose O_NONBLOCK is as the flags asked, 2 when it came back refused, 1 when
// the flag is wrong; a child killed by its alarm (142) waited.
inline int open_of_a_fifo_does_not_wait(const char* path, int flags) {
    return in_child([path, flags] {
        platform::Fd port(platform::serial_open(path, flags));
        if (!port.valid())
            return 2;
        const int fl = ::fcntl(port.get(), F_GETFL);
        return (fl & O_NONBLOCK) == (flags & O_NONBLOCK) ? 0 : 1;
    });
}

} // namespace txtest
