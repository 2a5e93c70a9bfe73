/*
 * Thin wrappers over Linux namespace calls. enter_private unshares and maps the caller's effective
 * ids to root inside the new user namespace, link_up sets IFF_UP by ioctl, and ns_self and
 * ns_of_fd identify a namespace by its nsfs file. net_is_private builds on these: it compares the
 * owner of the network namespace with the caller's own user namespace.
 */
#include "namespaces.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace simns {
namespace {

// A short write counts as failure, and write's errno is kept across close.
int write_file(const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t len = static_cast<ssize_t>(std::strlen(text));
    ssize_t n = ::write(fd, text, static_cast<size_t>(len));
    int saved = errno;
    ::close(fd);
    errno = saved;
    return n == len ? 0 : -1;
}

} // namespace

int enter_private(int flags) {
    // The ids are read before unshare, since until the maps below are written the ids inside the
    // new user namespace are unmapped.
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | flags) != 0)
        return -1;
    char map[64];
    // The map is one id long, with inside id 0 mapped to the outer id, e.g. "0 1000 1" for uid
    // 1000.
    std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
    if (write_file("/proc/self/uid_map", map) != 0)
        return -1;
    // setgroups must be denied before an unprivileged process may write gid_map. A kernel without
    // the file gives ENOENT, which is let through.
    if (write_file("/proc/self/setgroups", "deny\n") != 0 && errno != ENOENT)
        return -1;
    std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
    return write_file("/proc/self/gid_map", map);
}

int link_up(const char* ifname) {
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    ifreq req{};
    std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", ifname);
    int rc = ::ioctl(sock, SIOCGIFFLAGS, &req);
    if (rc == 0) {
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        rc = ::ioctl(sock, SIOCSIFFLAGS, &req);
    }
    int saved = errno;
    ::close(sock);
    errno = saved;
    return rc;
}

int ns_self(const char* kind, NsId* out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/ns/%s", kind);
    struct stat st {};
    if (::stat(path, &st) != 0)
        return -1;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    return 0;
}

int ns_of_fd(int fd, NsId* out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return -1;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    return 0;
}

int net_is_private() {
    // The initial user namespace maps every id onto itself.
    char map[128] = {};
    int fd = ::open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // One byte is held back so the zeroed buffer stays terminated for sscanf, which reads only the
    // first mapping line.
    ssize_t n = ::read(fd, map, sizeof map - 1);
    ::close(fd);
    if (n < 0)
        return -1;
    unsigned inside = 0, outside = 0, count = 0;
    if (std::sscanf(map, "%u %u %u", &inside, &outside, &count) == 3 && inside == 0 &&
        outside == 0 && count == 4294967295u) {
        errno = EPERM;
        return -1;
    }
    NsId user;
    if (ns_self("user", &user) != 0)
        return -1;
    int net = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (net < 0)
        return -1;
    // Fails with EPERM when the owner lies outside our user namespace.
    int owner = ::ioctl(net, NS_GET_USERNS);
    ::close(net);
    if (owner < 0)
        return -1;
    NsId owner_id;
    int rc = ns_of_fd(owner, &owner_id);
    ::close(owner);
    if (rc != 0)
        return -1;
    // Only ownership by exactly our user namespace passes; any other owner the ioctl reports still
    // yields EPERM.
    if (owner_id != user) {
        errno = EPERM;
        return -1;
    }
    return 0;
}

} // namespace simns
