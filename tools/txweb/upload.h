#pragma once
// The firmware files a browser uploads, in pieces, to the unit's temporary
// space: per kind (kernel image, application archive) one file in the temp
// directory, written piece by piece as they come, never held whole in memory.
//
// A piece at offset 0 starts the file anew; a piece at any other offset must
// continue it exactly where it ends (else bad_offset, the file kept, so the
// sender can go on from its size). A file that would grow over its kind's limit
// is refused (too_large) and removed; so is one whose write fails or that would
// leave the temp file system with less than keep_free bytes (no_space).
//
// Files are made new (O_EXCL after removing the old one, O_NOFOLLOW, mode 0600):
// a file or link planted under the name in a shared /tmp is never written
// through. Not thread-safe (one owner, txweb's event loop). The process should
// ignore SIGXFSZ, so that a file size limit fails the write instead.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace txweb {

enum class UploadKind { Kernel = 0, Archive = 1 };
inline constexpr std::size_t kUploadKinds = 2;

enum class UploadResult { Ok, BadOffset, TooLarge, NoSpace, Failed };

// "ok", "bad_offset", "too_large", "no_space", "write_failed".
const char* upload_result_code(UploadResult result);

// "kernel" and "archive"; false for any other name.
bool upload_kind_from_name(std::string_view name, UploadKind* kind);

// The kernel image is written raw into the kernel partition, so it can never
// be larger than that partition (the daemon checks the exact room, less bad
// blocks, before it erases anything). When the partition's size cannot be
// learnt: 4 MiB, the virtual unit's partition before its first erase.
inline constexpr std::uint64_t kUploadKernelFallback = 4u << 20;
// The application archive is unpacked over the application directory; what
// bounds it is the temporary space that holds it (RAM on the board) beside the
// kernel image, not a partition. The directory (codec program, its
// coprocessor firmware, the control programs and web assets) is a few tens of
// MiB unpacked; 64 MiB compressed leaves it room to grow and still fits the
// board's /tmp next to a kernel image.
inline constexpr std::uint64_t kUploadArchiveMax = 64u << 20;
// Free space left to the rest of the unit in the temp file system.
inline constexpr std::uint64_t kUploadKeepFree = 4u << 20;

struct UploadLimits {
    std::uint64_t kernel = kUploadKernelFallback;
    std::uint64_t archive = kUploadArchiveMax;
    std::uint64_t keep_free = kUploadKeepFree;
};

// The size of MTD partition dev ("mtd4") in the text of /proc/mtd
// ("mtd4: 00400000 00020000 \"kernel\""), or 0 when not there.
std::uint64_t upload_mtd_size(std::string_view proc_mtd, std::string_view dev);

// The kernel's limit: the size /proc/mtd gives (proc_mtd_path, may be null)
// for mtd4, else the size of partition_file when it is a regular file (the
// virtual unit's stand-in for the partition, may be null), else
// kUploadKernelFallback.
std::uint64_t upload_kernel_limit(const char* proc_mtd_path, const char* partition_file);

// The path the daemon's `update` request is given for a kind's file (the
// unit's /tmp, where temp_dir of the store is on the unit).
const char* upload_unit_path(UploadKind kind);

class UploadStore {
public:
    // temp_dir: the unit's /tmp as this process sees it. Files of an earlier
    // run under the kinds' names are removed.
    UploadStore(std::string temp_dir, const UploadLimits& limits);
    // Removes the files: an upload not used by now is of no use later.
    ~UploadStore();
    UploadStore(const UploadStore&) = delete;
    UploadStore& operator=(const UploadStore&) = delete;

    // Appends len bytes at offset to kind's file. *size (may be null) is the
    // file's size afterwards: on bad_offset the size to continue from, 0 after
    // any other failure (the file is gone).
    UploadResult append(UploadKind kind, std::uint64_t offset, const void* data, std::size_t len,
                        std::uint64_t* size);

    // Bytes of kind's file so far; 0 when there is none.
    std::uint64_t size(UploadKind kind) const;
    // Whether kind's file exists (an upload started, with any size).
    bool present(UploadKind kind) const;
    std::uint64_t limit(UploadKind kind) const;
    // Where the file is as this process sees it.
    std::string host_path(UploadKind kind) const;
    // Closes and removes kind's file (after an update, or to start over).
    void discard(UploadKind kind);

private:
    struct File {
        platform::Fd fd;
        std::uint64_t size = 0;
    };
    std::string dir_;
    UploadLimits limits_;
    File files_[kUploadKinds];
};

} // namespace txweb
