#pragma once
// Memory-mapped GPIO of the unit: the power-and-clock controller and the four
// GPIO banks, mapped once at start-up, and per-pin direction, output and input.
// The read-modify-write of a bank's registers is atomic with respect to other
// threads (one lock per bank), so writers on different threads never lose each
// other's pins.
#include <cstdint>

// Maps the PRCM and banks 0-3 and enables the GPIO0/GPIO1 module clocks.
// 0 when all five regions are mapped, -1 otherwise (mappings made so far stay).
int gpio_mmap();

// Unmaps every mapped region.
void gpio_munmap();

// Direction of a pin and, for an output, its initial level. Banks above 3 are
// ignored.
void gpio_init(std::uint8_t bank, std::uint8_t pin, std::uint8_t is_output, std::uint8_t value);

// Output level of a pin (0 or 1). Banks above 3 are ignored.
void gpio_set(std::uint8_t bank, std::uint8_t pin, std::uint8_t value);

// Input level of a pin, 0 or 1. A bank that is not mapped reads as 1 (pulled up:
// a button reads released).
std::uint8_t gpio_read(std::uint8_t bank, std::uint8_t pin);
