// A scripted minute of work in the whole virtual unit, with every emulator and
// the daemon built with the allocation counter (txctrl_alloc, beside this
// program). Once the unit is up, the peer connected and encoding started, the
// counter is armed; then:
//   - the front panel's menus are walked and the video bit rate changed, each
//     press timed from its release to the last LCD write of the new screen
//     as the press is answered (board times, the daemon's own monotonic clock);
//   - the SDI input changes (encoder restarts), the peer sends tally, serial
//     and return-video commands and changes the camera line, the module's
//     signal moves, the camera sends bytes;
//   - the last stretch is the streaming state alone: peer connected, module
//     reporting, a camera trickle, no presses: the daemon's processor use.
// Then the allocations counted since arming and the daemon's resident memory.
//
//   work_minute [SECONDS]     (default 60, at least 30)
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_util.h"
#include "support/txsim_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

unsigned long long json_num(const std::string& s, const char* key) {
    const std::string k = std::string("\"") + key + "\":";
    const std::size_t at = s.find(k);
    return at == std::string::npos ? 0 : std::strtoull(s.c_str() + at + k.size(), nullptr, 10);
}

std::string exe_dir() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string p(buf, static_cast<std::size_t>(n));
    return p.substr(0, p.rfind('/'));
}

struct Unit {
    std::string dir;
    std::string sock(const char* name) const { return dir + "/" + name; }
    std::string board(const std::string& line) const {
        return txtest::sock_request(sock("board.sock"), line);
    }
    std::string peer(const std::string& line) const {
        return txtest::sock_request(sock("peer.sock"), line);
    }
    std::string wifi(const std::string& line) const {
        return txtest::sock_request(sock("wifi.sock"), line);
    }
    std::string camera(const std::string& line) const {
        return txtest::sock_request(sock("camera.sock"), line);
    }
};

// One press, timed: release to the last LCD write, when the screen changed.
void timed_press(const Unit& u, const char* button, std::vector<double>& ms) {
    const std::string before = u.board("times");
    if (u.board(std::string("press ") + button).find("\"ok\":true") == std::string::npos)
        return;
    // The answer comes once the new screen is whole on the LCD, its effects'
    // first steps included; a later write (the next effect step 700 ms on, the
    // home screen's refresh by a status report) is not this press's.
    const std::string after = u.board("times");
    if (json_num(after, "lcd_writes") == json_num(before, "lcd_writes"))
        return; // nothing to draw (the end of a list)
    const unsigned long long released = json_num(after, "button_us");
    const unsigned long long drawn = json_num(after, "lcd_us");
    if (released > 0 && drawn > released && drawn - released < 5000000) {
        ms.push_back(static_cast<double>(drawn - released) / 1000.0);
        std::fprintf(stderr, "press %s: release to last LCD write %.1f ms\n", button, ms.back());
    }
}

// The list row the cursor icon (user character, shown as '.') marks.
std::string marked_row(const Unit& u) {
    const std::string lcd = u.board("lcd");
    for (const char* key : {"\"rows\":[\"", "\",\""}) {
        const std::size_t at = lcd.find(key);
        if (at == std::string::npos)
            continue;
        const std::string row = lcd.substr(at + std::strlen(key), 16);
        if (!row.empty() && row[0] == '.')
            return row;
    }
    return "";
}

// Moves down a list until the marked row names item; false when it is not
// found within a bounded number of presses.
bool go_to(const Unit& u, const char* item, std::vector<double>& ms) {
    for (int i = 0; i < 10; ++i) {
        if (marked_row(u).find(item) != std::string::npos)
            return true;
        timed_press(u, "down", ms);
    }
    return false;
}

// One round of the menus from the home screen and back: the video bit rate one
// step lower (saved), the About page of the status branch. Only known rows are
// selected, so no round can reach a reboot or factory-settings question.
void menu_round(const Unit& u, std::vector<double>& ms) {
    timed_press(u, "select", ms); // the top menu
    if (go_to(u, "Video", ms)) {
        timed_press(u, "select", ms);
        if (go_to(u, "Video bit rate", ms)) {
            timed_press(u, "select", ms);
            timed_press(u, "left", ms);
            timed_press(u, "select", ms); // saved
        }
        timed_press(u, "exit", ms);
    }
    if (go_to(u, "Status", ms)) {
        timed_press(u, "select", ms);
        if (go_to(u, "About", ms)) {
            timed_press(u, "select", ms);
            timed_press(u, "exit", ms);
        }
        timed_press(u, "exit", ms);
    }
    for (int i = 0; i < 3; ++i)
        timed_press(u, "exit", ms); // home
}

// Background traffic of the lab, one step per call.
void lab_step(const Unit& u, int i) {
    switch (i % 6) {
    case 0:
        u.peer("tally " + std::to_string(i % 3));
        break;
    case 1:
        u.peer("serial 81 01 04 00 02 ff");
        break;
    case 2:
        u.camera("send 90 41 ff");
        break;
    case 3:
        u.wifi("signal " + std::to_string(40 + i % 50));
        break;
    case 4:
        u.peer(i % 12 == 4 ? "return-video 1" : "return-video 0");
        break;
    case 5:
        u.peer(i % 12 == 5 ? "serial-config 0 3 1 2 1" : "serial-config 0 2 0 0 0");
        break;
    }
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    if (seconds < 30 || seconds > 600) {
        std::fprintf(stderr, "usage: work_minute [SECONDS 30..600]\n");
        return 2;
    }
    const std::string daemon = exe_dir() + "/txctrl_alloc";
    txtest::TempDir tmp;
    txtest::TxsimOptions o;
    o.dir = tmp.file("unit");
    o.no_emulators = false;
    o.env = {"TXSIM_DAEMON=" + daemon};
    txtest::Txsim run(o);
    Unit u{o.dir};
    if (!txtest::wait_for_loop(o.dir, 20000)) {
        std::fprintf(stderr, "the unit did not come up:\n%s\n", run.output().c_str());
        return 1;
    }
    const long pid = std::atol(txtest::read_file(o.dir + "/daemon.pid").c_str());
    const bool peer_up = txtest::wait_until(
        [&] {
            const std::string s = u.peer("state");
            const std::size_t at = s.find("\"tcp\":");
            return at != std::string::npos && s.find("\"connected\":true", at) != std::string::npos;
        },
        15000);
    u.board("sdi 24");
    const bool encoding = txtest::wait_until(
        [&] { return txtest::read_file(o.dir + "/codec.log").find("rx 13") != std::string::npos; },
        10000);
    if (pid <= 0 || !peer_up || !encoding)
        std::fprintf(stderr, "work_minute: pid %ld, peer %s, encoding %s: figures may be partial\n",
                     pid, peer_up ? "up" : "down", encoding ? "started" : "not started");
    sleep_ms(2000);
    (void)::kill(static_cast<pid_t>(pid), SIGUSR1); // start-up is over: count from here

    const Clock::time_point start = Clock::now();
    auto elapsed_s = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    const double menu_end = seconds * 0.5;
    const double sdi_end = seconds - 6.0;

    // Menus, with lab traffic between rounds.
    std::vector<double> press_ms;
    int lab = 0;
    for (int round = 0; round < 100 && elapsed_s() < menu_end; ++round) {
        menu_round(u, press_ms);
        for (int k = 0; k < 3; ++k)
            lab_step(u, lab++);
    }
    // SDI changes, each a restart of the encoder with a 5 s wait, and back.
    static const char* const kSdi[] = {"sdi 10", "sdi none", "sdi 10", "sdi 24"};
    for (int i = 0; i < 20 && elapsed_s() < sdi_end; ++i) {
        u.board(kSdi[i % 4]);
        for (int k = 0; k < 6; ++k) {
            lab_step(u, lab++);
            sleep_ms(250);
        }
    }
    // Back to 1080p/25; a restart still waiting (5 s of 1 ms sleeps on the main
    // thread) ends before the streaming figure is taken.
    u.board("sdi 24");
    const bool settled = txtest::wait_until(
        [&] {
            const std::string s = txtest::sock_request(u.sock("codec.sock"), "state");
            return s.find("\"encoding\":{\"format\":24") != std::string::npos &&
                   s.find("\"running\":true", s.find("\"encoding\"")) != std::string::npos;
        },
        15000);
    sleep_ms(500);
    if (!settled)
        std::fprintf(stderr, "work_minute: encoding did not settle on 1080p/25\n");

    // Streaming: the camera trickles, the peer and the module do their own.
    const bench::ProcStat s0 = bench::proc_stat(pid);
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < 40; ++i) {
        u.camera("send 81 09 04 47 ff");
        sleep_ms(250);
    }
    const bench::ProcStat s1 = bench::proc_stat(pid);
    const double window = std::chrono::duration<double>(Clock::now() - t0).count();
    const bench::Usage streaming = bench::usage(s0, s1, window, pid);

    // The counter's report and the memory after the minute.
    (void)::kill(static_cast<pid_t>(pid), SIGUSR2);
    const std::string report_path = o.dir + "/alloc_report.txt";
    txtest::wait_until([&] { return txtest::file_exists(report_path); }, 5000);
    const std::string report = txtest::read_file(report_path);
    const std::string status = txtest::read_file("/proc/" + std::to_string(pid) + "/status");
    // kB figure of one /proc/PID/status field, 0 when it is missing.
    const auto status_kib = [&status](const char* field) {
        const std::string key = std::string(field) + ":";
        const std::size_t at = status.find(key);
        return at == std::string::npos ? 0ULL
                                       : json_num("\"v\":" + status.substr(at + key.size()), "v");
    };
    const unsigned long long rss_kib = status_kib("VmRSS");
    // The sim build maps shared libraries the board build does not have (libarchive with its
    // compression and XML libraries, for the tar emulation): their pages are file-backed.
    const unsigned long long anon_kib = status_kib("RssAnon");
    const unsigned long long file_kib = status_kib("RssFile");
    const std::string lcd = u.board("lcd");
    const std::string peer_state = u.peer("state");
    const std::string codec_state = txtest::sock_request(u.sock("codec.sock"), "state");
    const double total_s = elapsed_s();
    const long pid_after = std::atol(txtest::read_file(o.dir + "/daemon.pid").c_str());
    if (pid_after != pid)
        std::fprintf(stderr, "work_minute: the daemon restarted (pid %ld, now %ld):\n%s\n", pid,
                     pid_after, run.output().c_str());

    bench::row("button release to last LCD write of the new screen (menu walk, 100 ms presses)",
               bench::fmt("p50 %.1f ms, p99 %.1f ms, max %.1f ms, %zu presses",
                          bench::pct(press_ms, 0.5), bench::pct(press_ms, 0.99),
                          bench::pct(press_ms, 1.0), press_ms.size()),
               "p99 <= 30 ms");
    bench::row("daemon CPU while streaming (peer connected, module reporting, camera trickle)",
               bench::fmt("%.2f %% over %.0f s, %.0f wake-ups a second", streaming.percent, window,
                          streaming.wakeups),
               "<= 3 %");
    bench::row("streaming wake-ups per thread", streaming.per_thread, "-");
    if (report.find("allocations ") == std::string::npos) {
        bench::row("heap allocations after start-up", "no report from the counter", "0");
    } else {
        bench::row(
            "heap allocations after start-up",
            bench::fmt("%llu (%llu bytes) in %.0f s of work",
                       json_num("\"a\":" + report.substr(report.find("allocations ") + 12), "a"),
                       json_num("\"b\":" + report.substr(report.find("bytes ") + 6), "b"), total_s),
            "0");
    }
    bench::row("daemon resident memory after the work (sim build, x86-64)",
               bench::fmt("%.2f MiB (anonymous %.2f MiB, file-backed %.2f MiB)",
                          static_cast<double>(rss_kib) / 1024.0,
                          static_cast<double>(anon_kib) / 1024.0,
                          static_cast<double>(file_kib) / 1024.0),
               "<= 4 MiB (board build)");
    std::fprintf(stderr,
                 "--- allocation report ---\n%s\n--- lcd ---\n%s--- peer ---\n%s--- codec ---\n%s",
                 report.c_str(), lcd.c_str(), peer_state.c_str(), codec_state.c_str());
    return 0;
}
