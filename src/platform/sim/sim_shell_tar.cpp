// Emulated `tar` for gzip-compressed ustar archives, inside the sandbox: the
// whole archive is checked first, so a bad one extracts nothing. A listing
// shows the names as stored, as the board's tar does; only extraction refuses
// names that leave the target directory.
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/sim/sim_shell.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "platform/fd.h"

namespace sim {
namespace {

constexpr std::size_t kBlock = 512;

// One 512-byte ustar header block, copied straight from the stream. The static_asserts pin the
// field offsets that the parser relies on.
struct TarHeader {
    char name[100];
    char mode[8];
    char uid[8];
    char gid[8];
    char size[12];
    char mtime[12];
    char chksum[8];
    char typeflag;
    char linkname[100];
    char magic[6];
    char version[2];
    char uname[32];
    char gname[32];
    char devmajor[8];
    char devminor[8];
    char prefix[155];
    char pad[12];
};
static_assert(sizeof(TarHeader) == kBlock, "tar header block");
static_assert(offsetof(TarHeader, mode) == 100 && offsetof(TarHeader, size) == 124 &&
                  offsetof(TarHeader, chksum) == 148 && offsetof(TarHeader, typeflag) == 156 &&
                  offsetof(TarHeader, magic) == 257 && offsetof(TarHeader, prefix) == 345,
              "ustar header layout");

// The exit code of every failure, which fail() wraps as a system()-style status.
constexpr int kTarFailure = 2;
// Leaves room for the longest joined name, a 155-byte prefix, '/', a 100-byte name and the NUL.
constexpr std::size_t kNameMax = 256 + 1 + 100;
constexpr int kMaxDepth = 32;

enum class Pass { Check, List, Extract };

// Prints to the error console and returns the failure status. An empty detail drops the ": "
// separator.
int fail(const char* what, const char* detail) {
    platform::console_eprintf("tar: %s%s%s\n", what, detail[0] != '\0' ? ": " : "", detail);
    return shell_status(kTarFailure);
}

// Octal field, NUL/blank terminated. false when malformed (or base-256).
bool parse_octal(const char* field, std::size_t len, unsigned long long* out) {
    // Leading blanks are skipped, octal digits accumulate, and everything after them must be blank
    // or NUL. For example "0000644\0" gives 420. A base-256 field (high bit set) or an all-blank
    // field returns false.
    std::size_t i = 0;
    while (i < len && field[i] == ' ')
        ++i;
    unsigned long long v = 0;
    bool digits = false;
    for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) {
        v = v * 8 + static_cast<unsigned>(field[i] - '0');
        digits = true;
    }
    for (; i < len; ++i) {
        if (field[i] != ' ' && field[i] != '\0')
            return false;
    }
    *out = v;
    return digits;
}

bool checksum_ok(const TarHeader& h) {
    unsigned long long stored = 0;
    if (!parse_octal(h.chksum, sizeof h.chksum, &stored))
        return false;
    // By the ustar rule the checksum field itself is summed as eight spaces (8*32 = 256) and every
    // other byte unsigned.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&h);
    unsigned long sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) {
        const bool in_field =
            i >= offsetof(TarHeader, chksum) && i < offsetof(TarHeader, chksum) + sizeof h.chksum;
        sum += in_field ? ' ' : bytes[i];
    }
    return sum == stored;
}

// One zero block ends the archive. The second zero block of a standard trailer is never read.
bool all_zero(const std::uint8_t* block) {
    for (std::size_t i = 0; i < kBlock; ++i) {
        if (block[i] != 0)
            return false;
    }
    return true;
}

// Splits a member name into its components, dropping "." and empty ones.
// Refuses absolute names and "..". Returns the count, or -1.
int split_name(char* name, char* (&parts)[kMaxDepth]) {
    // An empty name also counts as refused, and so does a name that reduces to nothing (e.g.
    // "./.") or goes deeper than kMaxDepth.
    if (name[0] == '/' || name[0] == '\0')
        return -1;
    int n = 0;
    char* save = nullptr;
    for (char* c = ::strtok_r(name, "/", &save); c != nullptr;
         c = ::strtok_r(nullptr, "/", &save)) {
        if (std::strcmp(c, ".") == 0)
            continue;
        if (std::strcmp(c, "..") == 0 || n == kMaxDepth)
            return -1;
        parts[n++] = c;
    }
    return n == 0 ? -1 : n;
}

// Opens (creating as needed) the directory that holds the last component.
platform::Fd open_parent(int root, char* const* parts, int count) {
    // The root descriptor is duplicated so that reassigning cur never closes the caller's root.
    // When count is 1 the duplicate of root itself is returned.
    platform::Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (int i = 0; i < count - 1 && cur.valid(); ++i) {
        // An existing directory (EEXIST) is accepted. O_NOFOLLOW on the next openat makes a
        // symlinked component fail instead of being followed.
        if (::mkdirat(cur.get(), parts[i], 0755) != 0 && errno != EEXIST)
            return platform::Fd();
        cur = platform::Fd(
            ::openat(cur.get(), parts[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return cur;
}

class Archive {
public:
    explicit Archive(const char* path) {
        platform::Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
        if (!fd.valid())
            return;
        // The descriptor is released only when gzdopen took it, so gzclose owns it. Otherwise Fd
        // closes it.
        gz_ = ::gzdopen(fd.get(), "rb");
        if (gz_ != nullptr)
            fd.release();
    }
    ~Archive() {
        if (gz_ != nullptr)
            ::gzclose(gz_);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    bool opened() const { return gz_ != nullptr; }
    // Not gzip at all: zlib would pass the bytes through unchanged.
    bool plain() { return ::gzdirect(gz_) != 0; }

    // 1 for a whole block, 0 at a clean end of stream, -1 on a corrupt or
    // truncated stream.
    int block(std::uint8_t* out) {
        // gzread returns -1 on error, 0 at end, or the count read. A short read after real data,
        // such as 300 bytes, is reported as truncation.
        int n = ::gzread(gz_, out, kBlock);
        int err = Z_OK;
        ::gzerror(gz_, &err);
        if (err != Z_OK && err != Z_STREAM_END)
            return -1;
        if (n == static_cast<int>(kBlock))
            return 1;
        return n == 0 ? 0 : -1;
    }

private:
    gzFile gz_ = nullptr;
};

// extracting: the command extracts (its check pass refuses names outside the
// target); a listing shows every name.
int run_pass(const ShellArgs& a, const char* archive, Pass pass, int root, bool extracting) {
    // Each pass reopens the archive and reads it from the start, so a pass never depends on where
    // the previous one stopped.
    Archive in(archive);
    if (!in.opened())
        return fail("cannot open archive", std::strerror(errno));
    if (in.plain())
        return fail("archive is not gzip-compressed", "");

    std::uint8_t block[kBlock];
    for (;;) {
        int got = in.block(block);
        if (got == 0)
            return 0; // end of stream on a block boundary
        if (got < 0)
            return fail("corrupt or truncated archive", "");
        if (all_zero(block))
            return 0; // end-of-archive marker

        TarHeader h;
        std::memcpy(&h, block, sizeof h);
        if (!checksum_ok(h))
            return fail("bad header checksum", "");
        unsigned long long size = 0, mode = 0;
        if (!parse_octal(h.size, sizeof h.size, &size) ||
            !parse_octal(h.mode, sizeof h.mode, &mode))
            return fail("bad header field", "");

        char name[kNameMax] = {};
        // Only ustar headers carry a prefix. Joined, "usr/share" and "a.txt" become
        // "usr/share/a.txt".
        const bool ustar = std::strncmp(h.magic, "ustar", 5) == 0;
        if (ustar && h.prefix[0] != '\0')
            std::snprintf(name, sizeof name, "%.155s/%.100s", h.prefix, h.name);
        else
            std::snprintf(name, sizeof name, "%.100s", h.name);

        const bool is_file = h.typeflag == '0' || h.typeflag == '\0';
        const bool is_dir = h.typeflag == '5';
        if (!is_file && !is_dir)
            return fail("unsupported member type", name);
        // A directory consumes no data blocks, whatever its size field says.
        if (is_dir)
            size = 0;

        // split_name cuts its input with strtok_r, so it works on a copy and keeps name intact for
        // listing and messages.
        char parts_text[kNameMax];
        std::memcpy(parts_text, name, sizeof name);
        char* parts[kMaxDepth] = {};
        const int depth = split_name(parts_text, parts);
        // A listing and a listing's check pass let such names through. They are only printed,
        // never used as paths.
        if (depth < 0 && extracting)
            return fail("refusing member outside the target directory", name);

        if (pass == Pass::List) {
            shell_write(a, name, std::strlen(name));
            shell_write(a, "\n", 1);
        }

        platform::Fd out;
        if (pass == Pass::Extract) {
            platform::Fd parent = open_parent(root, parts, depth);
            if (!parent.valid())
                return fail("cannot create directory for", name);
            // Extraction passes only after the check pass accepted every name, so depth is at
            // least 1 here.
            const char* last = parts[depth - 1];
            if (is_dir) {
                // 0700 is added so the owner can always enter the directory to create later
                // members.
                if (::mkdirat(parent.get(), last, static_cast<mode_t>(mode & 0777) | 0700) != 0 &&
                    errno != EEXIST)
                    return fail("cannot create", name);
            } else {
                // The file is created 0600 and given the archive's permission bits only after it
                // is open.
                out = platform::Fd(::openat(parent.get(), last,
                                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                            0600));
                if (!out.valid() || ::fchmod(out.get(), static_cast<mode_t>(mode & 0777)) != 0)
                    return fail("cannot create", name);
            }
        }

        // Data fills whole blocks. With size 1000, two blocks are read, 512 and then 488 bytes are
        // written, and the last block's padding is dropped. Check and List passes only read past
        // the data.
        for (unsigned long long left = size; left > 0;) {
            if (in.block(block) != 1)
                return fail("corrupt or truncated archive", name);
            const std::size_t use = left < kBlock ? static_cast<std::size_t>(left) : kBlock;
            if (out.valid() && ::write(out.get(), block, use) != static_cast<ssize_t>(use))
                return fail("write error", name);
            left -= use;
        }
    }
}

} // namespace

int shell_tar(const ShellArgs& a) {
    // Options come bundled in the first argument with the dash optional, and 'f' takes the next
    // word. In "tar -xzf a.tgz -C /opt", "xzf" consumes a.tgz and then -C names the target.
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
    // Exactly one of x and t is required, together with z and an archive.
    if (extract == list || !gzip || archive == nullptr)
        return fail("usage: tar -tzf FILE | tar -xzf FILE [-C DIR]", "");

    char path[platform::kPathMax];
    if (platform::path_resolve(archive, path, sizeof path) == nullptr)
        return fail("path too long", archive);

    // The whole archive is checked before anything is written.
    if (int st = run_pass(a, path, Pass::Check, -1, extract); st != 0)
        return st;
    // The listing runs only after the check pass succeeded, so a bad archive prints no names.
    if (list)
        return run_pass(a, path, Pass::List, -1, false);

    char target[platform::kPathMax];
    if (platform::path_resolve(dir, target, sizeof target) == nullptr)
        return fail("path too long", dir);
    // The target directory must already exist; it is never created here.
    platform::Fd root(::open(target, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid())
        return fail("cannot open directory", dir);
    return run_pass(a, path, Pass::Extract, root.get(), true);
}

} // namespace sim
