// Power cuts while settings change: the virtual unit with its peer and Wi-Fi
// module, settings changed from the front panel (the video bit rate: eight
// presses, the last one saves) and by the peer (a return-video frame, saved
// with its backup), and the power cut at a random moment of that: with the
// panel up to 200 ms after one of its presses (half of the time the saving
// one), else at a random time. After every
// cut the unit must start on a valid record that is the one before the change
// or the one after it; never the factory defaults (a valid copy existed) and
// never anything else. Counts each outcome and prints them; exits 1 on any
// cut that broke the rule or a unit that did not come up.
//
//   powercut [--cuts N] [--seed S] [--max-delay-ms MS] [--dir DIR]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "params/sys_param_record.h"
#include "soak/lab.h"
#include "support/txsim_harness.h"

namespace {

using txtest::read_file;
using txtest::sock_request;

constexpr int kUpMs = 30000;
constexpr int kGreetMs = 15000;
constexpr std::size_t kBitRateOff = 208; // strVideo.usBitRate
constexpr std::size_t kReturnOff = 210;  // strVideo.usReturnFlag
constexpr char kHello[] = "rx 187 ServerHello";

struct Args {
    long cuts = 500;
    unsigned seed = 0;
    int max_delay_ms = 3500; // the panel's eight presses take 2 to 3 s
    std::string dir;
};

bool parse(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--cuts" && v != nullptr)
            a.cuts = std::atol(v);
        else if (arg == "--seed" && v != nullptr)
            a.seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        else if (arg == "--max-delay-ms" && v != nullptr)
            a.max_delay_ms = std::atoi(v);
        else if (arg == "--dir" && v != nullptr)
            a.dir = v;
        else
            return false;
        ++i;
    }
    return a.cuts > 0 && a.cuts <= 100000 && a.max_delay_ms > 0 && a.max_delay_ms <= 60000;
}

// Which bytes of the record (after its 16-byte head) differ.
std::vector<std::size_t> differing(const std::string& a, const std::string& b) {
    std::vector<std::size_t> out;
    for (std::size_t i = 16; i < 1024; ++i)
        if (a[i] != b[i])
            out.push_back(i);
    return out;
}

bool within(const std::vector<std::size_t>& offs, std::size_t from, std::size_t to) {
    for (std::size_t o : offs)
        if (o < from || o >= to)
            return false;
    return true;
}

// Waits for the unit's next start to reach its loop and the peer to be served
// on it (nudging the peer to connect at once instead of after its back-off).
bool unit_up(const std::string& dir, std::size_t loops, std::size_t hellos) {
    if (!txtest::wait_until([&] { return lab::loops_reached(dir) >= loops; }, kUpMs))
        return false;
    int nudge = 0;
    return txtest::wait_until(
        [&] {
            if (txtest::count_in_file(dir + "/peer.log", kHello) > hellos)
                return true;
            if (++nudge % 50 == 0) // once a second
                sock_request(dir + "/peer.sock", "tcp connect");
            return false;
        },
        kGreetMs);
}

} // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parse(argc, argv, args)) {
        std::fprintf(stderr,
                     "usage: powercut [--cuts N] [--seed S] [--max-delay-ms MS] [--dir DIR]\n");
        return 2;
    }
    if (args.seed == 0)
        args.seed = std::random_device{}();
    std::mt19937 rng(args.seed);
    std::printf("powercut: %ld cuts, seed %u\n", args.cuts, args.seed);
    std::fflush(stdout);

    txtest::TempDir tmp;
    const txtest::TxsimOptions o = txtest::lab_options(
        args.dir.empty() ? tmp.file("unit") : args.dir, {"--no-camera", "--no-codec"});
    const std::string dir = o.dir;
    const std::size_t loops0 = lab::loops_reached(dir);
    txtest::Txsim run(o);

    // The bit rate from the home screen; each press waits for its screen, so
    // that a press the unit missed cannot send the rest to another setting.
    struct Press {
        const char* button; // "": left or right
        const char* screen; // what the LCD then shows ("": no wait)
    };
    const Press kPanel[] = {{"select", "Wireless setup"}, {"down", ".Network setup ."},
                            {"down", ".Video         ."}, {"select", "H.264 profile"},
                            {"down", ".Video bit rate."}, {"select", " Video bit rate "},
                            {"", " Video bit rate "},     {"select", ""}};
    std::map<std::string, long> outcomes;
    long failures = 0;
    std::size_t loops = loops0 + 1;
    std::size_t hellos = 0;
    for (long cut = 1; cut <= args.cuts; ++cut) {
        if (!unit_up(dir, loops, hellos)) {
            std::printf("cut %ld: the unit did not come up (or the peer was not served)\n", cut);
            ++outcomes["unit not up"];
            ++failures;
            break;
        }
        hellos = txtest::count_in_file(dir + "/peer.log", kHello);
        const std::string before = read_file(dir + "/sysconfig");
        if (!lab::image_valid(before, SYS_PARAM_MAGIC)) {
            std::printf("cut %ld: the running unit's settings file is not valid\n", cut);
            ++outcomes["invalid while running"];
            ++failures;
            break;
        }

        const int what = static_cast<int>(rng() % 3); // 0 panel, 1 peer, 2 both
        const bool panel = what != 1, peer = what != 0;
        const char* turn = rng() % 2 != 0 ? "left" : "right";
        const int peer_at = static_cast<int>(rng() % 1500);
        int cut_at = static_cast<int>(rng() % static_cast<unsigned>(args.max_delay_ms));
        // With the panel, the cut follows one of its presses by up to 200 ms:
        // half of the time the last one, which saves.
        const int after_press = rng() % 2 != 0 ? 8 : 1 + static_cast<int>(rng() % 8);
        const int press_gap = static_cast<int>(rng() % 200);
        std::atomic<int> presses{0};
        std::atomic<bool> stop{false};
        std::thread panel_thread, peer_thread;
        if (panel) {
            panel_thread = std::thread([&] {
                for (const Press& p : kPanel) {
                    if (stop.load())
                        return;
                    const std::string button = p.button[0] != '\0' ? p.button : turn;
                    sock_request(dir + "/board.sock", "press " + button);
                    presses.fetch_add(1);
                    if (p.screen[0] != '\0' &&
                        !txtest::wait_until(
                            [&] {
                                return stop.load() ||
                                       sock_request(dir + "/board.sock", "lcd").find(p.screen) !=
                                           std::string::npos;
                            },
                            2000))
                        break;
                    lab::pause_ms(120);
                }
                presses.store(100); // done, or given up
            });
        }
        if (peer) {
            const int flag = lab::word(before, kReturnOff) & 0xFFFF ? 0 : 1;
            peer_thread = std::thread([&, flag] {
                for (int waited = 0; waited < peer_at && !stop.load(); waited += 10)
                    lab::pause_ms(10);
                if (!stop.load())
                    sock_request(dir + "/peer.sock", "return-video " + std::to_string(flag));
            });
        }
        if (panel) {
            const auto t0 = std::chrono::steady_clock::now();
            txtest::wait_until([&] { return presses.load() >= after_press; }, 10000);
            lab::pause_ms(press_gap);
            cut_at = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - t0)
                                          .count());
        } else {
            lab::pause_ms(cut_at);
        }
        const std::size_t console_at = read_file(dir + "/console.log").size();
        const std::string a = sock_request(dir + "/txsim.sock", "power cycle");
        stop.store(true);
        if (panel_thread.joinable())
            panel_thread.join();
        if (peer_thread.joinable())
            peer_thread.join();
        if (!lab::answered(a)) {
            std::printf("cut %ld: power cycle refused: %s\n", cut, a.c_str());
            ++outcomes["power switch failed"];
            ++failures;
            break;
        }
        ++loops;
        if (!txtest::wait_until([&] { return lab::loops_reached(dir) >= loops; }, kUpMs)) {
            std::printf("cut %ld: the unit did not start again\n", cut);
            ++outcomes["unit not up"];
            ++failures;
            break;
        }

        const std::string after = read_file(dir + "/sysconfig");
        const std::string console = read_file(dir + "/console.log");
        const bool defaults =
            console.find("restore factory settings", console_at) != std::string::npos;
        std::string outcome;
        if (defaults) {
            outcome = "factory defaults";
        } else if (!lab::image_valid(after, SYS_PARAM_MAGIC)) {
            outcome = "invalid record";
        } else {
            const std::vector<std::size_t> diff = differing(before, after);
            const bool rate = !diff.empty() && within(diff, kBitRateOff, kBitRateOff + 2);
            const bool ret = !diff.empty() && within(diff, kReturnOff, kReturnOff + 2);
            const bool both = !diff.empty() && within(diff, kBitRateOff, kReturnOff + 2);
            if (diff.empty())
                outcome = "before the change";
            else if (panel && rate)
                outcome = "after the panel's change";
            else if (peer && ret)
                outcome = "after the peer's change";
            else if (panel && peer && both)
                outcome = "after both changes";
            else
                outcome = "another record";
        }
        ++outcomes[outcome];
        const bool bad = outcome == "factory defaults" || outcome == "invalid record" ||
                         outcome == "another record";
        if (bad) {
            ++failures;
            std::printf("cut %ld (%s%s%s, cut at %d ms): %s; bytes changed:", cut,
                        panel ? "panel" : "", panel && peer ? "+" : "", peer ? "peer" : "", cut_at,
                        outcome.c_str());
            if (after.size() >= 1024)
                for (std::size_t off : differing(before, after))
                    std::printf(" %zu:%02x->%02x", off, static_cast<unsigned char>(before[off]),
                                static_cast<unsigned char>(after[off]));
            std::printf("\n");
        }
        if (cut % 50 == 0 || cut == args.cuts) {
            std::printf("after %ld cuts:", cut);
            for (const auto& kv : outcomes)
                std::printf(" [%s] %ld", kv.first.c_str(), kv.second);
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    std::printf("powercut: seed %u, outcomes:\n", args.seed);
    for (const auto& kv : outcomes)
        std::printf("  %-28s %ld\n", kv.first.c_str(), kv.second);
    std::printf("powercut: %s\n",
                failures == 0 ? "every start on the record before or after" : "FAILED");
    return failures == 0 ? 0 : 1;
}
