// Firmware update and reboot through the shell seam.
#include "codec/usb_update.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/journal.h"
#include "platform/fd.h"
#include "platform/fd_io.h"
#include "platform/platform.h"

namespace {

// Builds the 256-entry CRC-32 lookup table at compile time. Each entry starts as its index and is
// shifted right eight times; whenever the bit shifted out is 1, the polynomial is XORed in.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
// The table is a constant, so uiUpdateCrc32 needs no setup at run time. The static_assert below
// checks two entries of it.
constexpr std::array<std::uint32_t, 256> kCrcTable = make_crc_table();
static_assert(kCrcTable[1] == 0x77073096u && kCrcTable[255] == 0x2D02EF8Du, "CRC-32 table");

// Size of every shell command buffer. The static_assert adds kUpdatePathMax to the longest
// path-carrying command texts and checks that the sum stays below this size.
constexpr std::size_t kCmdLen = 128;
// The longest command an update file's path goes into.
static_assert(sizeof "nandwrite /dev/mtd4 -p " - 1 + kUpdatePathMax < kCmdLen &&
                  sizeof "tar -xzf  -C /opt/dvr_rdk/" - 1 + kUpdatePathMax < kCmdLen,
              "an update path fits every command");
// Number of bytes read per step while the kernel data CRC is computed, into a buffer on the stack.
constexpr std::size_t kReadChunk = 2048;

// Why the last check refused its file, for the journal ("kernel: bad magic").
// The checks run on the thread that runs the update.
char m_refusal[kJournalTextLen] = {};

// Joins what, ": " and why into m_refusal, for example "kernel" and "bad magic" into "kernel: bad
// magic". Copying stops one byte before the end, so the NUL always fits and a longer text is cut.
void set_refusal(const char* what, const char* why) {
    // Cut to the journal's text, as the journal would.
    std::size_t n = 0;
    for (const char* part : {what, ": ", why})
        for (; *part != '\0' && n + 1 < sizeof m_refusal; ++part)
            m_refusal[n++] = *part;
    m_refusal[n] = '\0';
}

// Success means only a normal exit with code 0. A -1 status (the command could not be run) and
// death by a signal both count as failure.
bool status_ok(int status) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Prints the exit code when the command exited normally. Otherwise it prints the raw status, which
// covers -1 and signals.
void report_failed(const char* cmd, int status) {
    if (status != -1 && WIFEXITED(status))
        platform::console_printf("\n\r [host] '%s' failed, exit status %d\n", cmd,
                                 WEXITSTATUS(status));
    else
        platform::console_printf("\n\r [host] '%s' failed, status %d\n", cmd, status);
}

// Prints the command as a trace, runs it and reports a failure. true on success.
bool run_checked(const char* cmd) {
    platform::console_printf("\n\r [host] %s\n", cmd);
    const int status = platform::shell_run(cmd);
    if (status_ok(status))
        return true;
    report_failed(cmd, status);
    return false;
}

// true when an archive member name would land outside the directory it is
// unpacked into: an absolute name or a ".." component.
bool member_leaves_target(const char* name, std::size_t len) {
    // A name starting with '/' is refused at once; the loop then walks the components between
    // slashes.
    if (len > 0 && name[0] == '/')
        return true;
    // start may reach len, so an empty last component is also visited. For "a/../b" the components
    // are "a", "..", "b", and the second one returns true. Only a component that is exactly ".."
    // matches, so "..a" and "a.." pass.
    for (std::size_t start = 0; start <= len;) {
        std::size_t end = start;
        while (end < len && name[end] != '/')
            ++end;
        if (end - start == 2 && name[start] == '.' && name[start + 1] == '.')
            return true;
        start = end + 1;
    }
    return false;
}

// Passed to check_member as the capture context. refused becomes true at the first bad member and
// stays true.
struct ListingCheck {
    const char* archive;
    bool refused;
};

// One line of the archive's listing: a member name.
bool check_member(void* ctx, const char* name, std::size_t len, bool whole) {
    auto* check = static_cast<ListingCheck*>(ctx);
    // whole is false when the name arrived only in part. The archive is then refused, because an
    // unchecked name could still leave the directory.
    if (!whole) {
        platform::console_printf(
            "\n\r [host] Archive %s: member name too long to check: %.64s...\n", check->archive,
            name);
        check->refused = true;
        set_refusal("archive", "name too long");
    } else if (member_leaves_target(name, len)) {
        set_refusal("archive", "member outside");
        platform::console_printf("\n\r [host] Archive %s: member %s would be written outside %s\n",
                                 check->archive, name, UPDATE_APP_DIR);
        check->refused = true;
    }
    // The return is the verdict so far: false once any member has been refused.
    return !check->refused;
}

// Opens an update file for reading; it must be a regular file. The open does
// not wait: a FIFO at the path would hold the main thread until something
// writes to it, a terminal could become the controlling one. Whatever stands
// at the path other than a regular file (FIFO, directory, device, socket) is
// refused with the reason in why.
platform::Fd open_update_file(const char* path, const char** why) {
    char real[platform::kPathMax];
    // The path is resolved through the path seam first. A path that does not fit in real is
    // refused before any open.
    if (platform::path_resolve(path, real, sizeof real) == nullptr) {
        *why = "path too long";
        return platform::Fd();
    }
    int fd;
    // The open is retried when a signal interrupts it.
    do {
        fd = ::open(real, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    platform::Fd file(fd);
    if (!file.valid()) {
        *why = std::strerror(errno);
        return file;
    }
    struct stat st {};
    // fstat runs on the open descriptor, so the type checked is that of the file actually opened,
    // whatever the path names by then.
    if (::fstat(file.get(), &st) != 0) {
        *why = std::strerror(errno);
        file.reset();
    } else if (!S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode)                          ? "a directory, not a regular file"
               : S_ISFIFO(st.st_mode)                       ? "a FIFO, not a regular file"
               : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device, not a regular file"
                                                            : "not a regular file";
        file.reset();
    }
    return file;
}

// Only existence is checked here; the file type is left to open_update_file.
bool file_exists(const char* path) {
    char real[platform::kPathMax];
    return platform::path_resolve(path, real, sizeof real) != nullptr && ::access(real, F_OK) == 0;
}

// Prints the rejection, records it as the refusal and returns -1, so callers can write return
// kernel_bad(...).
int kernel_bad(const char* path, const char* why) {
    platform::console_printf("\n\r [host] Kernel image %s rejected: %s\n", path, why);
    set_refusal("kernel", why);
    return -1;
}

// Erase and write, without checking the image again.
int write_kernel(const char* path) {
    // Two steps in order: the partition is erased, then the image is written. A failed write
    // leaves the partition erased, which is why every caller checks the image before this.
    char cmd[kCmdLen];
    std::snprintf(cmd, sizeof cmd, "flash_eraseall %s", UPDATE_KERNEL_MTD);
    if (!run_checked(cmd))
        return -1;
    std::snprintf(cmd, sizeof cmd, "nandwrite %s -p %s", UPDATE_KERNEL_MTD, path);
    if (!run_checked(cmd))
        return -1;
    platform::console_printf("\n\r [host] Kernel image written\n");
    return 0;
}

// Unpack, without listing the archive again.
int unpack_fs(const char* path) {
    char cmd[kCmdLen];
    // The path goes into the command as it is, so named paths must pass bUpdatePathUsable first.
    std::snprintf(cmd, sizeof cmd, "tar -xzf %s -C %s", path, UPDATE_APP_DIR);
    if (!run_checked(cmd))
        return -1;
    platform::console_printf("\n\r [host] Unpacking %s done\n", path);
    return 0;
}

} // namespace

// CRC-32 that can be continued: crc is inverted on entry and on exit, so passing the previous
// result carries the sum over the next block. A fresh sum starts from 0.
std::uint32_t uiUpdateCrc32(std::uint32_t crc, const void* data, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    crc = ~crc;
    for (std::size_t i = 0; i < len; ++i)
        crc = kCrcTable[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

int iCheckKernelImage(const char* path) {
    if (path == nullptr)
        return kernel_bad("(null)", "no path");
    const char* why = nullptr;
    platform::Fd fd = open_update_file(path, &why);
    if (!fd.valid())
        return kernel_bad(path, why);

    // The header is read first. Its multi-byte fields are converted with ntohl before any
    // comparison.
    UImageHeader head;
    if (!platform::read_full(fd.get(), &head, sizeof head))
        return kernel_bad(path, "shorter than an image header");
    if (ntohl(head.ih_magic) != UIMAGE_MAGIC)
        return kernel_bad(path, "bad magic");
    // The header CRC covers the header with its own CRC field set to zero. A copy is therefore
    // zeroed, hashed and compared with the stored value.
    const std::uint32_t hcrc = ntohl(head.ih_hcrc);
    UImageHeader zeroed = head;
    zeroed.ih_hcrc = 0;
    if (uiUpdateCrc32(0, &zeroed, sizeof zeroed) != hcrc)
        return kernel_bad(path, "header CRC mismatch");
    // These fields are single bytes and are compared without conversion.
    if (head.ih_os != UIMAGE_OS_LINUX)
        return kernel_bad(path, "not a Linux image");
    if (head.ih_arch != UIMAGE_ARCH_ARM)
        return kernel_bad(path, "not an ARM image");
    if (head.ih_type != UIMAGE_TYPE_KERNEL)
        return kernel_bad(path, "not a kernel image");
    const std::uint32_t size = ntohl(head.ih_size);
    if (size == 0)
        return kernel_bad(path, "no data");

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return kernel_bad(path, std::strerror(errno));
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    // The file must hold the header plus size bytes of data. The sum is taken in 64 bits so that a
    // large size cannot wrap.
    if (file_size < sizeof head + static_cast<std::uint64_t>(size))
        return kernel_bad(path, "file shorter than the size in its header");
    // The whole file is written; it must fit before anything is erased.
    std::uint64_t capacity = 0;
    if (platform::flash_partition_capacity(UPDATE_KERNEL_MTD, &capacity) != 0)
        return kernel_bad(path, "kernel partition size unknown");
    // The whole file is written, so the whole file size is compared with the partition, not just
    // header plus data.
    if (file_size > capacity) {
        platform::console_printf(
            "\n\r [host] Kernel image %s rejected: %llu bytes do not fit %s (%llu bytes)\n", path,
            static_cast<unsigned long long>(file_size), UPDATE_KERNEL_MTD,
            static_cast<unsigned long long>(capacity));
        set_refusal("kernel", "too big");
        return -1;
    }

    std::uint8_t chunk[kReadChunk];
    std::uint32_t crc = 0;
    // The CRC covers exactly size bytes after the header. For example, a size of 5000 is read as
    // 2048, 2048 and 904. Bytes after that are written to flash but not covered by this CRC.
    for (std::uint32_t left = size; left > 0;) {
        const std::size_t n = left < sizeof chunk ? left : sizeof chunk;
        if (!platform::read_full(fd.get(), chunk, n))
            return kernel_bad(path, "read error");
        crc = uiUpdateCrc32(crc, chunk, n);
        left -= static_cast<std::uint32_t>(n);
    }
    if (crc != ntohl(head.ih_dcrc))
        return kernel_bad(path, "data CRC mismatch");
    return 0;
}

int iCheckUpdateArchive(const char* path) {
    if (path == nullptr)
        return -1;
    // tar would wait on a FIFO just as an open would.
    const char* why = nullptr;
    // The open only checks that a regular file stands at the path before tar reads it.
    if (!open_update_file(path, &why).valid()) {
        platform::console_printf("\n\r [host] Archive %s rejected: %s\n", path, why);
        set_refusal("archive", why);
        return -1;
    }
    char cmd[kCmdLen];
    std::snprintf(cmd, sizeof cmd, "tar -tzf %s", path);
    platform::console_printf("\n\r [host] %s\n", cmd);
    // Every name the listing shows must stay inside the application directory,
    // whatever the tar that unpacks it would make of it.
    ListingCheck check{path, false};
    // Each listing line goes to check_member; the exit status of the listing is judged separately.
    const int status = platform::shell_capture(cmd, check_member, &check);
    // A failed listing becomes the refusal only when no member was refused, so the member's reason
    // is kept.
    if (!check.refused && !status_ok(status)) {
        report_failed(cmd, status);
        set_refusal("archive", "listing failed");
    }
    if (check.refused || !status_ok(status)) {
        platform::console_printf("\n\r [host] Archive %s rejected\n", path);
        return -1;
    }
    return 0;
}

int iUpdateKernel(const char* path) {
    // The image is checked before write_kernel erases anything.
    if (iCheckKernelImage(path) != 0)
        return -1;
    return write_kernel(path);
}

int iUpdateFS(const char* path) {
    if (iCheckUpdateArchive(path) != 0)
        return -1;
    return unpack_fs(path);
}

int iReboot(const char* who) {
    // The request is journalled before the command runs. A reboot that fails to start gets its own
    // entry.
    vJournalRebootRequested(who);
    if (run_checked("reboot"))
        return 0;
    vJournalRebootFailed();
    return -1;
}

bool bUpdatePathUsable(const char* path) {
    // Accepts only absolute paths made of letters, digits and the characters ". _ - + /", at most
    // kUpdatePathMax characters long. For example, "/media/usb/fs.tgz" passes, a space fails, and
    // "/media/../x" fails on its ".." component.
    if (path == nullptr || path[0] != '/')
        return false;
    std::size_t n = 0;
    for (const char* p = path; *p != '\0'; ++p, ++n) {
        const char c = *p;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '+' ||
                           c == '/';
        if (!plain || n >= kUpdatePathMax)
            return false;
        // No ".." component: "/..", "/../", at the end or before a slash.
        if (c == '/' && p[1] == '.' && p[2] == '.' && (p[3] == '/' || p[3] == '\0'))
            return false;
    }
    return true;
}

const char* pcUsbUpdateRefusal() {
    // Returns the text set by the last refusal. It is cleared at the start of each
    // iUsbUpdateRunFiles and overwritten by the next refused check.
    return m_refusal;
}

UsbUpdateResult iUsbUpdateRun(void (*vpBeforeReboot)()) {
    // Uses the fixed file names with named false, so they skip the path and existence gate.
    return iUsbUpdateRunFiles(UPDATE_KERNEL_FILE, UPDATE_FS_FILE, false, vpBeforeReboot);
}

UsbUpdateResult iUsbUpdateRunFiles(const char* kernelPath, const char* fsPath, bool named,
                                   void (*vpBeforeReboot)()) {
    // Cleared so that a refusal left from an earlier run is not reported for this one.
    m_refusal[0] = '\0';
    // Named files must be there and usable in a command; the fixed ones are.
    for (const char* path : {kernelPath, fsPath}) {
        if (!named || path == nullptr)
            continue;
        // The path's form is checked before its existence. Both failures stop the run before any
        // image check.
        const char* why = !bUpdatePathUsable(path) ? "unusable path"
                          : !file_exists(path)     ? "no such file"
                                                   : nullptr;
        if (why != nullptr) {
            platform::console_printf("\n\r [host] %s: %s\n", path, why);
            set_refusal(path == kernelPath ? "kernel" : "archive", why);
            platform::console_printf("\n\r [host] Firmware update aborted, nothing changed\n");
            vJournalAdd(JournalCode::UpdateRefused, 0, 0, 0, m_refusal);
            return USB_UPDATE_FAILED;
        }
    }
    // A file that does not exist means only that this part is not updated.
    const bool kernel = kernelPath != nullptr && file_exists(kernelPath);
    const bool fs = fsPath != nullptr && file_exists(fsPath);
    if (kernelPath != nullptr)
        platform::console_printf("\n\r [host] %s %s\n", kernelPath,
                                 kernel ? "exists" : "does not exist");
    if (fsPath != nullptr)
        platform::console_printf("\n\r [host] %s %s\n", fsPath, fs ? "exists" : "does not exist");

    // Both files are checked before anything is erased or unpacked.
    if ((kernel && iCheckKernelImage(kernelPath) != 0) ||
        (fs && iCheckUpdateArchive(fsPath) != 0)) {
        platform::console_printf("\n\r [host] Firmware update aborted, nothing changed\n");
        vJournalAdd(JournalCode::UpdateRefused, 0, 0, 0, m_refusal);
        return USB_UPDATE_FAILED;
    }
    // Reached only when neither file exists.
    if (!kernel && !fs) {
        vJournalAdd(JournalCode::UpdateRefused, 0, 0, 0, "no update files");
        return USB_UPDATE_NOTHING;
    }
    vJournalAdd(JournalCode::UpdateAccepted, 0, 0, 0,
                kernel && fs ? "kernel, archive"
                : kernel     ? "kernel"
                             : "archive");
    // The kernel is written before the archive is unpacked, so a failed write leaves the
    // application directory untouched.
    if (kernel && write_kernel(kernelPath) != 0) {
        platform::console_printf("\n\r [host] Firmware update failed writing the kernel\n");
        vJournalAdd(JournalCode::UpdateRefused, 0, 0, 0, "kernel write failed");
        return USB_UPDATE_FAILED;
    }
    // A kernel-only update returns here, without calling vpBeforeReboot and without rebooting.
    if (!fs)
        return USB_UPDATE_KERNEL;
    if (unpack_fs(fsPath) != 0) {
        platform::console_printf("\n\r [host] Firmware update failed unpacking the archive\n");
        vJournalAdd(JournalCode::UpdateRefused, 0, 0, 0, "unpack failed");
        return USB_UPDATE_FAILED;
    }
    // The hook runs only after the archive has been unpacked, just before the reboot.
    if (vpBeforeReboot != nullptr)
        vpBeforeReboot();
    if (iReboot("update") != 0) {
        // Everything is in place; only the restart did not happen.
        platform::console_printf("\n\r [host] Firmware update installed, but the reboot failed: "
                                 "it takes effect at the next start\n");
        return USB_UPDATE_INSTALLED;
    }
    return USB_UPDATE_REBOOTING;
}
