// Emulated flash tools: the kernel partition is a sandbox file of kMtdSize bytes.
#include "platform/console.h"
#include "platform/flash.h"
#include "platform/paths.h"
#include "platform/sim/sim_shell.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd.h"

namespace sim {
namespace {

// Erase and verify work in 8192-byte chunks. The assert keeps the partition a whole number of
// chunks and each chunk a whole number of pages, so the erase loop stops exactly at kMtdSize.
constexpr std::size_t kChunk = 8192;
static_assert(kMtdSize % kChunk == 0 && kChunk % kNandPageSize == 0, "whole chunks and pages");

// Any name with something after "/dev/mtd" is accepted; "/dev/mtd" alone is not.
bool is_mtd(const char* dev) {
    return std::strncmp(dev, "/dev/mtd", 8) == 0 && dev[8] != '\0';
}

// Retries after EINTR and keeps going after short writes until all len bytes are at `at`. A write
// that returns 0 counts as failure, so the loop cannot spin forever.
bool write_all(int fd, const void* buf, std::size_t len, off_t at) {
    const auto* p = static_cast<const std::uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        at += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to len bytes at `at`; returns the count (short only at end of file).
ssize_t read_some(int fd, void* buf, std::size_t len, off_t at) {
    auto* p = static_cast<std::uint8_t*>(buf);
    std::size_t got = 0;
    // End of file ends the loop with the count so far and is not an error. nandwrite relies on
    // this for the last, partial chunk of the image.
    while (got < len) {
        ssize_t n = ::pread(fd, p + got, len - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Prints "tool: why" on the error stream and gives shell status 1.
int fail(const char* tool, const char* why) {
    platform::console_eprintf("%s: %s\n", tool, why);
    return shell_status(1);
}

} // namespace

// Creates the partition file if needed and sets its length to exactly kMtdSize, shortening or
// growing it. Every byte is then written as 0xFF, the erased state of NAND.
int shell_flash_eraseall(const ShellArgs& a) {
    if (a.argc != 2 || !is_mtd(a.argv[1]))
        return fail("flash_eraseall", "usage: flash_eraseall /dev/mtdN");
    char path[platform::kPathMax];
    if (platform::path_resolve(a.argv[1], path, sizeof path) == nullptr)
        return fail("flash_eraseall", "path too long");
    platform::Fd fd(::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(kMtdSize)) != 0)
        return fail("flash_eraseall", std::strerror(errno));
    std::uint8_t erased[kChunk];
    std::memset(erased, 0xFF, sizeof erased);
    for (unsigned long at = 0; at < kMtdSize; at += kChunk) {
        if (!write_all(fd.get(), erased, sizeof erased, static_cast<off_t>(at)))
            return fail("flash_eraseall", std::strerror(errno));
    }
    return 0;
}

int shell_nandwrite(const ShellArgs& a) {
    bool pad = false;
    const char* dev = nullptr;
    const char* image = nullptr;
    // Options and operands may come in any order. The first operand is the device and the second
    // is the image.
    for (int i = 1; i < a.argc; ++i) {
        if (std::strcmp(a.argv[i], "-p") == 0 || std::strcmp(a.argv[i], "--pad") == 0)
            pad = true;
        else if (a.argv[i][0] == '-')
            return fail("nandwrite", "unsupported option");
        else if (dev == nullptr)
            dev = a.argv[i];
        else if (image == nullptr)
            image = a.argv[i];
        else
            return fail("nandwrite", "too many arguments");
    }
    if (dev == nullptr || image == nullptr || !is_mtd(dev))
        return fail("nandwrite", "usage: nandwrite /dev/mtdN [-p] FILE");

    char dev_path[platform::kPathMax];
    char img_path[platform::kPathMax];
    if (platform::path_resolve(dev, dev_path, sizeof dev_path) == nullptr ||
        platform::path_resolve(image, img_path, sizeof img_path) == nullptr)
        return fail("nandwrite", "path too long");
    platform::Fd mtd(::open(dev_path, O_RDWR | O_CLOEXEC));
    if (!mtd.valid())
        return fail("nandwrite", "no such device");
    platform::Fd img(::open(img_path, O_RDONLY | O_CLOEXEC));
    if (!img.valid())
        return fail("nandwrite", std::strerror(errno));

    struct stat mst {
    }, ist{};
    if (::fstat(mtd.get(), &mst) != 0 || ::fstat(img.get(), &ist) != 0)
        return fail("nandwrite", std::strerror(errno));
    // The image size is rounded up to whole pages. With a 2048-byte page, for example, a 5000-byte
    // image gives (5000+2047)/2048*2048 = 6144.
    const auto size = static_cast<unsigned long>(ist.st_size);
    if (!pad && size % kNandPageSize != 0)
        return fail("nandwrite", "input file is not page-aligned (use -p)");
    const unsigned long padded = (size + kNandPageSize - 1) / kNandPageSize * kNandPageSize;
    // The limit is the device file's current size, not kMtdSize.
    if (padded > static_cast<unsigned long>(mst.st_size))
        return fail("nandwrite", "input file does not fit into device");

    // NAND pages must be erased before they are written.
    std::uint8_t buf[kChunk];
    // This first pass only checks: it reads back every byte in the range to be written and stops
    // at the first byte that is not 0xFF. So nothing is written unless the whole range is erased.
    for (unsigned long at = 0; at < padded; at += kChunk) {
        const std::size_t n = padded - at < kChunk ? padded - at : kChunk;
        if (read_some(mtd.get(), buf, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
            return fail("nandwrite", "read error");
        for (std::size_t i = 0; i < n; ++i) {
            if (buf[i] != 0xFF)
                return fail("nandwrite", "pages not erased");
        }
    }

    for (unsigned long at = 0; at < padded; at += kChunk) {
        const std::size_t n = padded - at < kChunk ? padded - at : kChunk;
        // The buffer is filled with 0xFF before the read. Bytes past the end of the image, which
        // is the padding, therefore keep the erased value.
        std::memset(buf, 0xFF, n);
        if (read_some(img.get(), buf, n, static_cast<off_t>(at)) < 0 ||
            !write_all(mtd.get(), buf, n, static_cast<off_t>(at)))
            return fail("nandwrite", std::strerror(errno));
    }
    return 0;
}

} // namespace sim

namespace platform {

// The partition is the sandbox file: its size in whole pages once it exists,
// and kMtdSize before the first erase creates it at that size.
int flash_partition_capacity(const char* dev, std::uint64_t* bytes) {
    // Returns -1 when either pointer is null or the name is not an mtd device.
    if (dev == nullptr || bytes == nullptr || !sim::is_mtd(dev))
        return -1;
    char path[kPathMax];
    if (path_resolve(dev, path, sizeof path) == nullptr)
        return -1;
    struct stat st {};
    // A missing file reports the full kMtdSize. Any other stat error fails.
    if (::stat(path, &st) != 0) {
        if (errno != ENOENT)
            return -1;
        *bytes = sim::kMtdSize;
        return 0;
    }
    if (!S_ISREG(st.st_mode))
        return -1;
    // The size is rounded down to whole pages. With 2048-byte pages, for example, a 5000-byte file
    // reports 4096.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    *bytes = size - size % sim::kNandPageSize;
    return 0;
}

} // namespace platform
