// Emulated `tar` for gzip-compressed tar archives, inside the sandbox, read
// and written through libarchive: the whole archive is checked first, so a bad
// one extracts nothing. A listing shows the names as stored, as the board's
// tar does; only extraction refuses names that leave the target directory
// (checked here first, and again by libarchive's secure extraction).
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/sim/sim_shell.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fd.h"

#ifndef TX_SIM_NO_ARCHIVE
#include <archive.h>
#include <archive_entry.h>

namespace sim {
namespace {

constexpr int kTarFailure = 2;
constexpr std::size_t kNameMax = 1024;
constexpr std::size_t kReadBlock = 10240;

enum class Pass { Check, List, Extract };

int fail(const char* what, const char* detail) {
    platform::console_eprintf("tar: %s%s%s\n", what, detail[0] != '\0' ? ": " : "", detail);
    return shell_status(kTarFailure);
}

// True when a member name stays inside the target directory: not empty, not
// absolute, no ".." component.
bool name_inside(const char* name) {
    if (name[0] == '/' || name[0] == '\0')
        return false;
    bool any = false;
    for (const char* p = name; *p != '\0';) {
        const char* end = std::strchr(p, '/');
        std::size_t len = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return false;
        if (len > 0 && !(len == 1 && p[0] == '.'))
            any = true;
        p += len;
        if (*p == '/')
            ++p;
    }
    return any;
}

// libarchive's reader and writer, freed on every path out.
struct Reader {
    archive* a = ::archive_read_new();
    ~Reader() { ::archive_read_free(a); }
};
struct Writer {
    archive* a = ::archive_write_disk_new();
    ~Writer() { ::archive_write_free(a); }
};

const char* why(archive* a) {
    const char* s = ::archive_error_string(a);
    return s != nullptr ? s : "";
}

// Copies the current member's data to out (nullptr: reads it through only,
// which checks the stream and the member's length). false on an error, with
// the message printed.
bool copy_data(archive* in, archive* out, const char* name, int* status) {
    for (;;) {
        const void* buf = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int r = ::archive_read_data_block(in, &buf, &size, &offset);
        if (r == ARCHIVE_EOF)
            return true;
        if (r != ARCHIVE_OK) {
            *status = fail("corrupt or truncated archive", why(in));
            return false;
        }
        if (out != nullptr && ::archive_write_data_block(out, buf, size, offset) != ARCHIVE_OK) {
            *status = fail("write error", name);
            return false;
        }
    }
}

// extracting: the command extracts (its check pass refuses names outside the
// target); a listing shows every name. prefix: the target directory relative
// to the working directory ("" for the working directory itself).
int run_pass(const ShellArgs& a, const char* path, Pass pass, const char* prefix, bool extracting) {
    Reader in;
    Writer out;
    if (in.a == nullptr || out.a == nullptr)
        return fail("out of memory", "");
    ::archive_read_support_filter_gzip(in.a);
    ::archive_read_support_format_tar(in.a);
    if (::access(path, R_OK) != 0)
        return fail("cannot open archive", std::strerror(errno));
    // Opening already reads the start of the stream.
    if (::archive_read_open_filename(in.a, path, kReadBlock) != ARCHIVE_OK)
        return fail("corrupt or truncated archive", why(in.a));
    // Permissions as stored (file type bits and set-id bits masked below);
    // nothing outside the target: no "..", no absolute names, no symbolic
    // link on the way.
    ::archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);

    for (;;) {
        archive_entry* e = nullptr;
        int r = ::archive_read_next_header(in.a, &e);
        if (::archive_filter_code(in.a, 0) != ARCHIVE_FILTER_GZIP)
            return fail("archive is not gzip-compressed", "");
        if (r == ARCHIVE_EOF)
            return 0;
        if (r != ARCHIVE_OK)
            return fail("corrupt or truncated archive", why(in.a));

        // A copy: the entry's own name is replaced for extraction below.
        char name[kNameMax];
        const char* stored = ::archive_entry_pathname(e);
        if (stored == nullptr)
            return fail("bad header field", "");
        if (std::strlen(stored) >= sizeof name)
            return fail("name too long", "");
        std::memcpy(name, stored, std::strlen(stored) + 1);
        const auto type = ::archive_entry_filetype(e);
        const bool is_dir = type == AE_IFDIR;
        const bool is_file = type == AE_IFREG && ::archive_entry_hardlink(e) == nullptr;
        if (!is_file && !is_dir)
            return fail("unsupported member type", name);
        if (extracting && !name_inside(name))
            return fail("refusing member outside the target directory", name);

        if (pass == Pass::List) {
            shell_write(a, name, std::strlen(name));
            shell_write(a, "\n", 1);
        }

        int status = 0;
        if (pass != Pass::Extract) {
            if (!copy_data(in.a, nullptr, name, &status))
                return status;
            continue;
        }
        char where[kNameMax];
        int n = std::snprintf(where, sizeof where, "%s%s%s", prefix, prefix[0] != '\0' ? "/" : "",
                              name);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof where)
            return fail("name too long", name);
        ::archive_entry_set_pathname(e, where);
        const mode_t perm = ::archive_entry_perm(e) & 0777;
        ::archive_entry_set_perm(e, is_dir ? perm | 0700 : perm);
        if (::archive_write_header(out.a, e) != ARCHIVE_OK)
            return fail("cannot create", name);
        if (is_file && !copy_data(in.a, out.a, name, &status))
            return status;
        if (::archive_write_finish_entry(out.a) != ARCHIVE_OK)
            return fail("write error", name);
    }
}

// The target directory relative to the working directory, which holds it
// (the sandbox is the unit's working directory), so that extraction needs no
// absolute names. false when it does not exist or lies elsewhere.
bool relative_target(const char* target, char* out, std::size_t size) {
    char real[PATH_MAX];
    char cwd[PATH_MAX];
    if (::realpath(target, real) == nullptr || ::getcwd(cwd, sizeof cwd) == nullptr)
        return false;
    struct stat st {};
    if (::stat(real, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    const std::size_t len = std::strlen(cwd);
    const char* rest = nullptr;
    if (std::strcmp(real, cwd) == 0)
        rest = "";
    else if (std::strncmp(real, cwd, len) == 0 && real[len] == '/')
        rest = real + len + 1;
    else if (std::strcmp(cwd, "/") == 0)
        rest = real + 1;
    if (rest == nullptr || std::strlen(rest) >= size)
        return false;
    std::memcpy(out, rest, std::strlen(rest) + 1);
    return true;
}

} // namespace

int shell_tar(const ShellArgs& a) {
    bool extract = false, list = false, gzip = false;
    const char* archive = nullptr;
    const char* dir = ".";
    int i = 1;
    if (i < a.argc) {
        const char* opts = a.argv[i++];
        if (*opts == '-')
            ++opts;
        for (; *opts != '\0'; ++opts) {
            switch (*opts) {
            case 'x':
                extract = true;
                break;
            case 't':
                list = true;
                break;
            case 'z':
                gzip = true;
                break;
            case 'f':
                if (i >= a.argc)
                    return fail("option f needs an archive", "");
                archive = a.argv[i++];
                break;
            default:
                return fail("unsupported option", "");
            }
        }
    }
    for (; i < a.argc; ++i) {
        if (std::strcmp(a.argv[i], "-C") == 0 && i + 1 < a.argc)
            dir = a.argv[++i];
        else
            return fail("unsupported argument", a.argv[i]);
    }
    if (extract == list || !gzip || archive == nullptr)
        return fail("usage: tar -tzf FILE | tar -xzf FILE [-C DIR]", "");

    char path[platform::kPathMax];
    if (platform::path_resolve(archive, path, sizeof path) == nullptr)
        return fail("path too long", archive);

    // The whole archive is checked before anything is written.
    if (int st = run_pass(a, path, Pass::Check, "", extract); st != 0)
        return st;
    if (list)
        return run_pass(a, path, Pass::List, "", false);

    char target[platform::kPathMax];
    if (platform::path_resolve(dir, target, sizeof target) == nullptr)
        return fail("path too long", dir);
    char prefix[platform::kPathMax];
    if (!relative_target(target, prefix, sizeof prefix))
        return fail("cannot open directory", dir);
    return run_pass(a, path, Pass::Extract, prefix, true);
}

} // namespace sim

#else // no libarchive in this build (the armhf test tree)

namespace sim {

int shell_tar(const ShellArgs& a) {
    static constexpr char kLine[] = "tar: not emulated in this build\n";
    shell_write(a, kLine, sizeof kLine - 1);
    return shell_status(1);
}

} // namespace sim

#endif
