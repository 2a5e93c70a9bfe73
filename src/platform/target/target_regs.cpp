// Board backend of the registers seam: /dev/mem, mmap, volatile access.
#include "platform/regs.h"

#include <array>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>

namespace platform {

// The mapping starts on a page, so word i of the region is base[i]: registers
// are reached as whole aligned 32-bit words, never through a byte pointer cast.
struct RegRegion {
    volatile std::uint32_t* base = nullptr;
    std::size_t len = 0;
};

namespace {

// The unit maps five regions; a few spare slots cost nothing.
constexpr std::size_t kMaxRegions = 8;
std::array<RegRegion, kMaxRegions> g_regions;
std::mutex g_table_lock;

bool in_range(const RegRegion* r, std::uint32_t offset) {
    return r != nullptr && r->base != nullptr && (offset & 3u) == 0 &&
           static_cast<std::size_t>(offset) + 4u <= r->len;
}

} // namespace

Fd regs_open() {
    return Fd(::open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC));
}

RegRegion* regs_map(const Fd& mem, std::uint32_t phys, std::size_t len) {
    if (!mem.valid() || len == 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_table_lock);
    for (auto& r : g_regions) {
        if (r.base != nullptr)
            continue;
        void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, mem.get(),
                         static_cast<off_t>(phys));
        if (p == MAP_FAILED)
            return nullptr;
        r.base = static_cast<volatile std::uint32_t*>(p);
        r.len = len;
        return &r;
    }
    return nullptr;
}

void regs_unmap(RegRegion* region) {
    if (region == nullptr || region->base == nullptr)
        return;
    std::lock_guard<std::mutex> lock(g_table_lock);
    ::munmap(const_cast<std::uint32_t*>(region->base), region->len);
    region->base = nullptr;
    region->len = 0;
}

std::uint32_t reg_read32(const RegRegion* region, std::uint32_t offset) {
    if (!in_range(region, offset))
        return 0;
    return region->base[offset / 4u];
}

void reg_write32(RegRegion* region, std::uint32_t offset, std::uint32_t value) {
    if (!in_range(region, offset))
        return;
    region->base[offset / 4u] = value;
}

} // namespace platform
