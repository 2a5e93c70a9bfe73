// Front-panel presses from idle: the unit headless with no emulator (no SDI
// input, no peer, home screen), so its loop runs at the idle pace. Each press
// is sent with exact times through board.sock (`hold`, a sleep, `release`) at a
// random moment of the loop's passes; `wait` then tells whether the menu opened
// (the press counted). For the presses that counted, the board's stamps give
// the time from the release to the last LCD write of the new screen. `home`
// goes back after each.
//
//   panel_press [PRESSES]     (per hold time, default 100)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "support/txsim_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

unsigned long long json_num(const std::string& s, const char* key) {
    const std::string k = std::string("\"") + key + "\":";
    const std::size_t at = s.find(k);
    return at == std::string::npos ? 0 : std::strtoull(s.c_str() + at + k.size(), nullptr, 10);
}

struct Board {
    std::string sock;
    std::string ask(const std::string& line) const { return txtest::sock_request(sock, line); }
};

} // namespace

int main(int argc, char** argv) {
    const int presses = argc > 1 ? std::atoi(argv[1]) : 100;
    if (presses < 1 || presses > 10000) {
        std::fprintf(stderr, "usage: panel_press [PRESSES 1..10000]\n");
        return 2;
    }
    txtest::TempDir tmp;
    txtest::TxsimOptions o;
    o.dir = tmp.file("unit");
    txtest::Txsim run(o);
    if (!txtest::wait_for_loop(o.dir, 20000)) {
        std::fprintf(stderr, "the unit did not come up:\n%s\n", run.output().c_str());
        return 1;
    }
    const Board board{o.dir + "/board.sock"};
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (board.ask("home").find("\"ok\":true") == std::string::npos) {
        std::fprintf(stderr, "the unit does not go home: %s\n", board.ask("lcd").c_str());
        return 1;
    }

    std::mt19937 rng(1);
    std::string counted_text, held_text;
    std::vector<double> release_ms;
    std::size_t trouble = 0;
    for (const int hold_ms : {40, 50, 60, 80}) {
        int counted = 0;
        double held_min = 1e9, held_max = 0;
        for (int i = 0; i < presses; ++i) {
            // Any moment of the idle loop's passes (40 ms, a look every 20 ms).
            std::this_thread::sleep_for(std::chrono::milliseconds(60 + rng() % 80));
            const std::string held = board.ask("hold select");
            const Clock::time_point down = Clock::now();
            const unsigned long long down_us = json_num(board.ask("times"), "button_us");
            std::this_thread::sleep_until(down + std::chrono::milliseconds(hold_ms));
            const std::string released = board.ask("release select");
            const std::string waited = board.ask("wait");
            const std::string times = board.ask("times");
            const unsigned long long up_us = json_num(times, "button_us");
            if (held.find("\"ok\":true") == std::string::npos ||
                released.find("\"ok\":true") == std::string::npos ||
                waited.find("\"ok\":true") == std::string::npos) {
                std::fprintf(stderr, "press %d of %d ms: %s %s %s\n", i, hold_ms, held.c_str(),
                             released.c_str(), waited.c_str());
                ++trouble;
                board.ask("home");
                continue;
            }
            if (up_us > down_us) {
                const double ms = static_cast<double>(up_us - down_us) / 1000.0;
                held_min = std::min(held_min, ms);
                held_max = std::max(held_max, ms);
            }
            if (waited.find("\"home\":false") == std::string::npos)
                continue; // not counted: the home screen stays
            ++counted;
            const unsigned long long drawn_us = json_num(times, "lcd_us");
            if (drawn_us > up_us)
                release_ms.push_back(static_cast<double>(drawn_us - up_us) / 1000.0);
            if (board.ask("home").find("\"ok\":true") == std::string::npos)
                ++trouble;
        }
        counted_text += bench::fmt("%s%d ms: %d/%d", counted_text.empty() ? "" : ", ", hold_ms,
                                   counted, presses);
        held_text += bench::fmt("%s%.1f-%.1f", held_text.empty() ? "" : ", ", held_min, held_max);
    }
    bench::row("front-panel presses sent from idle (home screen, no input, no peer), counted",
               counted_text + " (held as the board saw it, ms: " + held_text + ")",
               "50 ms and longer: all");
    bench::row("button release to the new screen (those presses, to the last LCD write)",
               bench::fmt("p50 %.1f ms, p99 %.1f ms, max %.1f ms, %zu presses",
                          bench::pct(release_ms, 0.5), bench::pct(release_ms, 0.99),
                          bench::pct(release_ms, 1.0), release_ms.size()),
               "p99 <= 30 ms");
    if (trouble != 0)
        std::fprintf(stderr, "panel_press: %zu presses met an error answer\n", trouble);
    return 0;
}
