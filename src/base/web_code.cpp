// The web console's one-time code.
#include "base/web_code.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/random.h>
#include <unistd.h>

#include "platform/clock.h"

namespace {

std::mutex g_lock;
bool g_valid = false;
char g_digits[kWebCodeDigits + 1] = {};
std::uint64_t g_made_ms = 0;

std::uint64_t now_ms() {
    return platform::clock_us() / 1000u;
}

// len random bytes from the kernel: getrandom, without waiting for a pool
// that is not ready yet, else /dev/urandom.
bool random_bytes(void* buf, std::size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t got = 0;
    for (int tries = 0; got < len && tries < 8; ++tries) {
        const ssize_t n = ::getrandom(p + got, len - got, GRND_NONBLOCK);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    if (got == len)
        return true;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    for (int tries = 0; got < len && tries < 8; ++tries) {
        const ssize_t n = ::read(fd, p + got, len - got);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (!(n < 0 && errno == EINTR))
            break;
    }
    (void)::close(fd);
    return got == len;
}

bool valid_locked(std::uint64_t now) {
    if (g_valid && now - g_made_ms >= kWebCodeValidMs) {
        g_valid = false;
        std::memset(g_digits, 0, sizeof g_digits);
    }
    return g_valid;
}

} // namespace

bool bWebCodeMake(char* out) {
    // 4294 * 10^6 is the largest multiple of 10^6 below 2^32: a draw at or
    // above it is drawn again, so that every code is equally likely. A draw is
    // refused with a chance below 1 in 4000; 16 of them in a row do not happen
    // with a working source.
    constexpr std::uint32_t kRange = 1000000u;
    constexpr std::uint32_t kLimit = 4294u * kRange;
    for (int draw = 0; draw < 16; ++draw) {
        std::uint32_t r = 0;
        if (!random_bytes(&r, sizeof r))
            break;
        if (r >= kLimit)
            continue;
        r %= kRange;
        for (std::size_t i = kWebCodeDigits; i-- > 0;) {
            out[i] = static_cast<char>('0' + r % 10u);
            r /= 10u;
        }
        out[kWebCodeDigits] = '\0';
        return true;
    }
    std::memset(out, 0, kWebCodeDigits + 1);
    return false;
}

bool bWebCodeGet(WebCode* out) {
    std::memset(out, 0, sizeof *out);
    const std::uint64_t now = now_ms();
    std::lock_guard<std::mutex> g(g_lock);
    if (!valid_locked(now)) {
        if (!bWebCodeMake(g_digits))
            return false;
        g_valid = true;
        g_made_ms = now;
    }
    std::memcpy(out->digits, g_digits, sizeof out->digits);
    out->left_ms = static_cast<std::uint32_t>(kWebCodeValidMs - (now - g_made_ms));
    return true;
}

bool bWebCodeUse(const char* text) {
    // The text's first digits are taken whatever its length; the length and
    // every digit count in one sum, looked at once at the end.
    char given[kWebCodeDigits] = {};
    const std::size_t len = ::strnlen(text, kWebCodeDigits + 1);
    std::memcpy(given, text, len < kWebCodeDigits ? len : kWebCodeDigits);
    const std::uint64_t now = now_ms();
    std::lock_guard<std::mutex> g(g_lock);
    const bool valid = valid_locked(now);
    volatile unsigned diff = len == kWebCodeDigits ? 0u : 1u;
    for (std::size_t i = 0; i < kWebCodeDigits; ++i)
        diff = diff | static_cast<unsigned char>(given[i] ^ g_digits[i]);
    if (!valid || diff != 0)
        return false;
    g_valid = false;
    std::memset(g_digits, 0, sizeof g_digits);
    return true;
}

void vWebCodeForget() {
    std::lock_guard<std::mutex> g(g_lock);
    g_valid = false;
    std::memset(g_digits, 0, sizeof g_digits);
}
