/*
 * Builds update test data byte by byte. tar_image writes ustar headers and padded bodies, gzip
 * wraps bytes in a gzip stream through zlib, and uimage puts a legacy U-Boot header with both CRCs
 * from crc32 in front of the data. put_not_a_file clears a path, then puts a FIFO, a directory or
 * a /dev/null symlink there. FifoRelease starts a thread that opens the FIFO for writing once its
 * deadline passes, unless the destructor sets done_, notifies and joins first.
 */
#include "support/update_files.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <zlib.h>

namespace txtest {
namespace {

// Zero-padded octal filling width - 1 characters, then NUL.
void put_octal(char* field, std::size_t width, unsigned long long value) {
    // Digits are filled from the right, three bits each: with width 8 and value 0644 the field is
    // "0000644" and then NUL, and any higher bits are dropped.
    for (std::size_t i = width - 1; i-- > 0; value >>= 3)
        field[i] = static_cast<char>('0' + (value & 7));
    field[width - 1] = '\0';
}

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
    s[at] = static_cast<char>(v >> 24);
    s[at + 1] = static_cast<char>(v >> 16);
    s[at + 2] = static_cast<char>(v >> 8);
    s[at + 3] = static_cast<char>(v);
}

std::uint32_t crc(const std::string& s, std::size_t from, std::size_t len) {
    return static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(s.data() + from), static_cast<uInt>(len)));
}

} // namespace

std::string tar_image(const std::vector<TarEntry>& entries) {
    std::string out;
    for (const TarEntry& e : entries) {
        char h[512] = {};
        std::strncpy(h, e.name.c_str(), 100);
        put_octal(h + 100, 8, e.mode);
        put_octal(h + 108, 8, 0);
        put_octal(h + 116, 8, 0);
        // Only regular files record a size; directories and links get 0 and have no body below.
        put_octal(h + 124, 12, e.type == '0' ? e.data.size() : 0);
        put_octal(h + 136, 12, 1400000000);
        h[156] = e.type;
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        std::strncpy(h + 345, e.prefix.c_str(), 155);
        // The checksum is summed with its own eight bytes set to spaces, then written as six octal
        // digits, a NUL and a space.
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h)
            sum += c;
        std::snprintf(h + 148, 8, "%06o", sum);
        h[155] = ' ';
        out.append(h, sizeof h);
        if (e.type == '0') {
            out += e.data;
            // Pads the body to a 512-byte boundary: a 512-byte body adds nothing, a 513-byte one
            // adds 511.
            out.append((512 - e.data.size() % 512) % 512, '\0');
        }
    }
    // Two zero blocks end the archive.
    out.append(1024, '\0');
    return out;
}

std::string gzip(const std::string& data) {
    z_stream z{};
    // windowBits 15 + 16 makes deflate write a gzip wrapper instead of a zlib one; a failed init
    // gives an empty string.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound sizes the buffer so one Z_FINISH call finishes; the resize to total_out trims
    // the slack.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string uimage(const std::string& data, const std::string& name, UImageKind kind) {
    std::string img(64, '\0');
    put_be32(img, 0, 0x27051956u);
    put_be32(img, 8, 1400000000u);
    put_be32(img, 12, static_cast<std::uint32_t>(data.size()));
    put_be32(img, 16, 0x80008000u);
    put_be32(img, 20, 0x80008000u);
    // The data CRC covers the payload only.
    put_be32(img, 24, crc(data, 0, data.size()));
    img[28] = static_cast<char>(kind.os);
    img[29] = static_cast<char>(kind.arch);
    img[30] = static_cast<char>(kind.type);
    img[31] = 0; // not compressed
    std::memcpy(&img[32], name.data(), name.size() < 32 ? name.size() : 32);
    // Set last because this CRC covers every other header byte.
    put_be32(img, 4, crc(img, 0, 64)); // computed with the field still zero
    return img + data;
}

const char* not_a_file_name(NotAFile kind) {
    switch (kind) {
    case NotAFile::Fifo:
        return "FIFO";
    case NotAFile::Directory:
        return "directory";
    case NotAFile::Device:
        return "device";
    }
    return "?";
}

void put_not_a_file(const std::string& path, NotAFile kind) {
    // Clearing first keeps mkfifo, mkdir or symlink from failing on an existing entry; remove
    // takes a file or an empty directory.
    remove_not_a_file(path);
    int rc = -1;
    switch (kind) {
    case NotAFile::Fifo:
        rc = ::mkfifo(path.c_str(), 0644);
        break;
    case NotAFile::Directory:
        rc = ::mkdir(path.c_str(), 0755);
        break;
    case NotAFile::Device:
        rc = ::symlink("/dev/null", path.c_str());
        break;
    }
    ASSERT_EQ(rc, 0) << path << ": " << std::strerror(errno);
}

void remove_not_a_file(const std::string& path) {
    ::remove(path.c_str());
}

FifoRelease::FifoRelease(std::string path, int ms) : path_(std::move(path)) {
    thread_ = std::thread([this, ms] {
        std::unique_lock<std::mutex> hold(lock_);
        // Ends the thread early when the destructor sets done_ before ms have passed.
        if (cv_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return done_; }))
            return;
        // Someone still waits: a writer lets the open return, closing it ends
        // the reading. Bounded: 50 tries, 20 ms apart.
        for (int i = 0; i < 50 && !done_; ++i) {
            // A non-blocking write-only open of a FIFO fails while no reader has it open, so this
            // succeeds only once someone waits.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            // Waiting on cv_ lets a destructor that arrives during the retries stop them at once.
            cv_.wait_for(hold, std::chrono::milliseconds(20), [this] { return done_; });
        }
    });
}

FifoRelease::~FifoRelease() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        done_ = true;
    }
    // Notified after the lock is released; join then waits at most one 20 ms step.
    cv_.notify_all();
    thread_.join();
}

} // namespace txtest
