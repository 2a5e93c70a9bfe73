// Processor use of the idle virtual unit: no SDI input, no peer, no Wi-Fi
// module, no menu open. Starts the unit headless, lets it settle, and takes the
// daemon's per-thread scheduler statistics (/proc/PID/task/*/schedstat and the
// voluntary context switches) over a window. In the same window a thread of
// this program runs the slowest loop the unit could have, one 5 ms sleep per
// pass, measured the same way, as the yardstick.
//
//   idle_cpu [SECONDS]        (default 10)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "bench_util.h"
#include "support/txsim_harness.h"

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (seconds < 1 || seconds > 600) {
        std::fprintf(stderr, "usage: idle_cpu [SECONDS 1..600]\n");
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
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long pid = std::atol(txtest::read_file(o.dir + "/daemon.pid").c_str());
    if (pid <= 0) {
        std::fprintf(stderr, "no daemon pid\n");
        return 1;
    }

    // The yardstick: nothing but a 5 ms sleep per pass, bounded by the window.
    std::atomic<bool> stop{false};
    std::atomic<long> ref_tid{0};
    std::thread ref([&] {
        ref_tid.store(static_cast<long>(::syscall(SYS_gettid)));
        const timespec pause{0, 5000000};
        for (long i = 0; i < 1000L * 600 && !stop.load(); ++i)
            ::nanosleep(&pause, nullptr);
    });
    for (int i = 0; i < 100 && ref_tid.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const bench::ProcStat d0 = bench::proc_stat(pid);
    const bench::ProcStat r0 = bench::proc_stat(static_cast<long>(::getpid()));
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const bench::ProcStat d1 = bench::proc_stat(pid);
    const bench::ProcStat r1 = bench::proc_stat(static_cast<long>(::getpid()));
    const double window =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop.store(true);
    ref.join();

    if (d0.empty() || d1.empty()) {
        std::fprintf(stderr, "cannot read the daemon's scheduler statistics\n");
        return 1;
    }
    const bench::Usage daemon = bench::usage(d0, d1, window, pid);
    bench::ProcStat rr0, rr1; // the yardstick thread alone
    rr0[ref_tid] = r0.count(ref_tid) ? r0.at(ref_tid) : bench::ThreadStat{};
    rr1[ref_tid] = r1.count(ref_tid) ? r1.at(ref_tid) : bench::ThreadStat{};
    const bench::Usage yard = bench::usage(rr0, rr1, window);

    bench::row("idle daemon CPU (no input, no peer, no module), % of one core",
               bench::fmt("%.3f %% over %.0f s", daemon.percent, window), "<= 0.5 %");
    bench::row("idle daemon wake-ups per thread", daemon.per_thread, "-");
    bench::row("idle daemon wake-ups, all threads", bench::fmt("%.1f a second", daemon.wakeups),
               "-");
    bench::row("yardstick: a loop sleeping 5 ms per pass, same window",
               bench::fmt("%.3f %%, %.1f wake-ups a second", yard.percent, yard.wakeups), "-");
    bench::row("idle daemon / yardstick",
               bench::fmt("%.2f x CPU, %.2f x wake-ups",
                          yard.percent > 0 ? daemon.percent / yard.percent : 0.0,
                          yard.wakeups > 0 ? daemon.wakeups / yard.wakeups : 0.0),
               "-");
    return 0;
}
