#pragma once
// Helpers of the whole-unit figures: one table row per figure on stdout, and a
// process's per-thread scheduler statistics from /proc.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/sandbox.h" // read_file

namespace bench {

// Where rows go: standard output, or a copy of it kept before a program
// captures its own console (keep_stdout).
inline FILE*& out() {
    static FILE* f = stdout;
    return f;
}
inline void keep_stdout() {
    std::fflush(stdout);
    if (FILE* f = ::fdopen(::dup(1), "w"))
        out() = f;
}

// "| figure | value | goal |", the line `make bench` collects into its table.
inline void row(const char* figure, const std::string& value, const char* goal) {
    std::fprintf(out(), "| %s | %s | %s |\n", figure, value.c_str(), goal);
    std::fflush(out());
}

inline std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char* f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Per thread: time on the processor (schedstat, ns) and voluntary context
// switches (each one a sleep, so a wake-up after it).
struct ThreadStat {
    std::string name;
    std::string waits_in; // the system call it was blocked in at the sample
    unsigned long long run_ns = 0;
    unsigned long long wakeups = 0;
};
using ProcStat = std::map<long, ThreadStat>; // by thread id

inline ProcStat proc_stat(long pid) {
    ProcStat out;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(base.c_str());
    if (d == nullptr)
        return out;
    for (int guard = 0; guard < 256; ++guard) {
        dirent* e = ::readdir(d);
        if (e == nullptr)
            break;
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const long tid = std::atol(e->d_name);
        const std::string dir = base + "/" + e->d_name;
        ThreadStat t;
        t.run_ns = std::strtoull(txtest::read_file(dir + "/schedstat").c_str(), nullptr, 10);
        std::string comm = txtest::read_file(dir + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        t.name = comm;
        const std::string status = txtest::read_file(dir + "/status");
        const std::size_t at = status.find("voluntary_ctxt_switches:");
        if (at != std::string::npos && (at == 0 || status[at - 1] == '\n'))
            t.wakeups = std::strtoull(status.c_str() + at + 24, nullptr, 10);
        // x86-64 numbers of the calls the daemon's threads wait in.
        const long nr = std::atol(txtest::read_file(dir + "/syscall").c_str());
        static const std::map<long, const char*> kCalls = {
            {0, "read"},         {7, "poll"},
            {23, "select"},      {35, "nanosleep"},
            {43, "accept"},      {45, "recvfrom"},
            {47, "recvmsg"},     {70, "msgrcv"},
            {202, "futex"},      {230, "clock_nanosleep"},
            {232, "epoll_wait"}, {271, "ppoll"},
            {288, "accept4"}};
        const auto c = kCalls.find(nr);
        t.waits_in = c != kCalls.end() ? c->second : std::to_string(nr);
        out[tid] = t;
    }
    ::closedir(d);
    return out;
}

struct Usage {
    double percent = 0;     // of one core, the whole process
    double wakeups = 0;     // a second, the whole process
    std::string per_thread; // "name (in CALL) W/s P %; ..."
};

// From two samples `seconds` apart; threads in both samples only. The thread
// whose id is main_tid (the process's own) is marked "main".
inline Usage usage(const ProcStat& a, const ProcStat& b, double seconds, long main_tid = 0) {
    Usage u;
    unsigned long long ns = 0, w = 0;
    for (const auto& [tid, tb] : b) {
        auto it = a.find(tid);
        if (it == a.end())
            continue;
        const unsigned long long dn = tb.run_ns - it->second.run_ns;
        const unsigned long long dw = tb.wakeups - it->second.wakeups;
        ns += dn;
        w += dw;
        if (dw == 0 && dn == 0)
            continue;
        if (!u.per_thread.empty())
            u.per_thread += "; ";
        u.per_thread +=
            fmt("%s%s (in %s) %.1f/s %.3f %%", tb.name.c_str(), tid == main_tid ? " main" : "",
                tb.waits_in.c_str(), static_cast<double>(dw) / seconds,
                100.0 * static_cast<double>(dn) / 1e9 / seconds);
    }
    u.percent = 100.0 * static_cast<double>(ns) / 1e9 / seconds;
    u.wakeups = static_cast<double>(w) / seconds;
    return u;
}

// p-th fraction of sorted values (0 when empty).
inline double pct(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

} // namespace bench
