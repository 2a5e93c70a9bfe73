// Virtual unit's backend of the registers seam: the board model answers every
// load and store.
#include <array>
#include <fcntl.h>
#include <mutex>

#include "platform/regs.h"
#include "platform/sim/devices/board_model.h"

namespace platform {

struct RegRegion {
    int board_region = -1;
    std::size_t len = 0;
};

namespace {

constexpr std::size_t kMaxRegions = 8;
std::array<RegRegion, kMaxRegions> g_regions;
std::mutex g_table_lock;

bool in_range(const RegRegion* r, std::uint32_t offset) {
    return r != nullptr && r->board_region >= 0 && (offset & 3u) == 0 &&
           static_cast<std::size_t>(offset) + 4u <= r->len;
}

} // namespace

Fd regs_open() {
    if (sim::board_open_fails())
        return Fd();
    // The model needs no device; a descriptor on /dev/null stands for /dev/mem so
    // that callers open and close exactly as on the board.
    return Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
}

RegRegion* regs_map(const Fd& mem, std::uint32_t phys, std::size_t len) {
    if (!mem.valid() || len == 0 || phys == sim::board_map_failure())
        return nullptr;
    int region = sim::board_region_find(phys, len);
    if (region < 0)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_table_lock);
    for (auto& r : g_regions) {
        if (r.board_region < 0) {
            r.board_region = region;
            r.len = len;
            return &r;
        }
    }
    return nullptr;
}

void regs_unmap(RegRegion* region) {
    if (region == nullptr)
        return;
    std::lock_guard<std::mutex> lock(g_table_lock);
    region->board_region = -1;
    region->len = 0;
}

std::uint32_t reg_read32(const RegRegion* region, std::uint32_t offset) {
    if (!in_range(region, offset))
        return 0;
    return sim::board_load(region->board_region, offset);
}

void reg_write32(RegRegion* region, std::uint32_t offset, std::uint32_t value) {
    if (!in_range(region, offset))
        return;
    sim::board_store(region->board_region, offset, value);
}

} // namespace platform
