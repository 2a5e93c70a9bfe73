// Load and save of the settings record: "sysconfig" and its backup
// ".sysconfig-bak", each a raw 1024-byte image guarded by a checksum.
#include <cstdint>
#include <cstring>

#include "core/ctrl_common.h"
#include "params/ctrl_sys_param.h"
#include "params/param_io.h"
#include "params/sys_param_internal.h"
#include "platform/console.h"
#include "platform/shell.h"

SysParam g_strSysParam;

namespace {

constexpr const char* kMainFile = "sysconfig";
constexpr const char* kMainTemp = "sysconfig.tmp";
constexpr const char* kBakFile = ".sysconfig-bak";
constexpr const char* kBakTemp = ".sysconfig-bak.tmp";
constexpr const char* kDir = ".";

std::mutex g_lock;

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
// Prints `fail_line` for any failure after the open.
int write_image(const char* name, const char* temp, const char* fail_line) {
    const params::ParamIo& io = params::param_io();
    params::ParamFile file(io, io.open(temp, params::ParamOpenMode::WriteTruncate));
    if (!file.valid()) {
        platform::console_printf("\n\r [host] siSysParamInit: Open %s failed.\n", name);
        return -1;
    }
    long n = params::param_write_full(io, file.get(), &g_strSysParam, SYS_PARAM_FILE_SIZE);
    bool ok = n == static_cast<long>(SYS_PARAM_FILE_SIZE);
    ok = ok && io.fsync(file.get()) == 0;
    ok = file.close() == 0 && ok;
    ok = ok && io.rename(temp, name) == 0;
    if (!ok) {
        platform::console_printf("%s", fail_line);
        (void)io.unlink(temp); // best effort: a leftover is overwritten next time
        return -1;
    }
    if (io.fsync_dir(kDir) != 0) {
        platform::console_printf("%s", fail_line);
        return -1;
    }
    return 0;
}

} // namespace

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

    if (write_image(kMainFile, kMainTemp, "\n\r [host] write faile.") != 0)
        return -1;
    if (withBackup != 0 && write_image(kBakFile, kBakTemp, "\n\r [host] erase faile.") != 0)
        return -1;
    platform::shell_run("sync");
    return 0;
}

} // namespace sysparam_detail

int iSaveSysParamToDevice(unsigned int withBackup) {
    std::lock_guard<std::mutex> hold(g_lock);
    return sysparam_detail::save_locked(withBackup);
}

namespace {

int load_bak_locked() {
    const params::ParamIo& io = params::param_io();
    params::ParamFile file(io, io.open(kBakFile, params::ParamOpenMode::Read));
    if (!file.valid()) {
        platform::console_printf("\n\r [host] iLoadBakSysParam: Open %s failed.\n", kBakFile);
        return -1;
    }
    long size = io.size(file.get());
    if (size < 0) {
        platform::console_printf("\n\r [host] iLoadBakSysParam: Read %s failed.\n", kBakFile);
        return -1;
    }
    if (size < static_cast<long>(SYS_PARAM_FILE_SIZE)) {
        file.close();
        sysparam_detail::set_defaults_locked(0);
        return 0;
    }
    unsigned char image[SYS_PARAM_FILE_SIZE];
    if (params::param_read_full(io, file.get(), image, sizeof image) !=
        static_cast<long>(sizeof image)) {
        platform::console_printf("\n\r [host] iLoadBakSysParam: Read %s failed.\n", kBakFile);
        return -1;
    }
    if (image_word(image, 0) != SYS_PARAM_MAGIC) {
        platform::console_printf("\n\r [host] Bak Sysparam head no fit, use default param");
        file.close();
        sysparam_detail::set_defaults_locked(0);
        return 0;
    }
    if (image_checksum(image) != image_word(image, 8)) {
        platform::console_printf("\n\r [host] Bak Sysparam ChkSum no fit, use default param");
        file.close();
        sysparam_detail::set_defaults_locked(0);
        return 0;
    }
    platform::console_printf("\n\r [host] Bak Sysparam is OK, use bak param");
    file.close();
    std::memcpy(&g_strSysParam, image, sizeof image);
    sysparam_detail::save_locked(0);
    return 0;
}

} // namespace

int iLoadBakSysParam() {
    std::lock_guard<std::mutex> hold(g_lock);
    return load_bak_locked();
}

int iSysParamInit() {
    std::lock_guard<std::mutex> hold(g_lock);
    platform::console_printf("SYS_PARAM_DATA_LENGTH_SIZEOF = %d, SYS_PARAM_DATA_LENGTH = %d\n",
                             SYS_PARAM_DATA_LENGTH_SIZEOF, SYS_PARAM_DATA_LENGTH);
    std::memset(&g_strSysParam, 0, sizeof g_strSysParam);

    const params::ParamIo& io = params::param_io();
    params::ParamFile file(io, io.open(kMainFile, params::ParamOpenMode::Read));
    if (!file.valid()) {
        platform::console_printf("\n\r [host] siSysParamInit: Open r %s failed.it's not exist.\n",
                                 kMainFile);
        // Leaves an empty main file, which the size rule below turns into a
        // restore of the defaults.
        params::ParamFile created(io, io.open(kMainFile, params::ParamOpenMode::WriteTruncate));
        if (!created.valid()) {
            platform::console_printf("\n\r [host] siSysParamInit: Open w %s failed.\n", kMainFile);
            return -1;
        }
        created.close();
        platform::console_printf("\n\r [host] siSysParamInit: iFileSize  %d.\n", 0);
        sysparam_detail::set_defaults_locked(0);
        return 0;
    }

    long size = io.size(file.get());
    if (size < 0) {
        platform::console_printf("\n\r [host] siSysParamInit: Read %s failed.\n", kMainFile);
        return -1;
    }
    if (size < static_cast<long>(SYS_PARAM_FILE_SIZE)) {
        platform::console_printf("\n\r [host] siSysParamInit: iFileSize  %d.\n",
                                 static_cast<int>(size));
        file.close();
        sysparam_detail::set_defaults_locked(0);
        return 0;
    }
    if (params::param_read_full(io, file.get(), &g_strSysParam, SYS_PARAM_FILE_SIZE) !=
        static_cast<long>(SYS_PARAM_FILE_SIZE)) {
        platform::console_printf("\n\r [host] siSysParamInit: Read %s failed.\n", kMainFile);
        return -1;
    }

    const unsigned char* image = sysparam_detail::record_bytes();
    if (g_strSysParam.strHead.uiMagic != SYS_PARAM_MAGIC) {
        file.close();
        platform::console_printf("\n\r [host] Main sysparam head err, use bak param.");
        return load_bak_locked() != 0 ? -1 : 0;
    }
    if (image_checksum(image) != g_strSysParam.strHead.uiChecksum) {
        file.close();
        platform::console_printf("\n\r [host] Main sysparam chksum err, use bak param.");
        return load_bak_locked() != 0 ? -1 : 0;
    }
    platform::console_printf("\n\r [host] Main sysparam OK.");
    file.close();
    platform::console_printf(
        "default SSID: %.16s\n",
        reinterpret_cast<const char*>(g_strSysParam.strDefaultWifi.ucDefaultSSID.data()));
    platform::console_printf(
        "default PSK: %.16s\n",
        reinterpret_cast<const char*>(g_strSysParam.strDefaultWifi.ucDefaultPSK.data()));
    return 0;
}
