/*
 * Reads and writes the web server's small state files. Writes go to path.new, are flushed with
 * fsync, renamed over the target, and then the directory is synced. When running as root, created
 * files and the state directory are given to the user txweb and the group txctrl, whose ids come
 * from parsing /etc/passwd and /etc/group.
 */
#include "state_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace txweb {
namespace {

// Closes the descriptor on every return path.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".".
std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Written by root (txctl on the board): the file goes to the web server's
// user, which must read and rewrite it.
void give_to_web_user(int fd) {
    uid_t uid = 0;
    gid_t gid = 0;
    // Ownership changes only when running as root and both ids are found, and a failed fchown is
    // ignored.
    if (::geteuid() == 0 && web_user_ids(&uid, &gid))
        (void)::fchown(fd, uid, gid);
}

} // namespace

bool id_of(const std::string& text, const std::string& name, unsigned long* id) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        const std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        // name:password:ID:...
        const std::size_t c1 = line.find(':');
        // The name must match the whole first field, so "txweb2" does not match "txweb".
        if (c1 == std::string::npos || line.compare(0, c1, name) != 0 || c1 != name.size())
            continue;
        const std::size_t c2 = line.find(':', c1 + 1);
        if (c2 == std::string::npos)
            continue;
        const std::size_t start = c2 + 1;
        std::size_t end = start;
        unsigned long v = 0;
        // The third field is read as at most 9 digits and must end at ':' or at the end of the
        // line: "txweb:x:1000:1000:..." gives 1000. A longer or non-numeric field makes the line
        // skipped.
        while (end < line.size() && line[end] >= '0' && line[end] <= '9' && end - start < 9)
            v = v * 10 + static_cast<unsigned long>(line[end++] - '0');
        if (end == start || (end < line.size() && line[end] != ':'))
            continue;
        *id = v;
        return true;
    }
    return false;
}

bool web_user_ids(uid_t* uid, gid_t* gid) {
    std::string passwd, group;
    unsigned long u = 0, g = 0;
    // Both files are read with a 1 MiB cap.
    if (!read_state_file("/etc/passwd", &passwd, 1 << 20) ||
        !read_state_file("/etc/group", &group, 1 << 20) || !id_of(passwd, "txweb", &u) ||
        !id_of(group, "txctrl", &g))
        return false;
    *uid = static_cast<uid_t>(u);
    *gid = static_cast<gid_t>(g);
    return true;
}

bool ensure_state_dir(const std::string& dir, uid_t uid, gid_t gid, std::string* err) {
    // An existing directory is accepted and then checked below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *err = "cannot make " + dir + ": " + std::strerror(errno);
        return false;
    }
    // Opened without following a link, then changed through the descriptor:
    // a link put in its place is refused, not followed.
    Fd d;
    d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (d.fd < 0 || ::fstat(d.fd, &st) != 0) {
        *err = dir + " is not a directory: " + std::strerror(errno);
        return false;
    }
    // chown and chmod run only when the owner or mode differ.
    if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(d.fd, uid, gid) != 0) {
        *err = "cannot give " + dir + " to the web user: " + std::strerror(errno);
        return false;
    }
    if ((st.st_mode & 07777) != 0700 && ::fchmod(d.fd, 0700) != 0) {
        *err = "cannot set the mode of " + dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool write_state_file(const std::string& path, const std::string& data, std::string* err) {
    const std::string tmp = path + ".new";
    {
        Fd f;
        // O_TRUNC drops any leftover from an earlier failed write. The fchmod below forces 0600
        // even when the file already existed or the umask narrowed it.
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
            // A write that returns 0 is treated as an error so that the loop cannot spin.
            if (n <= 0) {
                *err = "cannot write " + tmp + ": " + std::strerror(errno);
                (void)::unlink(tmp.c_str());
                return false;
            }
            off += static_cast<std::size_t>(n);
        }
        // The data is flushed before the rename, so the target name holds either the old or the
        // complete new content.
        if (::fsync(f.fd) != 0) {
            *err = "cannot flush " + tmp + ": " + std::strerror(errno);
            (void)::unlink(tmp.c_str());
            return false;
        }
    }
    // The inner block has already closed the temporary file.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        *err = "cannot rename " + tmp + ": " + std::strerror(errno);
        (void)::unlink(tmp.c_str());
        return false;
    }
    Fd d;
    // Syncing the directory makes the rename itself durable; a failure here is ignored.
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
    // out is cleared only after the open succeeds. A failed read or one over max_bytes returns
    // false, leaving out holding what had been read so far.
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
