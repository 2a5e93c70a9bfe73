#pragma once
// Small utilities shared by several modules.
#include <cstddef>
#include <cstdint>

// Value of one hexadecimal digit, 0 to 15; any other character gives 0.
int xtod(char c);

// Extends start by every character of text as a hexadecimal digit (wrapping
// unsigned 32-bit arithmetic; no sign, no prefix handling, no length limit).
std::uint32_t HextoDec(const char* text, std::uint32_t start);

// HextoDec(text, 0).
std::uint32_t xstrtoi(const char* text);

// Sleeps ms milliseconds in 1 ms steps; 0 or negative returns at once.
void msleep(int ms);

// Wrapping 32-bit sum guarding the settings files: the last length % 4 bytes
// read big-endian as the start value, plus every whole little-endian word.
// Returns 0, or -1 when data or out is null.
int iDataCrcCounter(const void* data, std::uint32_t length, std::uint32_t* out);

// True when text (at most size bytes, terminated within them) is a plain dotted
// quad: four groups of one to three digits, each at most 255, and nothing else.
// Anything read from a file or the network passes this test before it reaches a
// shell command line.
bool bIpTextIsDottedQuad(const char* text, std::size_t size);
