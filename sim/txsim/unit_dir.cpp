/*
 * Builds the unit's sandbox directory and finds the programs the launcher runs. unit_dir_prepare
 * creates or resolves the directory and then the fixed layout under it. programs_find and
 * web_program_find resolve absolute paths to the daemon and the console, from an environment
 * override or from places relative to the launcher's own directory; program_find does the same for
 * emulators. The pid and reboot files are rewritten through a temporary file and a rename, and
 * emulators_install links built emulators into DIR/bin.
 */
#include "unit_dir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd.h"

namespace txsim {
namespace {

// The board's directories the unit's absolute paths land in, and bin/ for the
// programs the unit starts itself.
constexpr const char* kLayout[] = {
    "root",     "root/var",         "root/var/run", "root/tmp",
    "root/opt", "root/opt/dvr_rdk", "root/dev",     "bin",
};

// Emulators the unit starts itself: the launcher only installs them where the
// unit looks. One line per emulator.
struct EmulatorInstall {
    // Pointer to the Emulators switch for this entry, read as wanted.*e.wanted. Another emulator
    // needs a bool member there and one line in kInstalls.
    bool Emulators::*wanted;
    const char* program;   // built program (see program_find)
    const char* installed; // relative to the sandbox
};

constexpr EmulatorInstall kInstalls[] = {
    {&Emulators::codec, "codec_emu", "bin/dvr_rdk_demo_mcfw_api.out"},
};

// Uses stat, which follows links, so a symlink to a directory also counts as a directory.
bool is_dir(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// An existing directory counts as success, so a layout can be prepared again over an old sandbox.
// Something else at the path fails with errno set to ENOTDIR, so the caller's message names the
// real problem.
int mkdir_one(const char* path) {
    if (::mkdir(path, 0755) == 0)
        return 0;
    if (errno == EEXIST && is_dir(path))
        return 0;
    if (errno == EEXIST)
        errno = ENOTDIR;
    return -1;
}

// mkdir -p
int mkdir_parents(const char* path, char* why, std::size_t why_size) {
    char buf[PATH_MAX];
    int n = std::snprintf(buf, sizeof buf, "%s", path);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
        std::snprintf(why, why_size, "directory name too long");
        return -1;
    }
    // Cuts the copy at each slash in turn and creates every prefix: "a/b/c" makes "a" and "a/b"
    // here, then "a/b/c" below. Starting at buf + 1 skips a leading slash, so "/" itself is never
    // created.
    for (char* p = buf + 1; *p != '\0'; ++p) {
        if (*p != '/')
            continue;
        *p = '\0';
        if (mkdir_one(buf) != 0) {
            std::snprintf(why, why_size, "cannot create %s: %s", buf, std::strerror(errno));
            return -1;
        }
        *p = '/';
    }
    if (mkdir_one(buf) != 0) {
        std::snprintf(why, why_size, "cannot create %s: %s", buf, std::strerror(errno));
        return -1;
    }
    return 0;
}

// A result cut short by size gives -1, so callers never use a truncated path.
int join(char* out, std::size_t size, const char* dir, const char* name) {
    int n = std::snprintf(out, size, "%s/%s", dir, name);
    return n > 0 && static_cast<std::size_t>(n) < size ? 0 : -1;
}

// Replaces DIR/name whole: a reader sees the old text or the new, never a part.
int write_file_atomic(const char* dir, const char* name, const char* text) {
    char path[PATH_MAX];
    char tmp[PATH_MAX];
    // The temporary ".name.tmp" sits in the same directory as the target, so the rename below
    // replaces the target in one step within one file system.
    if (join(path, sizeof path, dir, name) != 0 ||
        std::snprintf(tmp, sizeof tmp, "%s/.%s.tmp", dir, name) >= static_cast<int>(sizeof tmp))
        return -1;
    {
        platform::Fd fd(::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd.valid())
            return -1;
        std::size_t len = std::strlen(text);
        // A short write, or a nonzero result from fd.reset(), removes the temporary file and
        // leaves any old file untouched.
        if (::write(fd.get(), text, len) != static_cast<ssize_t>(len) || fd.reset() != 0) {
            ::unlink(tmp);
            return -1;
        }
    }
    if (::rename(tmp, path) != 0) {
        ::unlink(tmp);
        return -1;
    }
    return 0;
}

bool executable_file(const char* path) {
    struct stat st {};
    // access checks execute permission for the process's real user and group IDs.
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

} // namespace

// The first candidate that is an executable file wins, and its realpath must fit size. For
// example, self_dir /b/sim/txsim and name codec_emu try /b/sim/txsim/codec_emu, then
// /b/sim/txsim/../codec_emu/codec_emu.
int program_find(const char* self_dir, const char* name, char* out, std::size_t size) {
    char candidate[PATH_MAX];
    if (join(candidate, sizeof candidate, self_dir, name) == 0 && executable_file(candidate) &&
        ::realpath(candidate, out) != nullptr && std::strlen(out) < size)
        return 0;
    int n = std::snprintf(candidate, sizeof candidate, "%s/../%s/%s", self_dir, name, name);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof candidate && executable_file(candidate) &&
        ::realpath(candidate, out) != nullptr && std::strlen(out) < size)
        return 0;
    return -1;
}

int programs_find(Programs& progs, char* why, std::size_t why_size) {
    char self[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the zero written below.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::snprintf(why, why_size, "cannot find own program: %s", std::strerror(errno));
        return -1;
    }
    self[n] = '\0';
    // Keeps only the directory part of the path. For a program at the root, the slash itself is
    // kept and self becomes "/".
    char* slash = std::strrchr(self, '/');
    if (slash == nullptr || slash == self)
        slash = self + 1;
    *slash = '\0';
    std::snprintf(progs.self_dir, sizeof progs.self_dir, "%s", self);

    const char* env = std::getenv("TXSIM_DAEMON");
    // An empty TXSIM_DAEMON counts as unset. A nonempty one replaces the search entirely and must
    // name an executable file.
    if (env != nullptr && env[0] != '\0') {
        if (!executable_file(env) || ::realpath(env, progs.daemon) == nullptr) {
            std::snprintf(why, why_size, "TXSIM_DAEMON=%s is not an executable file", env);
            return -1;
        }
        return 0;
    }
    // The build tree (<build>/sim/txsim/txsim, <build>/src/txctrl), then side by side.
    for (const char* rel : {"../../src/txctrl", "txctrl"}) {
        char candidate[PATH_MAX];
        if (join(candidate, sizeof candidate, progs.self_dir, rel) == 0 &&
            executable_file(candidate) && ::realpath(candidate, progs.daemon) != nullptr)
            return 0;
    }
    std::snprintf(why, why_size,
                  "cannot find the daemon (looked for %s/../../src/txctrl and %s/txctrl); "
                  "build it or set TXSIM_DAEMON",
                  progs.self_dir, progs.self_dir);
    return -1;
}

int web_program_find(const Programs& progs, char* out, std::size_t size, char* why,
                     std::size_t why_size) {
    char found[PATH_MAX];
    const char* env = std::getenv("TXSIM_WEB");
    if (env != nullptr && env[0] != '\0') {
        if (!executable_file(env) || ::realpath(env, found) == nullptr ||
            std::strlen(found) >= size) {
            std::snprintf(why, why_size, "TXSIM_WEB=%s is not an executable file", env);
            return -1;
        }
        std::snprintf(out, size, "%s", found);
        return 0;
    }
    // The daemon's build tree (<build>/src/txctrl), the launcher's
    // (<build>/sim/txsim/txsim), then side by side.
    char daemon_dir[PATH_MAX];
    // The daemon's directory is its path cut at the last slash. Without a slash there is no
    // directory, and the check below skips the entry based on it.
    std::snprintf(daemon_dir, sizeof daemon_dir, "%s", progs.daemon);
    char* slash = std::strrchr(daemon_dir, '/');
    if (slash != nullptr)
        *slash = '\0';
    const struct {
        const char* base;
        const char* rel;
    } places[] = {
        {daemon_dir, "../tools/txweb/txweb"},
        {progs.self_dir, "../../tools/txweb/txweb"},
        {progs.self_dir, "txweb"},
    };
    for (const auto& p : places) {
        char candidate[PATH_MAX];
        // Entries based on self_dir are always tried; the daemon_dir entry is tried only when a
        // slash was cut.
        if (slash != nullptr || p.base != daemon_dir) {
            if (join(candidate, sizeof candidate, p.base, p.rel) == 0 &&
                executable_file(candidate) && ::realpath(candidate, found) != nullptr &&
                std::strlen(found) < size) {
                std::snprintf(out, size, "%s", found);
                return 0;
            }
        }
    }
    std::snprintf(why, why_size,
                  "no web console: txweb not built (looked for <build>/tools/txweb/txweb and "
                  "%s/txweb; TXSIM_WEB names another)",
                  progs.self_dir);
    return -1;
}

int unit_dir_prepare(const char* requested, char (&dir)[kDirMax], char* why, std::size_t why_size) {
    char made[PATH_MAX];
    // A requested directory may be relative or may already exist; mkdir_parents accepts either.
    if (requested != nullptr) {
        if (mkdir_parents(requested, why, why_size) != 0)
            return -1;
        std::snprintf(made, sizeof made, "%s", requested);
    } else {
        const char* tmpdir = std::getenv("TMPDIR");
        if (tmpdir == nullptr || tmpdir[0] == '\0')
            tmpdir = "/tmp";
        // mkdtemp replaces the XXXXXX suffix with a unique name and creates the directory, so runs
        // without a requested directory never share one.
        int n = std::snprintf(made, sizeof made, "%s/txsim.XXXXXX", tmpdir);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof made || ::mkdtemp(made) == nullptr) {
            std::snprintf(why, why_size, "cannot create a directory under %s: %s", tmpdir,
                          std::strerror(errno));
            return -1;
        }
    }
    char absolute[PATH_MAX];
    // realpath makes the path absolute before the length check, so a short relative request can
    // still be refused once expanded.
    if (::realpath(made, absolute) == nullptr) {
        std::snprintf(why, why_size, "cannot resolve %s: %s", made, std::strerror(errno));
        return -1;
    }
    std::size_t len = std::strlen(absolute);
    // kDirMax includes the terminator, so at most 159 characters are accepted.
    if (len >= kDirMax) {
        std::snprintf(why, why_size, "%s is too long for the unit (at most %zu characters)",
                      absolute, kDirMax - 1);
        return -1;
    }
    std::memcpy(dir, absolute, len + 1);
    // mkdir_one creates no parents, so kLayout lists each parent before its children, for example
    // "root" before "root/var".
    for (const char* sub : kLayout) {
        char path[PATH_MAX];
        if (join(path, sizeof path, dir, sub) != 0 || mkdir_one(path) != 0) {
            std::snprintf(why, why_size, "cannot create %s/%s: %s", dir, sub, std::strerror(errno));
            return -1;
        }
    }
    return 0;
}

int unit_dir_write_pid(const char* dir, pid_t pid) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(pid));
    return write_file_atomic(dir, "daemon.pid", text);
}

// Reads at most 31 bytes and parses them with strtol. Text that is not a number, or a negative
// value, leaves the count at 0. A file holding "4\n" becomes "5\n", and 5 is returned.
long unit_dir_count_reboot(const char* dir) {
    char path[PATH_MAX];
    if (join(path, sizeof path, dir, "reboots") != 0)
        return -1;
    long count = 0;
    {
        platform::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
        char text[32] = {};
        if (fd.valid() && ::read(fd.get(), text, sizeof text - 1) > 0) {
            char* end = nullptr;
            long was = std::strtol(text, &end, 10);
            if (end != text && was >= 0)
                count = was;
        }
    }
    ++count;
    char text[32];
    std::snprintf(text, sizeof text, "%ld\n", count);
    return write_file_atomic(dir, "reboots", text) == 0 ? count : -1;
}

// Each kInstalls entry is handled on its own: a failure skips only that entry, and the return
// counts the links made.
int emulators_install(const Emulators& wanted, const char* self_dir, const char* dir) {
    int installed = 0;
    for (const auto& e : kInstalls) {
        char target[PATH_MAX];
        if (join(target, sizeof target, dir, e.installed) != 0)
            continue;
        // Only links this launcher made are replaced or removed; a program put
        // there by hand stays.
        struct stat st {};
        // lstat looks at a link itself rather than its target, so a link to a missing program is
        // still seen as this launcher's link.
        bool exists = ::lstat(target, &st) == 0;
        bool is_link = exists && S_ISLNK(st.st_mode);
        if (!(wanted.*e.wanted)) {
            if (is_link)
                ::unlink(target);
            continue;
        }
        char program[PATH_MAX];
        // A regular file or directory already at the target is never touched, and an emulator that
        // was not built is skipped without a message.
        if ((exists && !is_link) || program_find(self_dir, e.program, program, sizeof program) != 0)
            continue;
        char tmp[PATH_MAX];
        if (std::snprintf(tmp, sizeof tmp, "%s.tmp", target) >= static_cast<int>(sizeof tmp))
            continue;
        ::unlink(tmp);
        if (::symlink(program, tmp) != 0 || ::rename(tmp, target) != 0) {
            std::fprintf(stderr, "txsim: cannot install %s as %s: %s\n", program, target,
                         std::strerror(errno));
            ::unlink(tmp);
            continue;
        }
        ++installed;
    }
    return installed;
}

} // namespace txsim
