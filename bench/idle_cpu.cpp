// Processor use of the idle virtual unit: no SDI input, no peer, no Wi-Fi
// module. Starts the unit headless, lets it settle, samples the daemon's
// user+system time over a window and prints it as a percentage of one core.
//
//   idle_cpu [SECONDS]        (default 5)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#include "support/txsim_harness.h"

namespace {

long cpu_ticks(long pid) {
    const std::string stat = txtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    long utime = 0;
    long stime = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld",
                    &utime, &stime) != 2)
        return -1;
    return utime + stime;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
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
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long pid = std::atol(txtest::read_file(o.dir + "/daemon.pid").c_str());
    const long before = cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long after = cpu_ticks(pid);
    if (pid <= 0 || before < 0 || after < 0) {
        std::fprintf(stderr, "cannot read the daemon's processor time\n");
        return 1;
    }
    const double percent = 100.0 * static_cast<double>(after - before) /
                           static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    std::printf("idle daemon: %.2f %% of one core over %d s\n", percent, seconds);
    return 0;
}
