#pragma once
// The registers seam: map a region of the SoC's physical address space and make
// 32-bit loads and stores in it. On the board the region comes from /dev/mem and
// every access is a volatile load or store; in the virtual unit the board model
// answers, and a store reaches whatever is wired to the pins it drives.
#include <cstddef>
#include <cstdint>

#include "platform/fd.h"

namespace platform {

// One mapped register region (opaque; owned by the backend's fixed table).
struct RegRegion;

// Opens the physical-memory device for mapping. Invalid Fd on failure.
Fd regs_open();

// Maps len bytes at the page-aligned physical address phys through the device.
// Returns the region, or nullptr when the mapping fails. The mapping outlives
// the descriptor.
RegRegion* regs_map(const Fd& mem, std::uint32_t phys, std::size_t len);

// Releases a region returned by regs_map (nullptr is ignored).
void regs_unmap(RegRegion* region);

// 32-bit load and store at a byte offset inside the region. An offset that is
// not 4-aligned or lies outside the mapped length reads 0 and stores nothing.
std::uint32_t reg_read32(const RegRegion* region, std::uint32_t offset);
void reg_write32(RegRegion* region, std::uint32_t offset, std::uint32_t value);

} // namespace platform
