/*
 * Gives the daemon a size-limited working directory. flash_mount moves the launcher into a private
 * mount namespace, reads the settings files of DIR into memory, mounts a tmpfs at DIR/flash and
 * writes the files it found there. On the way out, flash_copy_back writes those same files from
 * the flash back to DIR, and unlinks from DIR any that the flash no longer holds. Both go through
 * slurp, which reads a regular file up to a size cap, and put, which writes through a temporary
 * name and a rename.
 */
#include "flash_mount.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "namespaces.h"

namespace txsim {
namespace {

// The files of the settings store and the journal's kept tail (the daemon's
// working directory).
constexpr const char* kSettingsFiles[] = {"sysconfig", ".sysconfig-bak", "sysconfig.bad",
                                          "journal.tail"};
// slurp stops reading once out holds at least this many bytes; it reads in 4096-byte chunks, so it
// checks the size after each chunk.
constexpr std::size_t kMaxFile = 64 * 1024;

int fail(char* why, std::size_t size, const char* what) {
    std::snprintf(why, size, "%s: %s", what, std::strerror(errno));
    return -1;
}

// Reads a small file whole; false when it is missing or cannot be read.
bool slurp(const std::string& path, std::string& out) {
    // O_NONBLOCK keeps the open from waiting on a FIFO or a device; fstat then turns down anything
    // that is not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    out.clear();
    char buf[4096];
    while (ok && out.size() < kMaxFile) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A read of 0 is the end of the file and counts as success; any error other than EINTR
            // makes the whole read fail.
            ok = n == 0;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
}

// Writes a file whole through a temporary name and a rename.
bool put(const std::string& path, const std::string& data) {
    // The temporary file sits beside the target, so the rename stays within one filesystem. A
    // failed write, fsync or rename removes the temporary file and leaves the old file as it was.
    const std::string temp = path + ".txsim";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    // A write that returns 0 or an error leaves done short, so ok is false. fsync comes before the
    // rename, so the name only points at contents that are already written.
    const bool ok = done == data.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

} // namespace

int flash_mount(const char* dir, unsigned long bytes, char* flash_dir, std::size_t flash_size,
                char* why, std::size_t why_size) {
    // flash_dir holds DIR/flash from here on, even when a later step fails.
    const int n = std::snprintf(flash_dir, flash_size, "%s/flash", dir);
    if (n < 0 || static_cast<std::size_t>(n) >= flash_size) {
        std::snprintf(why, why_size, "flash: path too long");
        return -1;
    }
    simns::NsId host;
    if (simns::ns_self("mnt", &host) != 0)
        return fail(why, why_size, "flash: cannot read own mount namespace");
    if (::unshare(CLONE_NEWNS) != 0)
        return fail(why, why_size, "flash: cannot create a private mount namespace");
    simns::NsId own;
    if (simns::ns_self("mnt", &own) != 0)
        return fail(why, why_size, "flash: cannot read the new mount namespace");
    // Comparing the namespace ids from before and after unshare guards the mounts below: if
    // unshare had left the launcher where it was, MS_PRIVATE and the tmpfs would act on the host's
    // mounts.
    if (own == host) {
        std::snprintf(why, why_size, "flash: still in the host's mount namespace");
        return -1;
    }
    // Nothing mounted here may reach the namespace we came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(why, why_size, "flash: cannot make the mounts private");

    // have[i] records which settings files existed in DIR, so only those are written into the
    // flash; a missing file stays missing there.
    std::string kept[sizeof kSettingsFiles / sizeof kSettingsFiles[0]];
    bool have[sizeof kSettingsFiles / sizeof kSettingsFiles[0]] = {};
    for (std::size_t i = 0; i < sizeof kSettingsFiles / sizeof kSettingsFiles[0]; ++i)
        have[i] = slurp(std::string(dir) + "/" + kSettingsFiles[i], kept[i]);

    if (::mkdir(flash_dir, 0755) != 0 && errno != EEXIST)
        return fail(why, why_size, "flash: cannot make DIR/flash");
    char opts[64];
    // For bytes 65536 this gives size=65536,mode=0755; even the longest unsigned long fits in the
    // 64 bytes.
    std::snprintf(opts, sizeof opts, "size=%lu,mode=0755", bytes);
    if (::mount("txsim-flash", flash_dir, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, opts) != 0)
        return fail(why, why_size, "flash: cannot mount the tmpfs");
    for (std::size_t i = 0; i < sizeof kSettingsFiles / sizeof kSettingsFiles[0]; ++i) {
        // Any failure of put is reported as the file not fitting in the given size, and the tmpfs
        // stays mounted.
        if (have[i] && !put(std::string(flash_dir) + "/" + kSettingsFiles[i], kept[i])) {
            std::snprintf(why, why_size, "flash: %s does not fit in %lu bytes", kSettingsFiles[i],
                          bytes);
            return -1;
        }
    }
    return 0;
}

void flash_copy_back(const char* dir, const char* flash_dir) {
    for (const char* name : kSettingsFiles) {
        std::string data;
        const std::string to = std::string(dir) + "/" + name;
        // A file that cannot be read from the flash, whether missing or not regular, counts as
        // deleted and is unlinked from DIR; one that reads is written back whole.
        if (slurp(std::string(flash_dir) + "/" + name, data)) {
            if (!put(to, data))
                std::fprintf(stderr, "txsim: cannot copy %s back from the flash\n", name);
        } else {
            ::unlink(to.c_str()); // gone from the flash: gone from the sandbox
        }
    }
}

} // namespace txsim
