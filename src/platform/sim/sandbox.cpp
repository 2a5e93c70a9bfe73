#include "platform/sim/sandbox.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd.h"

namespace sim {
namespace {

std::mutex g_lock;
char g_dir[256];

// The launcher names the sandbox in TXSIM_SANDBOX when the daemon's working
// directory is not the sandbox itself (a size-limited flash for the settings,
// txsim --flash-size); otherwise the working directory at start is the sandbox.
void set_from_cwd() {
    const char* named = std::getenv("TXSIM_SANDBOX");
    struct stat st {};
    if (named != nullptr && named[0] == '/' && std::strlen(named) < sizeof g_dir &&
        ::stat(named, &st) == 0 && S_ISDIR(st.st_mode)) {
        std::snprintf(g_dir, sizeof g_dir, "%s", named);
        return;
    }
    if (::getcwd(g_dir, sizeof g_dir) == nullptr)
        std::snprintf(g_dir, sizeof g_dir, ".");
}

} // namespace

const char* sandbox_dir() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_dir[0] == '\0')
        set_from_cwd();
    return g_dir;
}

int sandbox_set_dir(const char* dir) {
    struct stat st {};
    if (dir == nullptr || ::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    std::size_t len = std::strlen(dir);
    while (len > 1 && dir[len - 1] == '/')
        --len;
    if (len + 1 > sizeof g_dir)
        return -1;
    std::lock_guard<std::mutex> hold(g_lock);
    std::memcpy(g_dir, dir, len);
    g_dir[len] = '\0';
    return 0;
}

const char* sandbox_file(const char* name, char* out, std::size_t size) {
    int n = std::snprintf(out, size, "%s/%s", sandbox_dir(), name);
    if (n < 0 || static_cast<std::size_t>(n) >= size)
        return nullptr;
    return out;
}

int sandbox_check_namespaces(char* why, std::size_t size) {
    platform::Fd user(::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC));
    if (!user.valid()) {
        std::snprintf(why, size, "cannot open own user namespace (%s)", std::strerror(errno));
        return -1;
    }
    // The initial user namespace maps every id onto itself.
    char map[128] = {};
    {
        platform::Fd fd(::open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC));
        if (!fd.valid() || ::read(fd.get(), map, sizeof map - 1) < 0) {
            std::snprintf(why, size, "cannot read own uid map");
            return -1;
        }
    }
    unsigned inside = 0, outside = 0, count = 0;
    if (std::sscanf(map, "%u %u %u", &inside, &outside, &count) == 3 && inside == 0 &&
        outside == 0 && count == 4294967295u) {
        std::snprintf(why, size, "running in the host's user namespace");
        return -1;
    }
    struct stat own {};
    if (::fstat(user.get(), &own) != 0) {
        std::snprintf(why, size, "cannot stat own user namespace");
        return -1;
    }
    for (const char* ns : {"/proc/self/ns/net", "/proc/self/ns/ipc"}) {
        platform::Fd fd(::open(ns, O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            std::snprintf(why, size, "cannot open %s", ns);
            return -1;
        }
        // Fails with EPERM when the owner lies outside our user namespace,
        // i.e. when this is the host's network or IPC namespace.
        platform::Fd owner(::ioctl(fd.get(), NS_GET_USERNS));
        struct stat st {};
        if (!owner.valid() || ::fstat(owner.get(), &st) != 0 || st.st_ino != own.st_ino ||
            st.st_dev != own.st_dev) {
            std::snprintf(why, size, "%s is not a private namespace of this unit", ns);
            return -1;
        }
    }
    return 0;
}

} // namespace sim
