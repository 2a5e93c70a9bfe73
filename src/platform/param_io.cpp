/*
 * Implements the settings store's file operations on POSIX and lets a test swap the whole table at
 * run time through one atomic pointer. The open, read and write wrappers repeat a call that a
 * signal interrupted, and open reports its failure as -errno. The two full-transfer helpers drive
 * whatever table they are given, looping until the length is met, the file ends, or the file
 * system stops making progress.
 */
#include "platform/param_io.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd.h"

namespace params {
namespace {

// O_NONBLOCK: a FIFO at a settings path must not hold the start-up in open()
// (reading waits for a writer, writing fails with ENXIO instead of waiting for
// a reader). It changes nothing for regular files.
int posix_open(const char* path, ParamOpenMode mode) {
    int flags = O_CLOEXEC | O_NONBLOCK;
    if (mode == ParamOpenMode::Read)
        flags |= O_RDONLY;
    else
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
    int fd;
    do {
        fd = ::open(path, flags, 0644);
    } while (fd < 0 && errno == EINTR);
    // errno is read straight after the failing open, so a caller can tell -ENOENT (no file yet)
    // from any other failure.
    return fd >= 0 ? fd : -errno;
}

long posix_read(int fd, void* buf, std::size_t len) {
    ssize_t n;
    do {
        n = ::read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long posix_write(int fd, const void* buf, std::size_t len) {
    ssize_t n;
    do {
        n = ::write(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

int posix_stat(int fd, ParamStat* out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return -1;
    out->size = static_cast<long>(st.st_size);
    out->regular = S_ISREG(st.st_mode);
    return 0;
}

int posix_fsync(int fd) {
    return ::fsync(fd);
}

int posix_close(int fd) {
    return ::close(fd);
}

int posix_rename(const char* from, const char* to) {
    return ::rename(from, to);
}

int posix_fsync_dir(const char* dir) {
    // Fd closes the directory descriptor on both return paths.
    platform::Fd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    return ::fsync(fd.get());
}

int posix_unlink(const char* path) {
    return ::unlink(path);
}

constexpr ParamIo kPosixIo = {
    posix_open,  posix_read,   posix_write,     posix_stat,   posix_fsync,
    posix_close, posix_rename, posix_fsync_dir, posix_unlink,
};

// Atomic so a table installed by one thread is seen whole by the others; param_io_set maps nullptr
// back to kPosixIo, so this never holds null.
std::atomic<const ParamIo*> g_io{&kPosixIo};

// Bounds the retry loops below: a file system that keeps answering 0 bytes
// must not spin forever.
constexpr int kMaxZeroProgress = 8;

} // namespace

const ParamIo& param_io_posix() {
    return kPosixIo;
}

const ParamIo& param_io() {
    return *g_io.load();
}

void param_io_set(const ParamIo* io) {
    g_io.store(io != nullptr ? io : &kPosixIo);
}

// A zero-byte read ends the loop early: asking 100 bytes of a 60-byte file returns 60. An error
// returns -1 even after some bytes were read, discarding that count.
long param_read_full(const ParamIo& io, int fd, void* buf, std::size_t len) {
    auto* p = static_cast<std::uint8_t*>(buf);
    std::size_t done = 0;
    while (done < len) {
        long n = io.read(fd, p + done, len - done);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

// Unlike reads, an error after some progress returns the count already written, so the caller sees
// a short write rather than -1. Zero-byte answers count as stalls over the whole call, not only in
// a row; the eighth ends the loop with done below len.
long param_write_full(const ParamIo& io, int fd, const void* buf, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(buf);
    std::size_t done = 0;
    int stalls = 0;
    while (done < len) {
        long n = io.write(fd, p + done, len - done);
        if (n < 0)
            return done > 0 ? static_cast<long>(done) : -1;
        if (n == 0) {
            if (++stalls >= kMaxZeroProgress)
                break;
            continue;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

} // namespace params
