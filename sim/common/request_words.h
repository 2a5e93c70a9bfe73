#pragma once
// Pieces shared by the request parsers of the emulators' control sockets and
// the launcher's power switch: one request line into words, numbers and
// hexadecimal bytes. No I/O, no state.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace simreq {

// Which bytes separate words: space and tab only, or every byte isspace() takes
// (space, tab, line feed, vertical tab, form feed, carriage return).
enum class Blanks { SpaceTab, Whitespace };

bool is_blank(char c, Blanks blanks);

// The words of a request line. The first kMax are kept; count is how many the
// line has in all, so a line with too many words is never taken for a shorter one.
struct Words {
    static constexpr std::size_t kMax = 8;
    std::array<std::string_view, kMax> w{};
    std::size_t count = 0;

    std::string_view operator[](std::size_t i) const {
        return i < kMax ? w[i] : std::string_view();
    }
};

Words split_words(std::string_view line, Blanks blanks);

// What follows the first word of line (the verb), blanks and all.
std::string_view after_verb(std::string_view line, Blanks blanks);

// A whole word as a number: an optional sign, then digits in base (10, 16, or 0
// for C's rule: 0x hexadecimal, leading 0 octal). Nothing else in the word, no
// blanks or control bytes, no overflow.
std::optional<long> number(std::string_view word, int base);

// number() within lo..hi.
std::optional<long> ranged(std::string_view word, long lo, long hi, int base);

// A whole word as seconds with a fraction (a decimal number), 0 to max_s, in
// milliseconds rounded to the nearest.
std::optional<std::uint64_t> seconds_ms(std::string_view word, std::uint64_t max_s);

// Hexadecimal bytes, two digits each, blanks allowed anywhere between digits
// (the digits of all words are taken together). Writes at most room bytes to
// out and returns how many the text holds (more than room when it does not
// fit); nothing when a byte is not two hexadecimal digits.
std::optional<std::size_t> hex_bytes(std::string_view text, Blanks blanks, std::uint8_t* out,
                                     std::size_t room);

} // namespace simreq
