// Heap allocation counter, linked into the benchmark build of the daemon only
// (txctrl_alloc): malloc and friends and every operator new are counted while
// armed. SIGUSR1 arms it (start-up is over: counts start from 0); SIGUSR2
// writes the counts and the call stacks of the allocations seen into
// "alloc_report.txt" in the working directory (the sandbox).
//
// The stacks are kept deduplicated in a fixed table; the report names the
// functions through backtrace_symbols_fd (the program is linked -rdynamic).
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <new>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t align, std::size_t size);
void __libc_free(void* p);
}

namespace {

constexpr int kFrames = 14;
constexpr int kSites = 48;

struct Site {
    void* frames[kFrames];
    int depth;
    unsigned long hits;
};

std::atomic<bool> g_armed{false};
std::atomic<unsigned long> g_count{0};
std::atomic<unsigned long> g_bytes{0};
std::atomic<unsigned long> g_dropped{0}; // stacks that found the table full
// The table is written under a spin flag: a stack taken in an allocation (rare
// once the daemon is clean) is not worth a lock that could allocate.
std::atomic_flag g_table_busy = ATOMIC_FLAG_INIT;
Site g_sites[kSites];
int g_site_count = 0;
thread_local bool t_inside = false;

void record(std::size_t size) {
    if (!g_armed.load(std::memory_order_relaxed) || t_inside)
        return;
    t_inside = true;
    g_count.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
    void* frames[kFrames];
    const int depth = ::backtrace(frames, kFrames);
    while (g_table_busy.test_and_set(std::memory_order_acquire)) {
    }
    bool found = false;
    for (int i = 0; i < g_site_count && !found; ++i) {
        Site& s = g_sites[i];
        if (s.depth == depth && std::memcmp(s.frames, frames, sizeof(void*) * depth) == 0) {
            ++s.hits;
            found = true;
        }
    }
    if (!found) {
        if (g_site_count < kSites) {
            Site& s = g_sites[g_site_count++];
            std::memcpy(s.frames, frames, sizeof(void*) * depth);
            s.depth = depth;
            s.hits = 1;
        } else {
            g_dropped.fetch_add(1, std::memory_order_relaxed);
        }
    }
    g_table_busy.clear(std::memory_order_release);
    t_inside = false;
}

void write_text(int fd, const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0)
            return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void on_arm(int) {
    const int saved = errno;
    g_count.store(0);
    g_bytes.store(0);
    g_dropped.store(0);
    while (g_table_busy.test_and_set(std::memory_order_acquire)) {
    }
    g_site_count = 0;
    g_table_busy.clear(std::memory_order_release);
    g_armed.store(true);
    errno = saved;
}

void on_report(int) {
    const int saved = errno;
    const int fd = ::open("alloc_report.txt.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char line[160];
        std::snprintf(
            line, sizeof line, "armed %d\nallocations %lu\nbytes %lu\nsites %d\ndropped %lu\n",
            g_armed.load() ? 1 : 0, g_count.load(), g_bytes.load(), g_site_count, g_dropped.load());
        write_text(fd, line);
        for (int i = 0; i < g_site_count; ++i) {
            std::snprintf(line, sizeof line, "--- site %d: %lu allocations\n", i, g_sites[i].hits);
            write_text(fd, line);
            ::backtrace_symbols_fd(g_sites[i].frames, g_sites[i].depth, fd);
        }
        ::close(fd);
        ::rename("alloc_report.txt.tmp", "alloc_report.txt");
    }
    errno = saved;
}

// Before main: the handlers, and one backtrace so that its library is loaded
// (which allocates) before anything is counted.
struct Install {
    Install() {
        void* frames[2];
        (void)::backtrace(frames, 2);
        struct sigaction sa {};
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = on_arm;
        ::sigaction(SIGUSR1, &sa, nullptr);
        sa.sa_handler = on_report;
        ::sigaction(SIGUSR2, &sa, nullptr);
    }
} g_install;

} // namespace

extern "C" {

void* malloc(std::size_t size) {
    record(size);
    return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) {
    record(n * size);
    return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size) {
    record(size);
    return __libc_realloc(p, size);
}

void* memalign(std::size_t align, std::size_t size) {
    record(size);
    return __libc_memalign(align, size);
}

void* aligned_alloc(std::size_t align, std::size_t size) {
    record(size);
    return __libc_memalign(align, size);
}

int posix_memalign(void** out, std::size_t align, std::size_t size) {
    record(size);
    void* p = __libc_memalign(align, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

void free(void* p) {
    __libc_free(p);
}

} // extern "C"

// operator new goes through the counted malloc above; these make sure no
// library's own operator new passes it by.
void* operator new(std::size_t size) {
    void* p = malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete[](void* p) noexcept {
    free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    free(p);
}
