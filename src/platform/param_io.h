#pragma once
// File operations under the settings store. The daemon uses the POSIX default;
// tests install their own table (for instance a file system model that can lose
// power after any single operation).
#include <cstddef>

namespace params {

enum class ParamOpenMode {
    Read,          // existing file, read only
    WriteTruncate, // create or truncate, write only
};

// What the store needs to know about an open file before it reads it.
struct ParamStat {
    long size;    // bytes
    bool regular; // a plain file (not a FIFO, directory, device, ...)
};

struct ParamIo {
    // Descriptor (>= 0), or the error as -errno: -ENOENT means the file does
    // not exist, anything else that it could not be opened. Opening never
    // blocks, whatever the path names (a FIFO opens at once).
    int (*open)(const char* path, ParamOpenMode mode);
    // Bytes read (0 at the end of the file) or -1.
    long (*read)(int fd, void* buf, std::size_t len);
    // Bytes written or -1.
    long (*write)(int fd, const void* buf, std::size_t len);
    // Size and kind of the open file: 0, or -1 on an error.
    int (*stat)(int fd, ParamStat* st);
    int (*fsync)(int fd);
    int (*close)(int fd);
    // Replaces `to` by `from` in one step.
    int (*rename)(const char* from, const char* to);
    // Makes the entries of directory `dir` (creations, renames) durable.
    int (*fsync_dir)(const char* dir);
    int (*unlink)(const char* path);
};

// The POSIX implementation.
const ParamIo& param_io_posix();

// The table in use.
const ParamIo& param_io();

// Installs io (tests); nullptr restores the POSIX table. The table must outlive
// its use.
void param_io_set(const ParamIo* io);

// Owns one descriptor opened through a ParamIo and closes it through the same
// table when it goes out of scope.
class ParamFile {
public:
    ParamFile(const ParamIo& io, int fd) : io_(io), fd_(fd) {}
    ParamFile(const ParamFile&) = delete;
    ParamFile& operator=(const ParamFile&) = delete;
    ~ParamFile() { close(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now; returns the close result (0 when nothing was open).
    int close() {
        int rc = 0;
        if (fd_ >= 0)
            rc = io_.close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    const ParamIo& io_;
    int fd_;
};

// Reads up to len bytes, retrying short reads until the end of the file.
// Returns the number of bytes read, or -1 on an error.
long param_read_full(const ParamIo& io, int fd, void* buf, std::size_t len);

// Writes len bytes, retrying short writes. Returns the number written (less
// than len when the file system refused the rest), or -1 on an error.
long param_write_full(const ParamIo& io, int fd, const void* buf, std::size_t len);

} // namespace params
