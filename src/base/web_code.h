#pragma once
// The web console's one-time code: six digits that only someone at the unit
// can read (the System menu's "Web access" page, or the control API's
// `web-code` on the unit itself), asked for once when the console's first
// password is set. A code is valid for ten minutes from when it was made and
// is spent by its first good use; whoever asks for the code while none is
// valid gets a new one. The digits come from the kernel's random source.
//
// Any thread may call these (the API thread and the main thread do); the
// state is kept under its own lock, nothing is allocated.
#include <cstddef>
#include <cstdint>

constexpr std::size_t kWebCodeDigits = 6;
constexpr std::uint32_t kWebCodeValidMs = 10u * 60u * 1000u;

struct WebCode {
    char digits[kWebCodeDigits + 1]; // terminated
    std::uint32_t left_ms;           // how long it stays valid, 1 .. kWebCodeValidMs
};

// The valid code, a new one made when none is valid. false (out cleared) only
// when no random bytes could be had: there is no code then.
bool bWebCodeGet(WebCode* out);

// Whether text is the valid code, compared in time that does not depend on
// how many of its digits are right. A good code is spent at once: it is never
// accepted twice. false for anything else (no code valid, expired, another
// text), leaving the code as it was.
bool bWebCodeUse(const char* text);

// No code valid any more (tests; a restart does the same).
void vWebCodeForget();

// Six random digits into out (kWebCodeDigits + 1 bytes, terminated), evenly
// spread over 000000 .. 999999. false when the random source failed.
bool bWebCodeMake(char* out);
