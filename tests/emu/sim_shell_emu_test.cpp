// The virtual unit's emulations of the mixer, flash and tar commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim_shell.h"
#include "support/sandbox.h"
#include "support/update_files.h"

using txtest::ConsoleCapture;
using txtest::file_exists;
using txtest::read_file;
using txtest::TarEntry;
using txtest::write_file;

namespace {

int exit_code(int status) {
    // A process killed by a signal maps to -1, which no shell exit code can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SimEmulation : public ::testing::Test {
protected:
    // The shell's exit code for a line, with the tools' error output kept quiet.
    int run(const std::string& line) {
        ConsoleCapture quiet;
        return exit_code(platform::shell_run(line.c_str()));
    }
    // Shell paths are resolved under the sandbox's root, so /dev/mtd4 in a command line is this
    // file.
    std::string mtd() const { return read_file(box_.path("root/dev/mtd4")); }
    // TarEntry fields are name, data, type flag ('0' file, '5' directory), mode and ustar prefix.
    void archive_for_capture() {
        write_file(box_.path("root/tmp/a.tar.gz"),
                   txtest::gzip(txtest::tar_image({{"a", "1", '0', 0644, ""},
                                                   {"b/", "", '5', 0755, ""},
                                                   {"b/c", "2", '0', 0644, ""}})));
    }
    txtest::TempSandbox box_;
};

// ---- amixer-volume ------------------------------------------------------------------

TEST_F(SimEmulation, MixerRecordsEachControlsLevels) {
    EXPECT_EQ(run("amixer-volume name='PCM Playback Volume' 90%,90%&"), 0);
    EXPECT_EQ(read_file(box_.path("mixer.json")), "{\"PCM Playback Volume\":[90,90]}\n");
    EXPECT_EQ(run("amixer-volume name='PGA Capture Volume' 60%,55%"), 0);
    // A single percentage sets both channels, and the capture control keeps its unequal pair.
    EXPECT_EQ(run("amixer-volume name='PCM Playback Volume' 0%"), 0); // one value, both sides
    EXPECT_EQ(read_file(box_.path("mixer.json")),
              "{\"PCM Playback Volume\":[0,0],\"PGA Capture Volume\":[60,55]}\n");
}

TEST_F(SimEmulation, MixerRefusesUnknownControlsAndBadLevels) {
    const char* bad[] = {
        "amixer-volume name='PCM Volume' 90%,90%",
        "amixer-volume name='PCM Playback Volume'",
        "amixer-volume name='PCM Playback Volume' 101%",
        "amixer-volume name='PCM Playback Volume' 90",
        "amixer-volume name='PCM Playback Volume' 90%,",
        "amixer-volume name='PCM Playback Volume' -1%",
        "amixer-volume name=PCM Playback Volume 90%,90%",
        "amixer-volume set 'PCM' 90%",
        "amixer-volume name='PCM Playback Volume' 9%,9%x",
    };
    // Each line is refused with exit code 1: an unknown control, no level, over 100%, a missing %,
    // an empty second value, a negative value, unquoted names, a set form and trailing text.
    for (const char* line : bad)
        EXPECT_EQ(run(line), 1) << line;
    // In the background the shell reports success whatever the command did.
    EXPECT_EQ(run("amixer-volume name='PCM Volume' 90%,90%&"), 0);
    EXPECT_FALSE(file_exists(box_.path("mixer.json")));
}

// ---- flash_eraseall / nandwrite --------------------------------------------------------

TEST_F(SimEmulation, EraseMakesTheWholePartitionBlank) {
    // Erasing creates the partition when absent, as kMtdSize bytes of 0xff.
    ASSERT_EQ(run("flash_eraseall /dev/mtd4"), 0);
    EXPECT_EQ(mtd(), std::string(sim::kMtdSize, '\xff'));
    // An existing, written partition is erased back, at its fixed size.
    write_file(box_.path("root/dev/mtd4"), std::string(100, 'k'));
    ASSERT_EQ(run("flash_eraseall /dev/mtd4"), 0);
    EXPECT_EQ(mtd(), std::string(sim::kMtdSize, '\xff'));

    // Refused: no device, a device that is not mtd, and an mtd path that is a directory.
    EXPECT_NE(run("flash_eraseall"), 0);
    EXPECT_NE(run("flash_eraseall /dev/sda"), 0);
    ASSERT_EQ(::mkdir(box_.path("root/dev/mtd5").c_str(), 0755), 0);
    EXPECT_NE(run("flash_eraseall /dev/mtd5"), 0);
}

TEST_F(SimEmulation, NandwritePadsTheLastPageWithBlankBytes) {
    struct Case {
        std::size_t size;
        std::size_t written; // padded to whole pages
    };
    // Each size is paired with its length rounded up to whole pages. For example, 3000 bytes take
    // two 2048-byte pages, so 4096 bytes are written.
    for (Case c : {Case{1, 2048}, Case{2047, 2048}, Case{2048, 2048}, Case{3000, 4096},
                   Case{sim::kMtdSize, sim::kMtdSize}}) {
        SCOPED_TRACE(c.size);
        std::string image(c.size, '\0');
        // A varied byte pattern makes a shifted or dropped byte show in the comparison.
        for (std::size_t i = 0; i < c.size; ++i)
            image[i] = static_cast<char>(i * 7 + 1);
        write_file(box_.path("root/tmp/img"), image);
        // Erasing before each case is needed because writing over written pages fails, as the next
        // test shows.
        ASSERT_EQ(run("flash_eraseall /dev/mtd4"), 0);
        ASSERT_EQ(run("nandwrite /dev/mtd4 -p /tmp/img"), 0);
        const std::string flash = mtd();
        ASSERT_EQ(flash.size(), sim::kMtdSize);
        EXPECT_EQ(flash.substr(0, c.size), image);
        // Everything after the image must read as erased, padding included.
        EXPECT_EQ(flash.substr(c.size), std::string(sim::kMtdSize - c.size, '\xff'));
        // Only the table's page alignment is checked here; the padding itself is indistinguishable
        // from erased bytes.
        EXPECT_EQ(c.written % sim::kNandPageSize, 0u);
    }
}

TEST_F(SimEmulation, NandwriteFailsWithoutChangingTheFlash) {
    const std::string blank(sim::kMtdSize, '\xff');
    // No partition yet.
    write_file(box_.path("root/tmp/img"), "kernel");
    EXPECT_NE(run("nandwrite /dev/mtd4 -p /tmp/img"), 0);
    // A failed write must not create the partition.
    EXPECT_FALSE(file_exists(box_.path("root/dev/mtd4")));

    ASSERT_EQ(run("flash_eraseall /dev/mtd4"), 0);
    struct Case {
        const char* why;
        std::string image;
        const char* line;
    };
    const Case cases[] = {
        {"one byte too big", std::string(sim::kMtdSize + 1, 'a'),
         "nandwrite /dev/mtd4 -p /tmp/img"},
        {"not page-aligned without -p", std::string(3000, 'a'), "nandwrite /dev/mtd4 /tmp/img"},
        {"missing image", "", "nandwrite /dev/mtd4 -p /tmp/none"},
        {"unknown option", "abc", "nandwrite -q /dev/mtd4 /tmp/img"},
        {"no device", "abc", "nandwrite -p /tmp/img"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        write_file(box_.path("root/tmp/img"), c.image);
        EXPECT_NE(run(c.line), 0);
        // Every refused write leaves the blank partition untouched.
        EXPECT_TRUE(mtd() == blank);
    }
    // Whole pages need no -p.
    write_file(box_.path("root/tmp/img"), std::string(4096, 'p'));
    // 4096 bytes are whole pages, so no -p is needed, while the 3000-byte case above fails without
    // -p.
    EXPECT_EQ(run("nandwrite /dev/mtd4 /tmp/img"), 0);
    // Written pages are not erased: a second write without an erase fails.
    const std::string once = mtd();
    write_file(box_.path("root/tmp/img"), std::string(10, 'q'));
    // Writing 10 bytes over already written pages is refused, and the flash keeps the first image.
    EXPECT_NE(run("nandwrite /dev/mtd4 -p /tmp/img"), 0);
    EXPECT_TRUE(mtd() == once);
}

// ---- tar ----------------------------------------------------------------------------------

class SimTar : public SimEmulation {
protected:
    void archive(const std::vector<TarEntry>& entries) {
        write_file(box_.path("root/tmp/a.tar.gz"), txtest::gzip(txtest::tar_image(entries)));
    }
    std::string app(const std::string& rel) const { return box_.path("root/opt/dvr_rdk/" + rel); }
};

TEST_F(SimTar, ListsAndExtractsFilesAndDirectoriesUnderTheSandbox) {
    archive({
        {"bin/", "", '5', 0755, ""},
        {"bin/dvr_rdk_demo_mcfw_api.out", "#!/bin/sh\n", '0', 0755, ""},
        {"./firmware/m3.xem3", std::string(1500, 'x'), '0', 0644, ""},
        {"deep/a/b/c.txt", "c", '0', 0600, ""}, // parents made as needed
        {"name.txt", "prefixed", '0', 0644, "long/prefix"},
        {"empty", "", '0', 0644, ""},
    });
    std::string listing;
    {
        ConsoleCapture cap;
        ASSERT_EQ(exit_code(platform::shell_run("tar -tzf /tmp/a.tar.gz")), 0);
        listing = cap.take();
    }
    // The listing shows names as stored: the leading ./ kept, and the prefix joined to the name
    // with a slash.
    EXPECT_EQ(listing, "bin/\nbin/dvr_rdk_demo_mcfw_api.out\n./firmware/m3.xem3\ndeep/a/b/c.txt\n"
                       "long/prefix/name.txt\nempty\n");
    EXPECT_FALSE(file_exists(app("bin"))); // listing writes nothing

    ASSERT_EQ(run("tar -xzf /tmp/a.tar.gz -C /opt/dvr_rdk/"), 0);
    EXPECT_EQ(read_file(app("bin/dvr_rdk_demo_mcfw_api.out")), "#!/bin/sh\n");
    // On extraction the leading ./ is dropped, so the file lands at firmware/m3.xem3.
    EXPECT_EQ(read_file(app("firmware/m3.xem3")), std::string(1500, 'x'));
    EXPECT_EQ(read_file(app("deep/a/b/c.txt")), "c");
    EXPECT_EQ(read_file(app("long/prefix/name.txt")), "prefixed");
    EXPECT_TRUE(file_exists(app("empty")));
    struct stat st {};
    ASSERT_EQ(::stat(app("bin/dvr_rdk_demo_mcfw_api.out").c_str(), &st), 0);
    // Modes from the archive are applied: 0755 for the script, 0600 for the deep file.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(app("deep/a/b/c.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Unpacking again replaces the files.
    write_file(app("empty"), "stale");
    // Re-extracting overwrites existing files, so the empty entry truncates the stale content.
    ASSERT_EQ(run("tar -xzf /tmp/a.tar.gz -C /opt/dvr_rdk/"), 0);
    EXPECT_EQ(read_file(app("empty")), "");
}

TEST_F(SimTar, RefusesDamagedArchivesAndLinks) {
    const TarEntry good{"good.txt", "fine", '0', 0644, ""};
    struct Case {
        const char* why;
        std::string bytes;
    };
    const std::string ok_tar = txtest::tar_image({good});
    std::string bad_sum = ok_tar;
    bad_sum[0] = 'G'; // name changed, checksum not
    const std::string gz = txtest::gzip(ok_tar);
    std::string flipped = gz;
    // XOR with 0x5A changes the middle byte of the compressed stream, so decompression or its
    // check must fail.
    flipped[gz.size() / 2] = static_cast<char>(flipped[gz.size() / 2] ^ 0x5A);
    // Cutting to 512 + 2048 bytes keeps the header and 2048 of the 5000 data bytes.
    const std::string big = txtest::tar_image({{"big.bin", std::string(5000, 'b'), '0', 0644, ""}});
    const Case cases[] = {
        {"symbolic link", txtest::gzip(txtest::tar_image({good, {"link", "", '2', 0777, ""}}))},
        {"hard link", txtest::gzip(txtest::tar_image({good, {"hard", "", '1', 0644, ""}}))},
        {"bad header checksum", txtest::gzip(bad_sum)},
        {"corrupt stream", flipped},
        {"truncated stream", gz.substr(0, gz.size() - 12)},
        {"file data cut short", txtest::gzip(big.substr(0, 512 + 2048))},
        {"not gzip", ok_tar},
        {"empty file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        write_file(box_.path("root/tmp/a.tar.gz"), c.bytes);
        EXPECT_NE(run("tar -tzf /tmp/a.tar.gz"), 0);
        EXPECT_NE(run("tar -xzf /tmp/a.tar.gz -C /opt/dvr_rdk/"), 0);
        // Nothing at all is extracted, not even the good entry before the bad one.
        EXPECT_FALSE(file_exists(app("good.txt")));
        EXPECT_FALSE(file_exists(box_.path("root/opt/evil")));
        EXPECT_FALSE(file_exists(box_.path("root/evil")));
        EXPECT_FALSE(file_exists(box_.path("evil")));
    }
}

// As a board's tar, the listing shows names that leave the target directory as
// they are stored; extracting such an archive fails and writes nothing.
TEST_F(SimTar, ListsNamesOutsideTheTargetVerbatimButNeverExtractsThem) {
    const TarEntry good{"good.txt", "fine", '0', 0644, ""};
    struct Case {
        TarEntry evil;
        const char* listed;
    };
    const Case cases[] = {
        {{"../evil", "x", '0', 0644, ""}, "../evil"},
        {{"a/../../evil", "x", '0', 0644, ""}, "a/../../evil"},
        {{"evil", "x", '0', 0644, ".."}, "../evil"},
        {{"/evil", "x", '0', 0644, ""}, "/evil"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        archive({good, c.evil});
        std::vector<std::string> lines;
        int status = -1;
        {
            ConsoleCapture quiet;
            status = platform::shell_capture(
                "tar -tzf /tmp/a.tar.gz",
                [](void* ctx, const char* line, std::size_t len, bool) {
                    // Collects each listed line; returning true asks for the next one.
                    static_cast<std::vector<std::string>*>(ctx)->emplace_back(line, len);
                    return true;
                },
                &lines);
        }
        EXPECT_EQ(exit_code(status), 0);
        EXPECT_EQ(lines, (std::vector<std::string>{"good.txt", c.listed}));
        // Extraction is refused as a whole, so even good.txt is not written.
        EXPECT_NE(run("tar -xzf /tmp/a.tar.gz -C /opt/dvr_rdk/"), 0);
        EXPECT_FALSE(file_exists(app("good.txt")));
        EXPECT_FALSE(file_exists(box_.path("root/opt/evil")));
        EXPECT_FALSE(file_exists(box_.path("root/evil")));
        EXPECT_FALSE(file_exists(box_.path("evil")));
    }
}

// A symbolic link already in the target directory does not lead extraction
// out of it: a file below it is refused, a file of the link's own name
// replaces the link.
TEST_F(SimTar, NeverWritesThroughASymbolicLinkInTheTarget) {
    ASSERT_EQ(::mkdir(box_.path("root/outside").c_str(), 0755), 0);
    // bin is a link to a directory outside the target, and file is a dangling link into it.
    ASSERT_EQ(::symlink(box_.path("root/outside").c_str(), app("bin").c_str()), 0);
    ASSERT_EQ(::symlink(box_.path("root/outside/file").c_str(), app("file").c_str()), 0);
    struct Case {
        const char* name;
        bool extracted;
    };
    for (const Case& c : {Case{"bin/evil", false}, Case{"file", true}}) {
        SCOPED_TRACE(c.name);
        archive({{c.name, "x", '0', 0644, ""}});
        // bin/evil is refused because its parent is a link. The entry named file is extracted by
        // replacing the link itself, so nothing appears outside.
        EXPECT_EQ(run("tar -xzf /tmp/a.tar.gz -C /opt/dvr_rdk/") == 0, c.extracted);
        EXPECT_FALSE(file_exists(box_.path("root/outside/evil")));
        EXPECT_FALSE(file_exists(box_.path("root/outside/file")));
    }
    struct stat st {};
    // lstat inspects the entry itself, showing a regular file where the link was.
    ASSERT_EQ(::lstat(app("file").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(app("file")), "x");
}

TEST_F(SimTar, CommandLineErrors) {
    archive({{"f", "x", '0', 0644, ""}});
    // Refused: a missing archive, a missing target dir, no z flag, create mode, both x and t, and
    // no archive operand.
    EXPECT_NE(run("tar -xzf /tmp/missing.tar.gz -C /opt/dvr_rdk/"), 0);
    EXPECT_NE(run("tar -xzf /tmp/a.tar.gz -C /opt/nowhere/"), 0);
    EXPECT_NE(run("tar -xf /tmp/a.tar.gz -C /opt/dvr_rdk/"), 0); // gzip expected
    EXPECT_NE(run("tar -czf /tmp/a.tar.gz"), 0);
    EXPECT_NE(run("tar -xtzf /tmp/a.tar.gz"), 0);
    EXPECT_NE(run("tar -xz"), 0);
    EXPECT_FALSE(file_exists(app("f")));
}

// ---- output capture -----------------------------------------------------------------

struct Captured {
    std::vector<std::string> lines;
    std::vector<bool> whole;
    std::size_t stop_after = 1000;
    // The callback stores each line with its whole flag. Returning false once stop_after lines are
    // taken asks the caller to stop.
    static bool take(void* ctx, const char* line, std::size_t len, bool whole) {
        auto* c = static_cast<Captured*>(ctx);
        EXPECT_EQ(std::strlen(line), len); // terminated
        c->lines.emplace_back(line, len);
        c->whole.push_back(whole);
        return c->lines.size() < c->stop_after;
    }
};

TEST_F(SimEmulation, CaptureIsRecordedLikeAnyLineAndHandsOverTheOutput) {
    archive_for_capture();
    Captured got;
    ConsoleCapture console;
    EXPECT_EQ(exit_code(platform::shell_capture("tar -tzf /tmp/a.tar.gz", Captured::take, &got)),
              0);
    EXPECT_EQ(got.lines, (std::vector<std::string>{"a", "b/", "b/c"}));
    EXPECT_EQ(console.take(), ""); // the output went to the caller only

    // Stopping after the first line.
    Captured first;
    first.stop_after = 1;
    // Stopping early still returns the command's status 0, with only the first line delivered.
    EXPECT_EQ(exit_code(platform::shell_capture("tar -tzf /tmp/a.tar.gz", Captured::take, &first)),
              0);
    EXPECT_EQ(first.lines, (std::vector<std::string>{"a"}));

    // Lines only recorded give no output; a failing command its status.
    Captured none;
    // Lines that are only recorded produce no output and exit 0. A listing of a missing archive
    // exits 2, also without lines.
    EXPECT_EQ(exit_code(platform::shell_capture("ifconfig eth0", Captured::take, &none)), 0);
    EXPECT_EQ(
        exit_code(platform::shell_capture("tar -tzf /tmp/none.tar.gz", Captured::take, &none)), 2);
    EXPECT_TRUE(none.lines.empty());
    // shell.log records every line, captured ones included, in run order.
    EXPECT_EQ(read_file(box_.path("shell.log")),
              "tar -tzf /tmp/a.tar.gz\ntar -tzf /tmp/a.tar.gz\nifconfig eth0\n"
              "tar -tzf /tmp/none.tar.gz\n");
}

TEST(ShellLineSplitter, CutsLinesAndFlagsTheOnesTooLong) {
    // kShellLineMax - 1 characters is the longest line delivered whole.
    const std::string longest(platform::kShellLineMax - 1, 'x');
    struct Case {
        const char* why;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::vector<bool> whole;
    };
    const Case cases[] = {
        {"lines across chunks", {"ab", "c\nd", "e\n"}, {"abc", "de"}, {true, true}},
        {"last line without newline", {"a\nb"}, {"a", "b"}, {true, true}},
        {"empty lines kept", {"\n\na\n"}, {"", "", "a"}, {true, true, true}},
        {"longest whole line", {longest + "\n"}, {longest}, {true}},
        {"one byte longer is cut", {longest + "yz\nok"}, {longest, "ok"}, {false, true}},
        {"no output", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Captured got;
        platform::ShellLineSplitter lines(Captured::take, &got);
        for (const std::string& chunk : c.chunks)
            lines.feed(chunk.data(), chunk.size());
        // finish() delivers a last line that has no newline, as in the second case.
        lines.finish();
        EXPECT_EQ(got.lines, c.lines);
        EXPECT_EQ(got.whole, c.whole);
    }
}

} // namespace
