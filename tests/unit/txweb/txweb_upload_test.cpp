// The chunked upload store: pieces in order make the file, a wrong offset or a
// file over its limit is refused, a failing write leaves no half file, and
// nothing planted under the name in the temp directory is written through.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sandbox.h"
#include "upload.h"

namespace {

using txweb::UploadKind;
using txweb::UploadLimits;
using txweb::UploadResult;
using txweb::UploadStore;

UploadLimits limits(std::uint64_t kernel, std::uint64_t archive, std::uint64_t keep_free = 0) {
    UploadLimits l;
    l.kernel = kernel;
    l.archive = archive;
    l.keep_free = keep_free;
    return l;
}

std::string bytes(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + static_cast<char>(i * 7));
    return s;
}

class TxwebUpload : public ::testing::Test {
protected:
    txtest::TempSandbox box_;
    std::string tmp_ = box_.path("tmp");
    void SetUp() override { ASSERT_EQ(::mkdir(tmp_.c_str(), 0700) == 0 || errno == EEXIST, true); }

    UploadResult put(UploadStore& s, UploadKind k, std::uint64_t off, const std::string& data,
                     std::uint64_t* size = nullptr) {
        return s.append(k, off, data.data(), data.size(), size);
    }
};

TEST_F(TxwebUpload, PiecesInOrderMakeTheFile) {
    UploadStore s(tmp_, limits(1 << 20, 1 << 20));
    const std::string a = bytes(1000, 'a'), b = bytes(70000, 'b'), c = bytes(1, 'c');
    std::uint64_t size = 0;
    EXPECT_EQ(put(s, UploadKind::Kernel, 0, a, &size), UploadResult::Ok);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(put(s, UploadKind::Kernel, 1000, b, &size), UploadResult::Ok);
    EXPECT_EQ(put(s, UploadKind::Kernel, 71000, c, &size), UploadResult::Ok);
    EXPECT_EQ(size, 71001u);
    EXPECT_EQ(s.size(UploadKind::Kernel), 71001u);
    EXPECT_EQ(txtest::read_file(s.host_path(UploadKind::Kernel)), a + b + c);
    struct stat st {};
    ASSERT_EQ(::stat(s.host_path(UploadKind::Kernel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The other kind is a file of its own.
    EXPECT_FALSE(s.present(UploadKind::Archive));
    EXPECT_EQ(put(s, UploadKind::Archive, 0, c), UploadResult::Ok);
    EXPECT_EQ(txtest::read_file(s.host_path(UploadKind::Archive)), c);
    EXPECT_EQ(txtest::read_file(s.host_path(UploadKind::Kernel)), a + b + c);
    EXPECT_STREQ(txweb::upload_unit_path(UploadKind::Kernel), "/tmp/txweb-upload-kernel");
    EXPECT_EQ(s.host_path(UploadKind::Archive), tmp_ + "/txweb-upload-archive");
    // Offset 0 starts anew: nothing of the earlier file is left.
    EXPECT_EQ(put(s, UploadKind::Kernel, 0, c, &size), UploadResult::Ok);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(txtest::read_file(s.host_path(UploadKind::Kernel)), c);
    // An empty first piece makes an empty file.
    EXPECT_EQ(put(s, UploadKind::Kernel, 0, "", &size), UploadResult::Ok);
    EXPECT_TRUE(s.present(UploadKind::Kernel));
    EXPECT_EQ(size, 0u);
    s.discard(UploadKind::Kernel);
    EXPECT_FALSE(txtest::file_exists(s.host_path(UploadKind::Kernel)));
}

// An offset other than the file's size is refused; the file stays as it was and
// the answer says where to go on.
TEST_F(TxwebUpload, WrongOffsetsAreRefused) {
    UploadStore s(tmp_, limits(1 << 20, 1 << 20));
    const std::string a = bytes(500, 'a');
    std::uint64_t size = 0;
    EXPECT_EQ(put(s, UploadKind::Archive, 10, a, &size), UploadResult::BadOffset)
        << "no file started";
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(put(s, UploadKind::Archive, 0, a), UploadResult::Ok);
    for (std::uint64_t off : {std::uint64_t{1}, std::uint64_t{499}, std::uint64_t{501},
                              std::uint64_t{1000}, UINT64_MAX}) {
        EXPECT_EQ(put(s, UploadKind::Archive, off, a, &size), UploadResult::BadOffset) << off;
        EXPECT_EQ(size, 500u) << off;
    }
    EXPECT_EQ(txtest::read_file(s.host_path(UploadKind::Archive)), a);
    EXPECT_EQ(put(s, UploadKind::Archive, 500, a, &size), UploadResult::Ok);
    EXPECT_EQ(size, 1000u);
    // A piece repeated (a sender retrying after a lost answer) is refused too.
    EXPECT_EQ(put(s, UploadKind::Archive, 500, a, &size), UploadResult::BadOffset);
    EXPECT_EQ(size, 1000u);
}

// The file changed under the store (removed or cut by someone else): the next
// piece is refused, and the upload must start again.
TEST_F(TxwebUpload, FileChangedBehindItsBack) {
    UploadStore s(tmp_, limits(1 << 20, 1 << 20));
    const std::string a = bytes(300, 'a');
    std::uint64_t size = 0;
    ASSERT_EQ(put(s, UploadKind::Kernel, 0, a), UploadResult::Ok);
    ASSERT_EQ(::truncate(s.host_path(UploadKind::Kernel).c_str(), 100), 0);
    EXPECT_EQ(put(s, UploadKind::Kernel, 300, a, &size), UploadResult::BadOffset);
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(s.present(UploadKind::Kernel));
    ASSERT_EQ(put(s, UploadKind::Kernel, 0, a), UploadResult::Ok);
    ASSERT_EQ(::unlink(s.host_path(UploadKind::Kernel).c_str()), 0);
    EXPECT_EQ(put(s, UploadKind::Kernel, 300, a, &size), UploadResult::BadOffset);
    EXPECT_EQ(size, 0u);
}

// Each kind has its limit; a piece that would go over it is refused and the
// file removed.
TEST_F(TxwebUpload, LimitsPerKind) {
    struct Case {
        const char* what;
        UploadKind kind;
        std::size_t first, second;
        UploadResult want;
    };
    const Case cases[] = {
        {"kernel up to its limit", UploadKind::Kernel, 3000, 1096, UploadResult::Ok},
        {"kernel one byte over", UploadKind::Kernel, 3000, 1097, UploadResult::TooLarge},
        {"kernel first piece over", UploadKind::Kernel, 4097, 0, UploadResult::TooLarge},
        {"archive takes more", UploadKind::Archive, 3000, 5000, UploadResult::Ok},
        {"archive over", UploadKind::Archive, 8000, 193, UploadResult::TooLarge},
    };
    for (const Case& c : cases) {
        UploadStore s(tmp_, limits(4096, 8192));
        std::uint64_t size = 0;
        UploadResult r = put(s, c.kind, 0, bytes(c.first, 'x'), &size);
        if (r == UploadResult::Ok)
            r = put(s, c.kind, c.first, bytes(c.second, 'y'), &size);
        EXPECT_EQ(r, c.want) << c.what;
        EXPECT_EQ(txtest::file_exists(s.host_path(c.kind)), c.want == UploadResult::Ok) << c.what;
        EXPECT_EQ(size, c.want == UploadResult::Ok ? c.first + c.second : 0u) << c.what;
    }
    EXPECT_STREQ(txweb::upload_result_code(UploadResult::TooLarge), "too_large");
    EXPECT_STREQ(txweb::upload_result_code(UploadResult::BadOffset), "bad_offset");
}

// A write that fails part way (the file size limit stands in for a full disk)
// removes the file: no half image is left for an update to pick up.
TEST_F(TxwebUpload, FailingWritesLeaveNoFile) {
    UploadStore s(tmp_, limits(1 << 20, 1 << 20));
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::uint64_t size = 1;
    const UploadResult first = put(s, UploadKind::Archive, 0, bytes(65536, 'a'), &size);
    const UploadResult second = put(s, UploadKind::Archive, 65536, bytes(65536, 'b'), &size);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(first, UploadResult::Ok);
    EXPECT_EQ(second, UploadResult::NoSpace);
    EXPECT_EQ(size, 0u);
    EXPECT_FALSE(s.present(UploadKind::Archive));
    EXPECT_FALSE(txtest::file_exists(s.host_path(UploadKind::Archive)));
    // Too little room left for the rest of the unit counts as full as well.
    UploadStore tight(tmp_, limits(1 << 20, 1 << 20, UINT64_MAX / 2));
    EXPECT_EQ(put(tight, UploadKind::Kernel, 0, bytes(10, 'k'), &size), UploadResult::NoSpace);
    EXPECT_FALSE(txtest::file_exists(tight.host_path(UploadKind::Kernel)));
}

// A temp directory the store cannot write to: one made read-only (unless this
// user may write anyway, as root in the test's namespace may) and /proc, which
// takes no new file from anyone.
TEST_F(TxwebUpload, ReadOnlyTempDirFails) {
    ASSERT_EQ(::chmod(tmp_.c_str(), 0500), 0);
    const bool writable = ::access(tmp_.c_str(), W_OK) == 0;
    for (const std::string& dir : {tmp_, std::string("/proc")}) {
        if (dir == tmp_ && writable)
            continue;
        UploadStore s(dir, limits(1 << 20, 1 << 20));
        std::uint64_t size = 1;
        EXPECT_EQ(put(s, UploadKind::Kernel, 0, bytes(10, 'k'), &size), UploadResult::Failed)
            << dir;
        EXPECT_EQ(size, 0u);
        EXPECT_FALSE(s.present(UploadKind::Kernel));
        EXPECT_EQ(put(s, UploadKind::Kernel, 10, bytes(10, 'k'), &size), UploadResult::BadOffset);
    }
    ::chmod(tmp_.c_str(), 0700);
}

// Whatever is planted under the name is never written through: a link is
// replaced by a file of our own, a directory makes the upload fail.
TEST_F(TxwebUpload, PlantedNamesAreNotWrittenThrough) {
    const std::string target = box_.path("target");
    txtest::write_file(target, "keep");
    UploadStore s(tmp_, limits(1 << 20, 1 << 20));
    ASSERT_EQ(::symlink(target.c_str(), s.host_path(UploadKind::Kernel).c_str()), 0);
    ASSERT_EQ(put(s, UploadKind::Kernel, 0, "new"), UploadResult::Ok);
    EXPECT_EQ(txtest::read_file(target), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat(s.host_path(UploadKind::Kernel).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(txtest::read_file(s.host_path(UploadKind::Kernel)), "new");

    ASSERT_EQ(::mkdir(s.host_path(UploadKind::Archive).c_str(), 0700), 0);
    EXPECT_EQ(put(s, UploadKind::Archive, 0, "x"), UploadResult::Failed);
    EXPECT_FALSE(s.present(UploadKind::Archive));
    ::rmdir(s.host_path(UploadKind::Archive).c_str());
}

// A new store removes what an earlier run left; a store that ends removes its
// files.
TEST_F(TxwebUpload, LeftoversGo) {
    const std::string kernel = tmp_ + "/txweb-upload-kernel";
    txtest::write_file(kernel, "old run");
    {
        UploadStore s(tmp_, limits(1 << 20, 1 << 20));
        EXPECT_FALSE(txtest::file_exists(kernel));
        ASSERT_EQ(put(s, UploadKind::Archive, 0, "a"), UploadResult::Ok);
    }
    EXPECT_FALSE(txtest::file_exists(tmp_ + "/txweb-upload-archive"));
}

TEST(TxwebUploadLimit, KernelPartitionSize) {
    const std::string proc = "dev:    size   erasesize  name\n"
                             "mtd0: 00020000 00020000 \"U-Boot-min\"\n"
                             "mtd4: 00440000 00020000 \"Kernel\"\n"
                             "mtd40: 00100000 00020000 \"other\"\n";
    struct Case {
        std::string text, dev;
        std::uint64_t want;
    };
    const Case cases[] = {
        {proc, "mtd4", 0x440000},
        {proc, "mtd0", 0x20000},
        {proc, "mtd40", 0x100000},
        {proc, "mtd1", 0},
        {"mtd4: zz 0 \"x\"\n", "mtd4", 0},
        {"mtd4:\n", "mtd4", 0},
        {"mtd4: 123456789abcdef01 0\n", "mtd4", 0}, // over 64 bits
        {"mtd4: 1000", "mtd4", 0x1000},             // cut short
        {"mtd4: 10g0 0\n", "mtd4", 0},
        {"xmtd4: 1000 0\n", "mtd4", 0},
        {std::string("mtd4: 1000\0 0\n", 13), "mtd4", 0},
        {"", "mtd4", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(txweb::upload_mtd_size(c.text, c.dev), c.want) << c.text;

    txtest::TempSandbox box;
    txtest::write_file(box.path("mtd"), proc);
    txtest::write_file(box.path("part"), std::string(5000, '\xff'));
    const std::string mtd = box.path("mtd"), part = box.path("part"), none = box.path("none");
    EXPECT_EQ(txweb::upload_kernel_limit(mtd.c_str(), part.c_str()), 0x440000u);
    EXPECT_EQ(txweb::upload_kernel_limit(none.c_str(), part.c_str()), 5000u);
    EXPECT_EQ(txweb::upload_kernel_limit(nullptr, part.c_str()), 5000u);
    EXPECT_EQ(txweb::upload_kernel_limit(none.c_str(), none.c_str()), txweb::kUploadKernelFallback);
    EXPECT_EQ(txweb::upload_kernel_limit(nullptr, box.dir().c_str()), txweb::kUploadKernelFallback);
}

} // namespace
