#pragma once
#include <cstdint>

namespace platform {

// Bytes an image written from the start of the flash partition dev ("/dev/mtd4")
// may take: on the board the MTD device's size less its bad erase blocks (the
// writer skips them); in the virtual unit the size of the file standing for the
// partition. Stores it in *bytes and returns 0, or returns -1 when the partition
// cannot be examined.
int flash_partition_capacity(const char* dev, std::uint64_t* bytes);

} // namespace platform
