// Load and save of the settings record: "sysconfig" and its backup
// ".sysconfig-bak", each a raw 1024-byte image guarded by a checksum.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/ctrl_common.h"
#include "base/journal.h"
#include "params/ctrl_sys_param.h"
#include "params/sys_param_internal.h"
#include "platform/console.h"
#include "platform/param_io.h"
#include "platform/shell.h"

SysParam g_strSysParam;

namespace {

constexpr const char* kMainFile = "sysconfig";
constexpr const char* kMainTemp = "sysconfig.tmp";
constexpr const char* kMainBad = "sysconfig.bad";
constexpr const char* kBakFile = ".sysconfig-bak";
constexpr const char* kBakTemp = ".sysconfig-bak.tmp";
constexpr const char* kDir = ".";

std::mutex g_lock;

// What the journal was told (under g_lock): saves are failing; the record holds
// the factory defaults the load put in place, and no change was saved since.
bool m_saveFailing = false;
bool m_onDefaults = false;

// Saves of this run, good and failed (read by any thread).
std::atomic<std::uint32_t> g_saves{0};
std::atomic<std::uint32_t> g_saveFailures{0};

std::uint32_t image_checksum(const unsigned char* image) {
    std::uint32_t sum = 0;
    iDataCrcCounter(image + SYS_PARAM_CHECKSUM_START, SYS_PARAM_CHECKSUM_LENGTH, &sum);
    return sum;
}

std::uint32_t image_word(const unsigned char* image, std::size_t offset) {
    std::uint32_t v;
    std::memcpy(&v, image + offset, sizeof v);
    return v;
}

// Replaces `name` by a new file holding the record's image: write a temporary
// file beside it, make it durable, rename it over the old one, make the rename
// durable. A power cut at any point leaves either the old or the new file.
// Prints `fail_line` for any failure after the open. On a failure *err holds
// the error number the failing step left (0 when it left none).
int write_image(const char* name, const char* temp, const char* fail_line, int* err) {
    const params::ParamIo& io = params::param_io();
    const int fd = io.open(temp, params::ParamOpenMode::WriteTruncate);
    params::ParamFile file(io, fd);
    if (!file.valid()) {
        *err = -fd;
        platform::console_printf("\n\r [host] siSysParamInit: Open %s failed.\n", name);
        return -1;
    }
    errno = 0;
    long n = params::param_write_full(io, file.get(), &g_strSysParam, SYS_PARAM_FILE_SIZE);
    bool ok = n == static_cast<long>(SYS_PARAM_FILE_SIZE);
    ok = ok && io.fsync(file.get()) == 0;
    ok = file.close() == 0 && ok;
    ok = ok && io.rename(temp, name) == 0;
    if (!ok) {
        *err = errno;
        platform::console_printf("%s", fail_line);
        (void)io.unlink(temp); // best effort: a leftover is overwritten next time
        return -1;
    }
    if (io.fsync_dir(kDir) != 0) {
        *err = errno;
        platform::console_printf("%s", fail_line);
        return -1;
    }
    return 0;
}

// The journal hears when saves start failing and when one succeeds again,
// not of every save.
void note_save(bool ok, int err) {
    if (ok == !m_saveFailing)
        return;
    m_saveFailing = !ok;
    if (ok)
        vJournalAdd(JournalCode::SettingsSaved);
    else
        vJournalAdd(JournalCode::SettingsSaveFailed, err);
}

} // namespace

std::uint32_t uiSysParamSaves() {
    return g_saves.load(std::memory_order_relaxed);
}

std::uint32_t uiSysParamSaveFailures() {
    return g_saveFailures.load(std::memory_order_relaxed);
}

namespace sysparam_detail {

std::mutex& record_lock() {
    return g_lock;
}

unsigned char* record_bytes() {
    return reinterpret_cast<unsigned char*>(&g_strSysParam);
}

bool record_ready_locked() {
    if (g_strSysParam.strHead.uiMagic == SYS_PARAM_MAGIC)
        return true;
    platform::console_printf("\n\r [host] Invalid sysparam, please init first");
    return false;
}

int save_locked(unsigned int withBackup) {
    g_strSysParam.strHead.uiChecksum = image_checksum(record_bytes());
    g_strSysParam.strHead.uiSaveCount += 1;

    int err = 0;
    if (write_image(kMainFile, kMainTemp, "\n\r [host] write faile.", &err) != 0 ||
        (withBackup != 0 &&
         write_image(kBakFile, kBakTemp, "\n\r [host] erase faile.", &err) != 0)) {
        note_save(false, err);
        g_saveFailures.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    note_save(true, 0);
    g_saves.fetch_add(1, std::memory_order_relaxed);
    platform::shell_run("sync");
    return 0;
}

void note_change_saved_locked() {
    if (!m_onDefaults)
        return;
    m_onDefaults = false;
    vJournalAdd(JournalCode::SettingsConfigured);
}

} // namespace sysparam_detail

int iSaveSysParamToDevice(unsigned int withBackup) {
    std::lock_guard<std::mutex> hold(g_lock);
    return sysparam_detail::save_locked(withBackup);
}

namespace {

// What a settings file turned out to be.
enum class FileState {
    Good,       // a valid image
    Missing,    // no such file: nothing to use, nothing to keep
    Empty,      // an empty file: nothing to keep either
    NotRegular, // a FIFO, directory, device...: never read
    Damaged,    // 1..1023 bytes, bad magic or bad checksum: worth keeping
    ReadError,  // exists but could not be read: may well be good, never overwritten blindly
};

const char* file_state_name(FileState state) {
    switch (state) {
    case FileState::Good:
        return "good";
    case FileState::Missing:
        return "none";
    case FileState::Empty:
        return "empty";
    case FileState::NotRegular:
        return "not file";
    case FileState::Damaged:
        return "bad";
    case FileState::ReadError:
        return "unreadable";
    }
    return "?";
}

// The console lines of one file's check (main file and backup have their own).
struct FileLines {
    const char* absent;      // open failed with ENOENT (%s: name)
    const char* open_failed; // any other open failure (%s: name, then the reason if wanted)
    const char* not_regular; // %s: name
    const char* read_failed; // %s: name
    const char* short_file;  // %d: size; nullptr: no line
    const char* bad_magic;
    const char* bad_checksum;
};

constexpr FileLines kMainLines = {
    "\n\r [host] siSysParamInit: Open r %s failed.it's not exist.\n",
    "\n\r [host] siSysParamInit: Open r %s failed: %s.\n",
    "\n\r [host] siSysParamInit: %s is not a regular file.\n",
    "\n\r [host] siSysParamInit: Read %s failed.\n",
    "\n\r [host] siSysParamInit: iFileSize  %d.\n",
    "\n\r [host] Main sysparam head err, use bak param.",
    "\n\r [host] Main sysparam chksum err, use bak param.",
};

constexpr FileLines kBakLines = {
    "\n\r [host] iLoadBakSysParam: Open %s failed.\n",
    "\n\r [host] iLoadBakSysParam: Open %s failed.\n",
    "\n\r [host] iLoadBakSysParam: %s is not a regular file.\n",
    "\n\r [host] iLoadBakSysParam: Read %s failed.\n",
    nullptr,
    "\n\r [host] Bak Sysparam head no fit, use default param",
    "\n\r [host] Bak Sysparam ChkSum no fit, use default param",
};

// Opens `name` (without blocking), and reads and checks its image into
// `image`. Only a regular file is read; bytes beyond the image are ignored.
FileState check_file(const char* name, const FileLines& lines,
                     unsigned char (&image)[SYS_PARAM_FILE_SIZE]) {
    const params::ParamIo& io = params::param_io();
    const int fd = io.open(name, params::ParamOpenMode::Read);
    if (fd == -ENOENT) {
        platform::console_printf(lines.absent, name);
        return FileState::Missing;
    }
    if (fd < 0) {
        platform::console_printf(lines.open_failed, name, std::strerror(-fd));
        return FileState::ReadError;
    }
    params::ParamFile file(io, fd);
    params::ParamStat st{};
    if (io.stat(file.get(), &st) != 0) {
        platform::console_printf(lines.read_failed, name);
        return FileState::ReadError;
    }
    if (!st.regular) {
        platform::console_printf(lines.not_regular, name);
        return FileState::NotRegular;
    }
    if (st.size < static_cast<long>(SYS_PARAM_FILE_SIZE)) {
        if (lines.short_file != nullptr)
            platform::console_printf(lines.short_file, static_cast<int>(st.size));
        return st.size == 0 ? FileState::Empty : FileState::Damaged;
    }
    if (params::param_read_full(io, file.get(), image, sizeof image) !=
        static_cast<long>(sizeof image)) {
        platform::console_printf(lines.read_failed, name);
        return FileState::ReadError;
    }
    file.close();
    if (image_word(image, 0) != SYS_PARAM_MAGIC) {
        platform::console_printf("%s", lines.bad_magic);
        return FileState::Damaged;
    }
    if (image_checksum(image) != image_word(image, 8)) {
        platform::console_printf("%s", lines.bad_checksum);
        return FileState::Damaged;
    }
    return FileState::Good;
}

// Before an existing main file is replaced without having been used, it is
// moved aside as "sysconfig.bad" (one copy, the latest), so that nothing is
// destroyed without a trace. An empty file or a FIFO holds nothing worth
// keeping and is simply replaced by the save; a directory is left where it
// stands (a save cannot replace it, and the unit then runs on the record in
// memory, reporting each failed save).
void keep_main_aside(FileState main) {
    if (main != FileState::Damaged && main != FileState::ReadError)
        return;
    const params::ParamIo& io = params::param_io();
    if (io.rename(kMainFile, kMainBad) == 0) {
        platform::console_printf("\n\r [host] siSysParamInit: unusable %s kept as %s.\n", kMainFile,
                                 kMainBad);
        vJournalAdd(JournalCode::SettingsBadKept, 0, 0, 0, file_state_name(main));
    } else
        platform::console_printf("\n\r [host] siSysParamInit: could not keep %s as %s.\n",
                                 kMainFile, kMainBad);
}

void use_backup_locked(const unsigned char (&image)[SYS_PARAM_FILE_SIZE], FileState main) {
    platform::console_printf("\n\r [host] Bak Sysparam is OK, use bak param");
    char why[kJournalTextLen];
    std::snprintf(why, sizeof why, "main %s", file_state_name(main));
    vJournalAdd(JournalCode::SettingsFromBackup, 0, 0, 0, why);
    std::memcpy(&g_strSysParam, image, sizeof image);
    keep_main_aside(main);
    sysparam_detail::save_locked(0);
}

// The backup, when the main file could not be used (`main` says why). Uses
// the backup and copies it to the main file when it is valid; otherwise
// restores the defaults (both files), unless one of the files exists but could
// not be read: then nothing is written and the load fails, because that file
// may hold the only good copy.
int load_bak_locked(FileState main) {
    unsigned char image[SYS_PARAM_FILE_SIZE];
    const FileState bak = check_file(kBakFile, kBakLines, image);
    if (bak == FileState::Good) {
        use_backup_locked(image, main);
        return 0;
    }
    if (main == FileState::ReadError || bak == FileState::ReadError) {
        platform::console_printf(
            "\n\r [host] siSysParamInit: no readable settings, %s and %s left as they are.\n",
            kMainFile, kBakFile);
        return -1;
    }
    keep_main_aside(main);
    // A unit that never had settings files (its first start) has lost
    // nothing; otherwise the unit now runs on factory settings it was not
    // given, which stays an alarm until a setting is changed.
    if (main != FileState::Missing || bak != FileState::Missing) {
        char why[kJournalTextLen];
        std::snprintf(why, sizeof why, "main %s, bak %s", file_state_name(main),
                      file_state_name(bak));
        vJournalAdd(JournalCode::SettingsDefaults, 0, 0, 0, why);
        m_onDefaults = true;
    }
    sysparam_detail::set_defaults_locked(0);
    return 0;
}

} // namespace

int iLoadBakSysParam() {
    std::lock_guard<std::mutex> hold(g_lock);
    return load_bak_locked(FileState::Missing);
}

int iSysParamInit() {
    std::lock_guard<std::mutex> hold(g_lock);
    platform::console_printf("SYS_PARAM_DATA_LENGTH_SIZEOF = %d, SYS_PARAM_DATA_LENGTH = %d\n",
                             SYS_PARAM_DATA_LENGTH_SIZEOF, SYS_PARAM_DATA_LENGTH);
    std::memset(&g_strSysParam, 0, sizeof g_strSysParam);

    unsigned char image[SYS_PARAM_FILE_SIZE];
    const FileState main = check_file(kMainFile, kMainLines, image);
    if (main != FileState::Good)
        return load_bak_locked(main);

    std::memcpy(&g_strSysParam, image, sizeof image);
    platform::console_printf("\n\r [host] Main sysparam OK.");
    platform::console_printf(
        "default SSID: %.16s\n",
        reinterpret_cast<const char*>(g_strSysParam.strDefaultWifi.ucDefaultSSID.data()));
    platform::console_printf(
        "default PSK: %.16s\n",
        reinterpret_cast<const char*>(g_strSysParam.strDefaultWifi.ucDefaultPSK.data()));
    return 0;
}
