/*
 * Builds the environment every fuzz target shares. setup makes a private temporary sandbox, sends
 * standard output to /dev/null, and puts the simulated clock, panel and shell into fuzz-friendly
 * modes. It also registers removal of the sandbox at exit. Behind the ParamIo table kMemIo sits a
 * fixed-size in-memory file system: g_files holds named files, and g_open holds handles whose
 * index is the descriptor the settings code sees. memfs_clear and memfs_put lay files out before
 * iSysParamInit reads them through that table; open_camera_line and drain provide a
 * pseudo-terminal for the serial port.
 */
#include "support/fuzz_env.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "params/ctrl_sys_param.h"
#include "platform/sim/sandbox.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_panel.h"
#include "platform/sim/sim_shell.h"

namespace fuzzenv {
namespace {

// Stays empty until setup fills it, so setup and remove_sandbox can tell from the first byte
// whether a sandbox exists.
char g_dir[256] = "";

void remove_sandbox() {
    if (g_dir[0] == '\0')
        return;
    std::error_code ec;
    // The error_code overload keeps a failed removal at exit from throwing.
    std::filesystem::remove_all(g_dir, ec);
}

// Installed as the shell's reboot hook, so an emulated reboot does nothing.
void ignore_reboot() {}

// A file exists only while used is true; size counts the valid bytes in data and never exceeds
// kMaxFile.
struct MemFile {
    bool used = false;
    char name[64] = "";
    std::array<std::uint8_t, kMaxFile> data{};
    std::size_t size = 0;
};

// pos is the single offset that both reads and writes on this handle advance.
struct OpenFile {
    bool used = false;
    int file = -1; // index into g_files
    std::size_t pos = 0;
};

std::array<MemFile, kMaxFiles> g_files;
std::array<OpenFile, kMaxFiles> g_open;

// Returns the first used slot whose name matches exactly, or -1.
int find(const char* name) {
    for (std::size_t i = 0; i < g_files.size(); ++i)
        if (g_files[i].used && std::strcmp(g_files[i].name, name) == 0)
            return static_cast<int>(i);
    return -1;
}

int create(const char* name) {
    // A name of 64 or more characters would not fit with its terminator, so it gets a negated
    // errno, as does a full table; m_open passes these through.
    if (std::strlen(name) >= sizeof(MemFile::name))
        return -ENAMETOOLONG;
    for (std::size_t i = 0; i < g_files.size(); ++i) {
        if (!g_files[i].used) {
            g_files[i].used = true;
            std::snprintf(g_files[i].name, sizeof g_files[i].name, "%s", name);
            g_files[i].size = 0;
            return static_cast<int>(i);
        }
    }
    return -ENOSPC;
}

// Negative, out-of-range or closed descriptors give null, which every m_ function turns into -1.
OpenFile* handle(int fd) {
    if (fd < 0 || static_cast<std::size_t>(fd) >= g_open.size() || !g_open[fd].used)
        return nullptr;
    return &g_open[fd];
}

int m_open(const char* path, params::ParamOpenMode mode) {
    int f = find(path);
    // A missing file is an error only when reading; both write modes create it.
    if (f < 0 && mode == params::ParamOpenMode::Read)
        return -ENOENT;
    if (f < 0)
        f = create(path);
    if (f < 0)
        return f;
    if (mode == params::ParamOpenMode::WriteTruncate)
        g_files[f].size = 0;
    // The descriptor is the first free g_open index, so the first open after memfs_clear returns
    // 0.
    for (std::size_t i = 0; i < g_open.size(); ++i) {
        if (!g_open[i].used) {
            g_open[i] = OpenFile{true, f, 0};
            return static_cast<int>(i);
        }
    }
    return -EMFILE;
}

long m_read(int fd, void* buf, std::size_t len) {
    OpenFile* o = handle(fd);
    if (o == nullptr)
        return -1;
    const MemFile& f = g_files[o->file];
    // Reading at or past the end gives 0; with size 10, pos 8 and len 5, n is 2 and pos becomes
    // 10.
    const std::size_t n = o->pos >= f.size ? 0 : std::min(len, f.size - o->pos);
    std::memcpy(buf, f.data.data() + o->pos, n);
    o->pos += n;
    return static_cast<long>(n);
}

long m_write(int fd, const void* buf, std::size_t len) {
    OpenFile* o = handle(fd);
    if (o == nullptr)
        return -1;
    MemFile& f = g_files[o->file];
    // Writes stop at kMaxFile: at pos 4090 a 10-byte write stores 6 bytes and returns 6.
    const std::size_t n = o->pos >= kMaxFile ? 0 : std::min(len, kMaxFile - o->pos);
    std::memcpy(f.data.data() + o->pos, buf, n);
    o->pos += n;
    f.size = std::max(f.size, o->pos);
    return static_cast<long>(n);
}

int m_stat(int fd, params::ParamStat* st) {
    OpenFile* o = handle(fd);
    if (o == nullptr || st == nullptr)
        return -1;
    st->size = static_cast<long>(g_files[o->file].size);
    st->regular = true;
    return 0;
}

int m_fsync(int fd) {
    return handle(fd) == nullptr ? -1 : 0;
}

int m_close(int fd) {
    OpenFile* o = handle(fd);
    if (o == nullptr)
        return -1;
    o->used = false;
    return 0;
}

int m_rename(const char* from, const char* to) {
    const int f = find(from);
    if (f < 0)
        return -1;
    const int old = find(to);
    // An existing target is dropped first, so the rename replaces it; renaming a file onto its own
    // name keeps it.
    if (old >= 0 && old != f)
        g_files[old].used = false;
    std::snprintf(g_files[f].name, sizeof g_files[f].name, "%s", to);
    return 0;
}

int m_fsync_dir(const char*) {
    return 0;
}

int m_unlink(const char* path) {
    const int f = find(path);
    if (f < 0)
        return -1;
    g_files[f].used = false;
    return 0;
}

// Aggregate initialisation binds these to ParamIo's members in declaration order.
constexpr params::ParamIo kMemIo = {m_open,  m_read,   m_write,     m_stat,  m_fsync,
                                    m_close, m_rename, m_fsync_dir, m_unlink};

} // namespace

const char* setup() {
    // Calls after the first return the same sandbox.
    if (g_dir[0] != '\0')
        return g_dir;
    // libFuzzer reports on standard error; the unit's console is standard output.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    }
    const char* tmp = std::getenv("TMPDIR");
    std::snprintf(g_dir, sizeof g_dir, "%s/txfuzz.XXXXXX", tmp != nullptr ? tmp : "/tmp");
    if (::mkdtemp(g_dir) == nullptr) {
        std::perror("fuzz: mkdtemp");
        std::abort();
    }
    std::atexit(remove_sandbox);
    // mkdir results are ignored, so a directory that already exists is not an error.
    for (const char* sub : {"root", "root/dev", "root/var", "root/tmp"}) {
        const std::string p = std::string(g_dir) + "/" + sub;
        (void)::mkdir(p.c_str(), 0755);
    }
    // Changing into the sandbox makes the unit's relative paths land inside it.
    if (sim::sandbox_set_dir(g_dir) != 0 || ::chdir(g_dir) != 0) {
        std::perror("fuzz: sandbox");
        std::abort();
    }
    sim::clock_set_virtual(true);
    // No unit loop looks at the buttons here: the panel verbs answer at once.
    sim::panel_set_wait_cap_ms(0);
    sim::shell_set_reboot_hook(ignore_reboot);
    // Each settings save ends with `sync`: recorded, not run (the sandbox's
    // file system would be flushed thousands of times a second).
    sim::shell_set_failing("sync");
    return g_dir;
}

int open_camera_line() {
    // The master is non-blocking so that drain stops when nothing is left instead of hanging.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return -1;
    const char* slave = ::ptsname(master);
    if (slave == nullptr)
        return -1;
    const std::string link = std::string(g_dir) + "/root/dev/ttyO1";
    (void)::unlink(link.c_str());
    if (::symlink(slave, link.c_str()) != 0)
        return -1;
    return master;
}

void drain(int fd) {
    std::array<char, 4096> buf;
    // At most 64 reads of 4096 bytes (256 KiB); the first read returning 0 or an error, such as
    // EAGAIN on an empty line, ends it.
    for (int i = 0; i < 64; ++i) // bounded: the unit writes at most a few KiB per input
        if (::read(fd, buf.data(), buf.size()) <= 0)
            return;
}

void factory_settings() {
    // The store is emptied and installed before iSysParamInit, so the loader finds no settings
    // files.
    memfs_clear();
    params::param_io_set(&memfs_io());
    (void)iSysParamInit();
}

void memfs_clear() {
    // Handles are dropped too, so descriptors handed out earlier stop working.
    for (MemFile& f : g_files)
        f.used = false;
    for (OpenFile& o : g_open)
        o.used = false;
}

void memfs_put(const char* name, const std::uint8_t* data, std::size_t len) {
    int f = find(name);
    if (f < 0)
        f = create(name);
    if (f < 0)
        return;
    // Longer data is cut, e.g. 5000 bytes become 4096; when no slot is free or the name is too
    // long, nothing is stored.
    const std::size_t n = std::min(len, kMaxFile);
    // The copy is skipped for empty input, where data may be null.
    if (n > 0)
        std::memcpy(g_files[f].data.data(), data, n);
    g_files[f].size = n;
}

const params::ParamIo& memfs_io() {
    return kMemIo;
}

} // namespace fuzzenv
