// The menus' IPv4 and MAC text helpers on any text: dotted text to the fixed
// form and back (also in place), the fixed form's range check and the WDS MAC
// text. Each text lies in a buffer of its own exact size, so that a read past
// its end is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "menu/lcdmenu_common.h"
#include "menu/lcdmenu_wireless.h"
#include "support/fuzz_env.h"

namespace {

constexpr std::size_t kMaxText = 128;

// A terminated copy of the input in a buffer of at least min_size bytes.
std::unique_ptr<char[]> text_copy(const std::uint8_t* data, std::size_t size,
                                  std::size_t min_size = 0) {
    const std::size_t n = std::max(size + 1, min_size);
    std::unique_ptr<char[]> t(new char[n]);
    std::memset(t.get(), 0, n);
    std::memcpy(t.get(), data, size);
    return t;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzenv::setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxText)
        size = kMaxText;

    // To the fixed form: 15 characters written, the 16th byte untouched.
    auto src = text_copy(data, size);
    char fixed[16];
    std::memset(fixed, 'x', sizeof fixed);
    CovertIpFillZero(src.get(), fixed);
    if (fixed[15] != 'x')
        __builtin_trap();
    fixed[15] = '\0';

    // The fixed form is what the range check takes.
    (void)check_ip_valid(fixed);

    // Back to dotted text: never longer than its source.
    std::unique_ptr<char[]> plain(new char[size + 1]);
    CovertIpDeleteZero(src.get(), plain.get());
    if (std::strlen(plain.get()) > std::strlen(src.get()))
        __builtin_trap();
    CovertIpDeleteZero(fixed, fixed);

    // In place, in a buffer just large enough for the fixed form.
    auto in_place = text_copy(data, size, 16);
    CovertIpFillZero(in_place.get(), in_place.get());

    // MAC text, as short or long as it comes.
    std::uint8_t mac[6];
    covertString2Mac(src.get(), mac);
    return 0;
}
