#pragma once
// Small helpers shared by the emulators' logs.
#include <cstddef>
#include <cstdint>
#include <string>

namespace simemu {

// Appends line and a line end to the file at path, one write per line.
void log_append(const std::string& path, const std::string& line);

// Lower-case hexadecimal text of n bytes.
std::string hex(const std::uint8_t* p, std::size_t n);

} // namespace simemu
