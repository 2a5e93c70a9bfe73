/*
 * Stores firmware uploads, one file per kind in temp_dir, growing each file by positioned writes
 * as pieces arrive. UploadStore keeps an open descriptor and byte count per kind. append creates
 * the file at offset 0; for later pieces it checks through fstat that the file is still as it left
 * it, then enforces the kind's limit and the keep_free margin. Any refusal except a plain offset
 * mismatch discards the file, so size and present then report nothing. The free functions map
 * names and results to strings and work out the kernel limit from /proc/mtd or a regular file's
 * size.
 */
#include "upload.h"

#include "hex.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace txweb {

namespace {

// Indexed by UploadKind's value: kFileNames sit under the store's temp_dir, kUnitPaths are where
// the daemon is told to look.
constexpr const char* kFileNames[kUploadKinds] = {"txweb-upload-kernel", "txweb-upload-archive"};
constexpr const char* kUnitPaths[kUploadKinds] = {"/tmp/txweb-upload-kernel",
                                                  "/tmp/txweb-upload-archive"};

std::size_t index_of(UploadKind kind) {
    return static_cast<std::size_t>(kind);
}

// Guards every array access against a kind value cast from outside the enum's two members.
bool valid(UploadKind kind) {
    return index_of(kind) < kUploadKinds;
}

} // namespace

const char* upload_result_code(UploadResult result) {
    switch (result) {
    case UploadResult::Ok:
        return "ok";
    case UploadResult::BadOffset:
        return "bad_offset";
    case UploadResult::TooLarge:
        return "too_large";
    case UploadResult::NoSpace:
        return "no_space";
    case UploadResult::Failed:
        break;
    }
    // Failed and any value outside the enum both give "write_failed".
    return "write_failed";
}

bool upload_kind_from_name(std::string_view name, UploadKind* kind) {
    if (name == "kernel")
        *kind = UploadKind::Kernel;
    else if (name == "archive")
        *kind = UploadKind::Archive;
    else
        return false;
    return true;
}

std::uint64_t upload_mtd_size(std::string_view text, std::string_view dev) {
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        // The name must be followed directly by a colon, so looking for "mtd4" skips "mtd40: ..."
        // and a line that is just "mtd4".
        if (line.size() <= dev.size() || line.substr(0, dev.size()) != dev ||
            line[dev.size()] != ':')
            continue;
        line.remove_prefix(dev.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        std::uint64_t size = 0;
        std::size_t digits = 0;
        // Reads hex digits until the first other character; a 17th digit cannot fit 64 bits and
        // gives 0. Example: "00400000 00020000" stops at the space with 0x400000, 4194304 bytes.
        for (; digits < line.size() && hex_digit(line[digits]) >= 0; ++digits) {
            if (digits >= 16)
                return 0;
            size = size << 4 | static_cast<std::uint64_t>(hex_digit(line[digits]));
        }
        // No digits, or digits running into another character such as "0040g", give 0 rather than
        // a partial number.
        if (digits == 0 || (digits < line.size() && line[digits] != ' ' && line[digits] != '\t'))
            return 0;
        // Only the first line naming dev is used, even when it yields 0.
        return size;
    }
    return 0;
}

std::uint64_t upload_kernel_limit(const char* proc_mtd_path, const char* partition_file) {
    if (proc_mtd_path != nullptr) {
        platform::Fd fd(::open(proc_mtd_path, O_RDONLY | O_CLOEXEC));
        char buf[4096];
        std::size_t len = 0;
        // Reads at most 4096 bytes, retrying on EINTR; a failed open leaves len 0, which yields
        // size 0 and falls through to the file check.
        while (fd.valid() && len < sizeof buf) {
            const ssize_t n = ::read(fd.get(), buf + len, sizeof buf - len);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            len += static_cast<std::size_t>(n);
        }
        const std::uint64_t size = upload_mtd_size(std::string_view(buf, len), "mtd4");
        if (size > 0)
            return size;
    }
    struct stat st {};
    if (partition_file != nullptr && ::stat(partition_file, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > 0)
        return static_cast<std::uint64_t>(st.st_size);
    return kUploadKernelFallback;
}

const char* upload_unit_path(UploadKind kind) {
    return valid(kind) ? kUnitPaths[index_of(kind)] : "";
}

UploadStore::UploadStore(std::string temp_dir, const UploadLimits& limits)
    : dir_(std::move(temp_dir)), limits_(limits) {
    // Removes files left under the kinds' names by an earlier run before any upload starts.
    for (std::size_t k = 0; k < kUploadKinds; ++k)
        ::unlink(host_path(static_cast<UploadKind>(k)).c_str());
}

UploadStore::~UploadStore() {
    for (std::size_t k = 0; k < kUploadKinds; ++k)
        discard(static_cast<UploadKind>(k));
}

std::string UploadStore::host_path(UploadKind kind) const {
    return valid(kind) ? dir_ + "/" + kFileNames[index_of(kind)] : std::string();
}

std::uint64_t UploadStore::limit(UploadKind kind) const {
    return kind == UploadKind::Kernel ? limits_.kernel : limits_.archive;
}

std::uint64_t UploadStore::size(UploadKind kind) const {
    return valid(kind) ? files_[index_of(kind)].size : 0;
}

bool UploadStore::present(UploadKind kind) const {
    return valid(kind) && files_[index_of(kind)].fd.valid();
}

// Unlinks only when a file is open, so an absent upload never removes someone else's file at that
// name.
void UploadStore::discard(UploadKind kind) {
    if (!valid(kind))
        return;
    File& f = files_[index_of(kind)];
    if (f.fd.valid())
        ::unlink(host_path(kind).c_str());
    f.fd.reset();
    f.size = 0;
}

UploadResult UploadStore::append(UploadKind kind, std::uint64_t offset, const void* data,
                                 std::size_t len, std::uint64_t* size) {
    std::uint64_t ignored = 0;
    // Lets callers pass null while the body always writes through out. It starts at 0, so every
    // failure except a resumable bad offset reports 0.
    std::uint64_t& out = size != nullptr ? *size : ignored;
    out = 0;
    if (!valid(kind) || (data == nullptr && len > 0))
        return UploadResult::Failed;
    File& f = files_[index_of(kind)];
    const std::string path = host_path(kind);

    if (offset == 0) {
        discard(kind);
        // Whatever is under the name now (an earlier run's file, a planted
        // link) goes; what cannot be removed is never written through.
        ::unlink(path.c_str());
        // O_EXCL with O_NOFOLLOW fails rather than reuse anything that reappeared under the name
        // after the unlink.
        f.fd.reset(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!f.fd.valid())
            return errno == ENOSPC || errno == EDQUOT ? UploadResult::NoSpace
                                                      : UploadResult::Failed;
        f.size = 0;
    } else {
        if (!f.fd.valid())
            return UploadResult::BadOffset;
        // The file must still be ours as we left it (not removed or cut by
        // someone else meanwhile).
        struct stat st {};
        if (::fstat(f.fd.get(), &st) != 0 || st.st_nlink == 0 ||
            static_cast<std::uint64_t>(st.st_size) != f.size) {
            discard(kind);
            return UploadResult::BadOffset;
        }
        // The file is intact but the piece is misplaced: it is kept, and out carries the size to
        // resume from, e.g. 65536 when a piece at 131072 arrives.
        if (offset != f.size) {
            out = f.size;
            return UploadResult::BadOffset;
        }
    }

    // Written as a subtraction so offset + len cannot overflow. With a 4194304-byte limit, offset
    // 4194000 and len 400 leave 4193904, less than the offset, so the piece is too large. A file
    // created just above is removed as well.
    if (len > limit(kind) || offset > limit(kind) - len) {
        discard(kind);
        return UploadResult::TooLarge;
    }
    // Zero-length pieces and a zero keep_free skip the check; when fstatvfs fails, the write goes
    // ahead unchecked.
    if (len > 0 && limits_.keep_free > 0) {
        struct statvfs vfs {};
        if (::fstatvfs(f.fd.get(), &vfs) == 0) {
            const std::uint64_t avail =
                static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
            // Example: 5000000 bytes free, keep_free 4194304 and len 900000 leave 805696, less
            // than the piece, so no_space.
            if (avail < limits_.keep_free || avail - limits_.keep_free < len) {
                discard(kind);
                return UploadResult::NoSpace;
            }
        }
    }

    const auto* p = static_cast<const unsigned char*>(data);
    // pwrite at f.size + done needs no file offset. A short write loops for the rest, and EINTR
    // retries.
    for (std::size_t done = 0; done < len;) {
        const ssize_t n =
            ::pwrite(f.fd.get(), p + done, len - done, static_cast<off_t>(f.size + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes counts as a full disk; EFBIG is what a file size limit gives
            // when SIGXFSZ is ignored.
            const int err = n < 0 ? errno : ENOSPC;
            discard(kind);
            return err == ENOSPC || err == EFBIG || err == EDQUOT ? UploadResult::NoSpace
                                                                  : UploadResult::Failed;
        }
        done += static_cast<std::size_t>(n);
    }
    // The count grows only after the whole piece is written, so it always equals the bytes the
    // file holds.
    f.size += len;
    out = f.size;
    return UploadResult::Ok;
}

} // namespace txweb
