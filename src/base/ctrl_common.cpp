/*
 * Holds small stand-alone helpers: hexadecimal parsing, a sleep in 1 ms steps, the 32-bit sum that
 * guards settings data, and a strict dotted-quad check; they share no state.
 */
#include "base/ctrl_common.h"

#include "platform/platform.h"

int xtod(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

std::uint32_t HextoDec(const char* text, std::uint32_t start) {
    std::uint32_t value = start;
    if (text == nullptr)
        return value;
    // Each character shifts the value one hex digit left, so "1F" from start 0 gives 0*16+1 = 1,
    // then 1*16+15 = 31; a non-hex character adds 0 but still shifts.
    for (const char* p = text; *p != '\0'; ++p)
        value = value * 16u + static_cast<std::uint32_t>(xtod(*p));
    return value;
}

std::uint32_t xstrtoi(const char* text) {
    return HextoDec(text, 0);
}

void msleep(int ms) {
    // A zero or negative ms skips the loop, so the call returns at once.
    for (int i = 0; i < ms; ++i)
        platform::sleep_us(1000);
}

int iDataCrcCounter(const void* data, std::uint32_t length, std::uint32_t* out) {
    if (data == nullptr || out == nullptr) {
        platform::console_printf("\n\r [host] Invalid param.");
        return -1;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const std::uint32_t words = length / 4u;
    const std::uint32_t rest = length % 4u;
    std::uint32_t sum = 0;
    // The trailing length % 4 bytes seed the sum big-endian: for length 6 the seed is bytes[4]*256
    // + bytes[5], and the one whole word bytes[0..3] is then added little-endian.
    for (std::uint32_t i = 0; i < rest; ++i)
        sum = sum * 256u + bytes[words * 4u + i];
    for (std::uint32_t w = 0; w < words; ++w) {
        const std::uint8_t* p = bytes + w * 4u;
        sum += static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    *out = sum;
    return 0;
}

bool bIpTextIsDottedQuad(const char* text, std::size_t size) {
    if (text == nullptr)
        return false;
    int groups = 0;
    int digits = 0;
    unsigned value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = text[i];
        // At most three digits per group, so value stays below 1000 and cannot overflow before the
        // 255 check.
        if (c >= '0' && c <= '9') {
            if (++digits > 3)
                return false;
            value = value * 10u + static_cast<unsigned>(c - '0');
            continue;
        }
        if (c != '.' && c != '\0')
            return false;
        if (digits == 0 || value > 255u)
            return false;
        ++groups;
        // The terminator closes the fourth group only; "1.2.3" ends with groups 3 and fails, and a
        // fifth dot fails at the groups == 4 test.
        if (c == '\0')
            return groups == 4;
        if (groups == 4)
            return false;
        digits = 0;
        value = 0;
    }
    return false; // no terminator within size
}
