#include "state_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace txweb {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Written by root (txctl on the board): the file goes to the web server's
// user, which must read and rewrite it.
void give_to_web_user(int fd) {
    if (::geteuid() != 0)
        return;
    const passwd* pw = ::getpwnam("txweb");
    if (pw == nullptr)
        return;
    const group* gr = ::getgrnam("txctrl");
    (void)::fchown(fd, pw->pw_uid, gr != nullptr ? gr->gr_gid : pw->pw_gid);
}

} // namespace

bool write_state_file(const std::string& path, const std::string& data, std::string* err) {
    const std::string tmp = path + ".new";
    {
        Fd f;
        f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (f.fd < 0) {
            *err = "cannot write " + tmp + ": " + std::strerror(errno);
            return false;
        }
        (void)::fchmod(f.fd, 0600);
        give_to_web_user(f.fd);
        std::size_t off = 0;
        while (off < data.size()) {
            const ssize_t n = ::write(f.fd, data.data() + off, data.size() - off);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                *err = "cannot write " + tmp + ": " + std::strerror(errno);
                (void)::unlink(tmp.c_str());
                return false;
            }
            off += static_cast<std::size_t>(n);
        }
        if (::fsync(f.fd) != 0) {
            *err = "cannot flush " + tmp + ": " + std::strerror(errno);
            (void)::unlink(tmp.c_str());
            return false;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        *err = "cannot rename " + tmp + ": " + std::strerror(errno);
        (void)::unlink(tmp.c_str());
        return false;
    }
    Fd d;
    d.fd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd >= 0)
        (void)::fsync(d.fd);
    return true;
}

bool read_state_file(const std::string& path, std::string* out, std::size_t max_bytes) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (f.fd < 0)
        return false;
    out->clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (out->size() + static_cast<std::size_t>(n) > max_bytes)
            return false;
        out->append(buf, static_cast<std::size_t>(n));
    }
}

} // namespace txweb
