#pragma once
// Firmware update from files placed in /tmp: a kernel image written raw into the
// kernel flash partition and an archive unpacked over the application directory;
// and the reboot. Every file is checked before anything is erased or unpacked,
// and every command's exit status is checked.
#include <cstddef>
#include <cstdint>

constexpr const char* UPDATE_KERNEL_FILE = "/tmp/uImage_DM810X_BCH_120_DVR";
constexpr const char* UPDATE_FS_FILE = "/tmp/ti810x_update_tx.tar.gz";
constexpr const char* UPDATE_KERNEL_MTD = "/dev/mtd4";
constexpr const char* UPDATE_APP_DIR = "/opt/dvr_rdk/";

// Legacy U-Boot image header: 64 bytes, every word big-endian.
constexpr std::uint32_t UIMAGE_MAGIC = 0x27051956u;
struct UImageHeader {
    std::uint32_t ih_magic; // UIMAGE_MAGIC
    std::uint32_t ih_hcrc;  // CRC32 of the header with this field zero
    std::uint32_t ih_time;
    std::uint32_t ih_size; // data bytes after the header
    std::uint32_t ih_load;
    std::uint32_t ih_ep;
    std::uint32_t ih_dcrc; // CRC32 of the data bytes
    std::uint8_t ih_os;
    std::uint8_t ih_arch;
    std::uint8_t ih_type;
    std::uint8_t ih_comp;
    std::uint8_t ih_name[32];
};
static_assert(sizeof(UImageHeader) == 64, "legacy image header is 64 bytes");
static_assert(offsetof(UImageHeader, ih_hcrc) == 4 && offsetof(UImageHeader, ih_size) == 12 &&
                  offsetof(UImageHeader, ih_dcrc) == 24 && offsetof(UImageHeader, ih_os) == 28 &&
                  offsetof(UImageHeader, ih_name) == 32,
              "legacy image header layout");

// Header codes of an image the unit can boot.
constexpr std::uint8_t UIMAGE_OS_LINUX = 5;
constexpr std::uint8_t UIMAGE_ARCH_ARM = 2;
constexpr std::uint8_t UIMAGE_TYPE_KERNEL = 2;

// CRC-32 (IEEE 802.3, reflected, as zlib and U-Boot compute it), continued from
// crc (0 to start).
std::uint32_t uiUpdateCrc32(std::uint32_t crc, const void* data, std::size_t len);

// 0 when the file at path (a board path) is a kernel the unit can boot and may
// be written: a regular file holding a legacy U-Boot image (magic, header CRC, data CRC over the
// size the header states, file at least that long) of a Linux kernel for ARM, the whole file no
// larger than the kernel partition can take. Otherwise -1, with the reason on the console.
int iCheckKernelImage(const char* path);

// 0 when the archive at path is a regular file that lists completely (`tar -tzf`) and no member
// name is absolute or has a ".." component; else -1, with the reason on the console.
int iCheckUpdateArchive(const char* path);

// Checks the image, erases the kernel partition and writes the image. 0, or -1
// on a failed check (nothing erased) or a failed command.
int iUpdateKernel(const char* path);

// Checks the archive's full listing, then unpacks it into the application
// directory. 0, or -1 on a failed listing (nothing unpacked) or unpacking.
int iUpdateFS(const char* path);

// An ordered reboot: the journal keeps its tail with who asked ("menu",
// "update", "default set"), then "reboot" runs. 0 if the command returns with
// success, else -1 (and the journal forgets that tail).
int iReboot(const char* who);

// What the update sequence did.
enum UsbUpdateResult : int {
    USB_UPDATE_FAILED = -1,   // a check or a step failed: reported, no reboot
    USB_UPDATE_NOTHING = 0,   // neither file present
    USB_UPDATE_KERNEL = 1,    // kernel written, no archive: no reboot
    USB_UPDATE_REBOOTING = 2, // archive unpacked (kernel too when present), reboot issued
    USB_UPDATE_INSTALLED = 3, // as REBOOTING, but "reboot" failed: applies at the next start
};

// The update sequence the system menu runs on "Yes": checks whichever of the two
// files are present (both before anything is touched), writes the kernel, unpacks
// the archive and then, only when the archive was unpacked, calls vpBeforeReboot
// (the rebooting screen; may be null) and reboots. Both files must be regular
// files; they are opened without waiting, so a FIFO or a device at either path
// is refused at once.
UsbUpdateResult iUsbUpdateRun(void (*vpBeforeReboot)());

// The same sequence with the files at these board paths (null: that file is
// not part of the update). With named true each path given must be usable
// (below) and name an existing file, or the update is refused (FAILED, nothing
// changed): a file asked for by name is never quietly left out.
UsbUpdateResult iUsbUpdateRunFiles(const char* kernelPath, const char* fsPath, bool named,
                                   void (*vpBeforeReboot)());

// Longest path an update file may have: the commands it goes into fit.
constexpr std::size_t kUpdatePathMax = 96;
// true for a path that can go into the update's commands as it is: absolute, at
// most kUpdatePathMax characters of letters, digits and "._-+/", no ".."
// component.
bool bUpdatePathUsable(const char* path);

// Why the last update refused its files ("kernel: bad magic"); "" when its
// checks passed or a later step failed.
const char* pcUsbUpdateRefusal();
