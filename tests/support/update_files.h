#pragma once
// Test data for the firmware update: gzip'd ustar archives and legacy U-Boot
// kernel images, built byte by byte so that tests control every field.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace txtest {

struct TarEntry {
    std::string name;
    std::string data;     // regular files
    char type = '0';      // '0' file, '5' directory, '2' symlink, ...
    unsigned mode = 0644; // permission bits
    std::string prefix;   // ustar name prefix
};

// An uncompressed ustar archive with the end-of-archive blocks.
std::string tar_image(const std::vector<TarEntry>& entries);

// gzip-compressed bytes of data.
std::string gzip(const std::string& data);

// Header codes of a legacy U-Boot image; the defaults are an ARM Linux kernel.
struct UImageKind {
    std::uint8_t os = 5;   // 5 Linux
    std::uint8_t arch = 2; // 2 ARM
    std::uint8_t type = 2; // 2 kernel
};

// A legacy U-Boot image (64-byte big-endian header, then data) with correct
// CRCs, built with zlib's crc32.
std::string uimage(const std::string& data, const std::string& name = "Linux test kernel",
                   UImageKind kind = {});

// What can stand at an update file's path instead of a regular file.
enum class NotAFile { Fifo, Directory, Device };
const char* not_a_file_name(NotAFile kind);
// Puts one at path: a FIFO, an empty directory, or a symbolic link to
// /dev/null (a character device). remove_not_a_file takes it away again.
void put_not_a_file(const std::string& path, NotAFile kind);
void remove_not_a_file(const std::string& path);

// Frees whoever waits on the FIFO at path once ms have passed: opens it for
// writing (a blocked open for reading returns) and closes it again (a blocked
// read sees the end). A test that would otherwise hang fails instead; gone
// before the deadline, it does nothing.
class FifoRelease {
public:
    FifoRelease(std::string path, int ms);
    ~FifoRelease();
    FifoRelease(const FifoRelease&) = delete;
    FifoRelease& operator=(const FifoRelease&) = delete;

private:
    std::string path_;
    std::mutex lock_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace txtest

// A test that unpacks an archive needs the virtual unit's tar emulation, which
// a build without libarchive (the armhf test tree) does not have.
#ifdef TX_SIM_NO_ARCHIVE
#define TX_SKIP_WITHOUT_TAR() GTEST_SKIP() << "no tar emulation in this build"
#else
#define TX_SKIP_WITHOUT_TAR() (void)0
#endif
