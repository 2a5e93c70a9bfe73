// Soak: the virtual unit with every emulator under random events on every
// socket (panel keys, SDI changes, peer traffic and reconnects, module fades,
// silences and restarts, camera bytes, power cuts) for a given time, sampling
// the daemon's resident memory, open descriptors and threads. Samples are
// compared only within one daemon life (a power cut starts a new process).
// Fails when any of them grows over a life, when the unit stops answering, or
// when its watchdog reset it (a busy unit is never taken for a hung one).
//
//   soak [--minutes M] [--seed S] [--dir DIR] [--sample-s N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "soak/lab.h"
#include "support/txsim_harness.h"

namespace {

using txtest::read_file;
using txtest::sock_request;

constexpr int kUpMs = 30000;

struct Args {
    double minutes = 30;
    unsigned seed = 0;
    int sample_s = 5;
    std::string dir;
};

bool parse(int argc, char** argv, Args& a) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--minutes" && v != nullptr)
            a.minutes = std::atof(v);
        else if (arg == "--seed" && v != nullptr)
            a.seed = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        else if (arg == "--sample-s" && v != nullptr)
            a.sample_s = std::atoi(v);
        else if (arg == "--dir" && v != nullptr)
            a.dir = v;
        else
            return false;
        ++i;
    }
    return a.minutes > 0 && a.minutes <= 24 * 60 && a.sample_s >= 1 && a.sample_s <= 600;
}

struct Sample {
    long t_s = 0;
    long rss_kb = -1;
    long fds = -1;
    long threads = -1;
};

long status_field(const std::string& status, const char* name) {
    const std::size_t at = status.find(std::string("\n") + name + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(name) + 2);
}

bool sample(long pid, long t_s, Sample& s) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string status = read_file(base + "/status");
    if (status.empty())
        return false;
    s.t_s = t_s;
    s.rss_kb = status_field(status, "VmRSS");
    s.threads = status_field(status, "Threads");
    s.fds = 0;
    DIR* d = ::opendir((base + "/fd").c_str());
    if (d == nullptr)
        return false;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++s.fds;
    ::closedir(d);
    return s.rss_kb >= 0 && s.threads > 0;
}

// One daemon life: its samples after a warm-up, compared first quarter with
// last quarter. A leak grows steadily, so it shows as the smallest figure of
// the end above the largest of the beginning (descriptors and threads come and
// go with connections, so single samples are not compared). The descriptors
// get a slack of the sockets that live only while a link is up (peer control
// link, module status link, a search or save in progress): a short life may
// begin with the links down and end with them up. A leak of one descriptor per
// reconnect or per event passes that slack within minutes.
struct Life {
    long pid = 0;
    std::vector<Sample> samples;
};

constexpr long kWarmUpS = 20;
constexpr long kRssSlackKb = 512;
constexpr long kFdSlack = 3;
constexpr std::size_t kMinSamples = 8;

bool grew(const Life& life, std::string& why) {
    std::vector<Sample> s;
    for (const Sample& x : life.samples)
        if (x.t_s - life.samples.front().t_s >= kWarmUpS)
            s.push_back(x);
    if (s.size() < kMinSamples)
        return false;
    const std::size_t q = s.size() / 4;
    auto max_of = [&](std::size_t from, std::size_t to, long Sample::*f) {
        long m = 0;
        for (std::size_t i = from; i < to; ++i)
            m = std::max(m, s[i].*f);
        return m;
    };
    auto min_of = [&](std::size_t from, std::size_t to, long Sample::*f) {
        long m = s[from].*f;
        for (std::size_t i = from; i < to; ++i)
            m = std::min(m, s[i].*f);
        return m;
    };
    struct Figure {
        const char* name;
        long Sample::*field;
        long slack;
    } const figures[] = {{"RSS kB", &Sample::rss_kb, kRssSlackKb},
                         {"descriptors", &Sample::fds, kFdSlack},
                         {"threads", &Sample::threads, 0}};
    bool any = false;
    for (const Figure& f : figures) {
        const long early = max_of(0, q, f.field);
        const long late = min_of(s.size() - q, s.size(), f.field);
        if (late > early + f.slack) {
            why += std::string(f.name) + " grew from at most " + std::to_string(early) +
                   " to at least " + std::to_string(late) + "; ";
            any = true;
        }
    }
    return any;
}

// The random events, each a request on one of the unit's sockets.
struct Event {
    const char* sock;
    int weight;
    std::string (*make)(std::mt19937& rng);
};

const char* pick(std::mt19937& rng, std::initializer_list<const char*> words) {
    return *(words.begin() + rng() % words.size());
}

std::string rnd(std::mt19937& rng, int lo, int hi) {
    return std::to_string(lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)));
}

std::string hex_bytes(std::mt19937& rng, int n) {
    std::string out;
    char b[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x ", static_cast<unsigned>(rng() & 0xFF));
        out += b;
    }
    return out;
}

const Event kEvents[] = {
    // Panel keys: a few presses, then back to the home screen. Select and
    // left/right are left out of the menus' depths on purpose only by the exits.
    {"board.sock", 20,
     [](std::mt19937& r) {
         return std::string("press ") + pick(r, {"up", "down", "select", "exit", "exit"});
     }},
    {"board.sock", 8,
     [](std::mt19937& r) {
         const int codes[] = {2, 3, 9, 10, 11, 12, 14, 21, 24, 30, 255};
         return "sdi " + std::to_string(codes[r() % (sizeof codes / sizeof codes[0])]);
     }},
    {"board.sock", 2,
     [](std::mt19937& r) {
         return std::string("spi fail ") + pick(r, {"transfer", "off", "off"});
     }},
    {"peer.sock", 8, [](std::mt19937& r) { return "tally " + rnd(r, 0, 1); }},
    {"peer.sock", 6, [](std::mt19937& r) { return "serial " + hex_bytes(r, 1 + r() % 40); }},
    {"peer.sock", 3, [](std::mt19937& r) { return "return-video " + rnd(r, 0, 1); }},
    {"peer.sock", 3,
     [](std::mt19937& r) {
         return std::string(pick(r, {"reconnect", "tcp abandon", "tcp drop", "tcp connect"}));
     }},
    {"peer.sock", 2, [](std::mt19937& r) { return "raw " + hex_bytes(r, 1 + r() % 30); }},
    {"peer.sock", 1, [](std::mt19937&) { return std::string("silent open 192.168.98.100"); }},
    {"wifi.sock", 4,
     [](std::mt19937& r) {
         return "fade " + rnd(r, 0, 80) + " " + rnd(r, 0, 80) + " " + rnd(r, 1, 30);
     }},
    {"wifi.sock", 4, [](std::mt19937& r) { return "snr " + rnd(r, 0, 50); }},
    {"wifi.sock", 2,
     [](std::mt19937& r) {
         return std::string("silent ") + pick(r, {"on", "off", "off"});
     }},
    {"wifi.sock", 1, [](std::mt19937& r) { return "restart " + rnd(r, 1, 4); }},
    {"wifi.sock", 1, [](std::mt19937& r) { return "stray " + rnd(r, 1, 600); }},
    {"wifi.sock", 1, [](std::mt19937& r) { return "cut " + rnd(r, 1, 523); }},
    {"camera.sock", 5, [](std::mt19937& r) { return "send " + hex_bytes(r, 1 + r() % 64); }},
    {"codec.sock", 1, [](std::mt19937& r) { return "burst " + rnd(r, 1, 50); }},
};

} // namespace

int main(int argc, char** argv) {
    Args args;
    if (!parse(argc, argv, args)) {
        std::fprintf(stderr, "usage: soak [--minutes M] [--seed S] [--dir DIR] [--sample-s N]\n");
        return 2;
    }
    if (args.seed == 0)
        args.seed = std::random_device{}();
    std::mt19937 rng(args.seed);
    const long total_s = static_cast<long>(args.minutes * 60);
    std::printf("soak: %.1f minutes, seed %u, a sample every %d s\n", args.minutes, args.seed,
                args.sample_s);
    std::fflush(stdout);

    txtest::TempDir tmp;
    const txtest::TxsimOptions o =
        txtest::lab_options(args.dir.empty() ? tmp.file("unit") : args.dir);
    const std::string dir = o.dir;
    txtest::Txsim run(o);
    if (!txtest::wait_until([&] { return lab::loops_reached(dir) >= 1; }, kUpMs)) {
        std::printf("soak: the unit did not come up\n%s\n", run.output().c_str());
        return 1;
    }

    int weights = 0;
    for (const Event& e : kEvents)
        weights += e.weight;
    // A power cut every few minutes: long lives to compare, and some cuts.
    const long cut_every_s = std::max<long>(total_s / 3, 60);

    std::vector<Life> lives;
    long events = 0, cuts = 0, unanswered = 0;
    bool stuck = false;
    const auto t0 = std::chrono::steady_clock::now();
    auto now_s = [&] {
        return static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0)
                .count());
    };
    long next_sample = 0, next_cut = cut_every_s;
    std::size_t loops = lab::loops_reached(dir);
    while (now_s() < total_s) {
        const long t = now_s();
        if (t >= next_sample) {
            next_sample = t + args.sample_s;
            // The unit answers: its board socket and the supervision loop
            // (an SDI change shows on the console within a few seconds).
            const long pid = lab::daemon_pid(dir);
            Sample s;
            if (pid > 0 && sample(pid, t, s)) {
                if (lives.empty() || lives.back().pid != pid)
                    lives.push_back(Life{pid, {}});
                lives.back().samples.push_back(s);
            }
            if (sock_request(dir + "/board.sock", "ping").find("\"ok\":true") ==
                std::string::npos) {
                if (++unanswered >= 3) {
                    std::printf("soak: the board socket stopped answering at %ld s\n", t);
                    stuck = true;
                    break;
                }
            } else {
                unanswered = 0;
            }
        }
        if (t >= next_cut) {
            next_cut = t + cut_every_s;
            if (lab::answered(sock_request(dir + "/txsim.sock", "power cycle"))) {
                ++cuts;
                ++loops;
                if (!txtest::wait_until([&] { return lab::loops_reached(dir) >= loops; }, kUpMs)) {
                    std::printf("soak: the unit did not come up after a power cut\n");
                    stuck = true;
                    break;
                }
            }
            continue;
        }
        int w = static_cast<int>(rng() % static_cast<unsigned>(weights));
        const Event* ev = &kEvents[0];
        for (const Event& e : kEvents) {
            if (w < e.weight) {
                ev = &e;
                break;
            }
            w -= e.weight;
        }
        sock_request(dir + "/" + ev->sock, ev->make(rng));
        ++events;
        if (ev->sock == std::string("board.sock") && rng() % 4 == 0)
            for (int i = 0; i < 4; ++i)
                sock_request(dir + "/board.sock", "press exit");
        lab::pause_ms(50 + static_cast<int>(rng() % 250));
    }

    // At the end the unit must still do its work: a clear input and the
    // module's and peer's faults lifted, then the input reaches the console,
    // the module is polled and the peer drives the lamp.
    bool works = !stuck;
    if (works) {
        sock_request(dir + "/board.sock", "spi fail off");
        sock_request(dir + "/wifi.sock", "silent off");
        sock_request(dir + "/peer.sock", "tcp connect");
        for (int i = 0; i < 5; ++i)
            sock_request(dir + "/board.sock", "press exit");
        const std::size_t seen =
            txtest::count_in_file(dir + "/console.log", "[host] SDI input format 13");
        sock_request(dir + "/board.sock", "sdi 13");
        if (!txtest::wait_until(
                [&] {
                    return txtest::count_in_file(dir + "/console.log",
                                                 "[host] SDI input format 13") > seen;
                },
                15000)) {
            std::printf("soak: the supervision loop no longer takes in the SDI input\n");
            works = false;
        }
        const std::size_t polls = txtest::count_in_file(dir + "/wifi.log", "rx 17 GetStatus");
        if (!txtest::wait_until(
                [&] { return txtest::count_in_file(dir + "/wifi.log", "rx 17 GetStatus") > polls; },
                20000)) {
            std::printf("soak: the module is no longer polled\n");
            works = false;
        }
        const std::size_t served = txtest::count_in_file(dir + "/peer.log", "rx 8 UartData");
        bool uart = false;
        for (int i = 0; i < 30 && !uart; ++i) {
            sock_request(dir + "/peer.sock", "tcp connect");
            sock_request(dir + "/camera.sock", "send 55 aa");
            uart = txtest::wait_until(
                [&] { return txtest::count_in_file(dir + "/peer.log", "rx 8 UartData") > served; },
                1000);
        }
        if (!uart) {
            std::printf("soak: camera bytes no longer reach the peer\n");
            works = false;
        }
    }

    // The watchdog (the launcher's, default timeout) never reset the busy
    // unit, and no thread was ever taken for stuck.
    const std::string st = sock_request(dir + "/txsim.sock", "state");
    const std::size_t at = st.find("\"watchdog_resets\":");
    const long wd_resets = at == std::string::npos ? -1 : std::atol(st.c_str() + at + 18);
    const std::size_t stuck_named =
        txtest::count_in_file(dir + "/console.log", "watchdog: thread ");
    std::printf("soak: watchdog resets %ld, threads named stuck %zu\n", wd_resets, stuck_named);
    if (wd_resets != 0 || stuck_named != 0) {
        std::printf("soak: false watchdog resets\n");
        works = false;
    }

    bool leak = false;
    std::printf("soak: %ld s, %ld events, %ld power cuts, %zu daemon lives\n", now_s(), events,
                cuts, lives.size());
    for (const Life& life : lives) {
        const Sample& a = life.samples.front();
        const Sample& b = life.samples.back();
        std::printf("  pid %ld, %zu samples over %ld s: RSS %ld -> %ld kB, descriptors %ld -> %ld, "
                    "threads %ld -> %ld\n",
                    life.pid, life.samples.size(), b.t_s - a.t_s, a.rss_kb, b.rss_kb, a.fds, b.fds,
                    a.threads, b.threads);
        std::string why;
        if (grew(life, why)) {
            std::printf("  pid %ld grew: %s\n", life.pid, why.c_str());
            leak = true;
        }
    }
    const bool ok = works && !leak;
    std::printf("soak: %s\n", ok ? "passed" : "FAILED");
    if (!ok)
        std::printf("%s\n", run.output().c_str());
    return ok ? 0 : 1;
}
