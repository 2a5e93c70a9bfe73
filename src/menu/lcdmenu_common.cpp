#include "menu/lcdmenu_common.h"

#include <cstring>

#include "platform/platform.h"

namespace {

constexpr int kFixedLen = 15;

// Copies one group of n digits (ending before src_end) right-aligned into the
// three digit places of group g, zero-padded, followed by '.' when dot is set.
// Places outside the fixed form are never written.
void put_group(char* out, int g, const char* digits, int n, bool dot) {
    auto put = [out](int pos, char c) {
        if (pos >= 0 && pos < kFixedLen)
            out[pos] = c;
    };
    const int base = 4 * g;
    for (int i = 0; i < 3 - n; ++i)
        put(base + i, '0');
    const int first = n > 3 ? n - 3 : 0; // a group longer than three keeps its last three
    for (int i = first; i < n; ++i)
        put(base + 3 - (n - i), digits[i]);
    if (dot)
        put(base + 3, '.');
}

// One pass: drops a '0' that stands first in the text or right after a '.'.
void delete_zero_pass(const char* src, char* dst) {
    const std::size_t len = std::strlen(src);
    std::size_t r = 0;
    for (std::size_t i = 0; i < len; ++i) {
        dst[i - r] = src[i];
        if (src[i] == '0' && (i == 0 || src[i - 1] == '.') && i + 1 < len && src[i + 1] != '.')
            ++r;
    }
    dst[len - r] = '\0';
}

} // namespace

void CovertIpFillZero(const char* src, char* dst) {
    if (src == nullptr || dst == nullptr)
        return;
    char out[kFixedLen];
    std::memcpy(out, "000.000.000.000", kFixedLen);
    int g = 0;
    const char* group = src;
    for (const char* p = src;; ++p) {
        if (*p == '.' || *p == '\0') {
            const bool dot = *p == '.';
            if (g < 4)
                put_group(out, g, group, static_cast<int>(p - group), dot && g < 3);
            ++g;
            group = p + 1;
            if (!dot)
                break;
        }
    }
    std::memcpy(dst, out, kFixedLen);
}

void CovertIpDeleteZero(const char* src, char* dst) {
    if (src == nullptr || dst == nullptr)
        return;
    char first[64];
    char second[64];
    std::size_t len = ::strnlen(src, sizeof first - 1);
    std::memcpy(first, src, len);
    first[len] = '\0';
    delete_zero_pass(first, second);
    delete_zero_pass(second, first);
    std::memcpy(dst, first, std::strlen(first) + 1);
}

int check_ip_valid(const char* text) {
    if (text == nullptr)
        return 1;
    for (int i = 0; i <= 12; i += 4) {
        const auto v = static_cast<unsigned short>((text[i] - '0') * 100 +
                                                   (text[i + 1] - '0') * 10 + (text[i + 2] - '0'));
        platform::console_printf("IP Addr is %d\r\n", v);
        if (v > 255)
            return 1;
    }
    return 0;
}
