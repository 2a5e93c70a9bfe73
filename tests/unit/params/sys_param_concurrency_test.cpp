// Setters called from several threads at once: every settings file that can be
// seen on disk is a whole, valid image of one state of the record, states only
// move forward, and no save is lost.
#include "support/sys_param_util.h"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using ptest::StoreTest;

// Each writing thread saves kSteps times; with five writers the counter must grow by 5 × 30 = 150.
constexpr unsigned kSteps = 30;

// A writer thread's setter and the byte offset of the word it alone changes.
struct Writer {
    int (*set)(unsigned int);
    std::size_t offset;
};

// Each thread owns one field and counts it up from 1 to kSteps.
constexpr std::array<Writer, 4> kWriters = {{
    {iSetDisplaySysState, 360},
    {iSetDisplaySignalQuality, 362},
    {iSetDisplaySignalSnr, 364},
    {iSetDisplayLinkSpeed, 366},
}};

TEST_F(StoreTest, ConcurrentSettersLeaveOnlyWholeImages) {
    ASSERT_EQ(load(), 0);
    // Counter before any thread runs, the base for the final count.
    const std::uint32_t first_counter = ptest::get_u32(main_file(), 4);

    // Writer threads still going (the four field writers plus the SSID writer); the getter thread
    // is not counted.
    std::atomic<int> running{0};
    std::atomic<int> failed_saves{0};
    std::atomic<int> bad_files{0};
    std::atomic<int> backwards{0};
    std::atomic<int> torn_texts{0};
    std::atomic<long> files_seen{0};

    // Runs on the test's own thread and keeps rereading the file from disk while the writers save.
    auto check_files = [&] {
        std::array<std::uint16_t, kWriters.size()> last{};
        std::uint32_t last_counter = 0;
        // Ends after 20 seconds or 100000 reads, whichever comes first, should the writers hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
            // Read before the file so that the first image read after all writers finished is
            // still checked before the loop breaks.
            const bool writers_done = running.load() == 0;
            const std::string img = txtest::read_file(sandbox_.path("sysconfig"));
            ++files_seen;
            // A whole image is 1024 bytes, starts with "PSYS" and carries a checksum that matches
            // its contents.
            if (img.size() != 1024 || img.compare(0, 4, "PSYS") != 0 ||
                ptest::get_u32(img, 8) != ptest::file_sum(img)) {
                ++bad_files;
            } else {
                const std::uint32_t counter = ptest::get_u32(img, 4);
                // Save counters seen on disk must never go down between reads.
                if (counter < last_counter)
                    ++backwards;
                last_counter = counter;
                for (std::size_t w = 0; w < kWriters.size(); ++w) {
                    const std::uint16_t v = ptest::get_u16(img, kWriters[w].offset);
                    // Each field may only stay or grow and never exceed kSteps.
                    if (v < last[w] || v > kSteps)
                        ++backwards;
                    last[w] = v;
                }
                const std::string ssid = img.substr(20, 16);
                // Any mix of 'A' and 'B' bytes would mean an image was written while the SSID copy
                // was halfway done.
                if (ssid != std::string(16, 'A') && ssid != std::string(16, 'B') &&
                    ssid != ptest::factory_image().substr(20, 16))
                    ++torn_texts;
            }
            if (writers_done)
                break;
        }
    };

    const std::string out = ptest::console_of([&] {
        std::vector<std::thread> threads;
        // Set before any thread starts, so neither the getter thread nor check_files sees zero too
        // early.
        running = static_cast<int>(kWriters.size()) + 1;
        for (const Writer& w : kWriters) {
            // w is captured by value so each thread keeps its own writer after the loop moves on.
            threads.emplace_back([&, w] {
                for (unsigned v = 1; v <= kSteps; ++v)
                    if (w.set(v) != 0)
                        ++failed_saves;
                --running;
            });
        }
        // Alternates the SSID: odd steps write all 'A', even steps all 'B'.
        threads.emplace_back([&] {
            unsigned char a[16], b[16];
            std::memset(a, 'A', sizeof a);
            std::memset(b, 'B', sizeof b);
            for (unsigned v = 1; v <= kSteps; ++v)
                if (iSetWirelessSSID(v % 2 ? a : b, 16) != 0)
                    ++failed_saves;
            --running;
        });
        // A getter from yet another thread sees each field only grow.
        threads.emplace_back([&] {
            unsigned short last = 0;
            // Stops once every writer has finished.
            for (int i = 0; i < 100000 && running.load() > 0; ++i) {
                unsigned short v = 0;
                if (iGetDisplaySysState(&v) != 0 || v < last)
                    ++backwards;
                last = v;
            }
        });
        check_files();
        for (auto& t : threads)
            t.join();
    });

    // No setter printed anything, not even an error.
    EXPECT_EQ(out, "");
    EXPECT_EQ(failed_saves.load(), 0);
    EXPECT_EQ(bad_files.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_EQ(torn_texts.load(), 0);
    EXPECT_GT(files_seen.load(), 0);

    // The last save wrote the record as it stands, and every save counted.
    const std::string img = main_file();
    // -1 from first_diff means the file is byte for byte the record now held in memory.
    EXPECT_EQ(ptest::first_diff(img, ptest::record_image()), -1);
    // Every save was counted: the counter grew by (4 + 1) × 30.
    EXPECT_EQ(ptest::get_u32(img, 4), first_counter + (kWriters.size() + 1) * kSteps);
    for (const Writer& w : kWriters)
        EXPECT_EQ(ptest::get_u16(img, w.offset), kSteps);
    // kSteps is 30, even, so the last SSID written is all 'B'.
    EXPECT_EQ(img.substr(20, 16), std::string(16, kSteps % 2 ? 'A' : 'B'));
}

} // namespace
