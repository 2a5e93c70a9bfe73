/*
 * Word splitting and number parsing for request lines. Words are views into the line; only strtol
 * and strtod get a copy, for its terminating zero. Each parser checks the first character itself
 * and then requires the C conversion to consume the whole word. Leading blanks, trailing text and
 * overflow therefore give nullopt.
 */
#include "request_words.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace simreq {

// Space and tab always separate words; Whitespace adds the line-end, vertical-tab and form-feed
// characters.
bool is_blank(char c, Blanks blanks) {
    if (c == ' ' || c == '\t')
        return true;
    return blanks == Blanks::Whitespace && (c == '\n' || c == '\v' || c == '\f' || c == '\r');
}

Words split_words(std::string_view line, Blanks blanks) {
    Words out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i], blanks))
            ++i;
        std::size_t j = i;
        while (j < line.size() && !is_blank(line[j], blanks))
            ++j;
        if (j > i) {
            // Words past kMax are counted but not stored, so count can exceed kMax and callers can
            // reject long lines by it.
            if (out.count < Words::kMax)
                out.w[out.count] = line.substr(i, j - i);
            ++out.count;
        }
        i = j;
    }
    return out;
}

// The rest after the first word keeps its leading blanks, e.g. "burst 5 3" gives " 5 3".
std::string_view after_verb(std::string_view line, Blanks blanks) {
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i], blanks))
        ++i;
    while (i < line.size() && !is_blank(line[i], blanks))
        ++i;
    return line.substr(i);
}

namespace {

bool digit_in(char c, int base) {
    // Base 0, strtol's automatic base, accepts every decimal digit and a to f.
    if (c >= '0' && c <= '9')
        return base == 0 || c - '0' < base;
    const char l = static_cast<char>(c | 0x20);
    return (base == 16 || base == 0) && l >= 'a' && l <= 'f';
}

// The word starts as a number must: a sign or a digit (strtol and strtod would
// also skip leading white space).
bool starts_number(std::string_view word) {
    if (word.empty())
        return false;
    // For example, "-5" and "+.5" pass, while "-" and " 5" fail.
    const char c = word[0] == '+' || word[0] == '-' ? (word.size() > 1 ? word[1] : '\0') : word[0];
    return (c >= '0' && c <= '9') || c == '.';
}

} // namespace

std::optional<long> number(std::string_view word, int base) {
    const std::size_t first = !word.empty() && (word[0] == '+' || word[0] == '-') ? 1 : 0;
    // With base 0 only a leading decimal digit is required, so "0x1f" reaches strtol and is read
    // as hexadecimal.
    if (first >= word.size() || !digit_in(word[first], base == 0 ? 10 : base))
        return std::nullopt;
    const std::string text(word); // strtol needs the terminating zero
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, base);
    // Leftover text such as "12a", or ERANGE on overflow, gives nullopt.
    if (errno != 0 || end != text.c_str() + text.size())
        return std::nullopt;
    return v;
}

std::optional<long> ranged(std::string_view word, long lo, long hi, int base) {
    const auto v = number(word, base);
    if (!v || *v < lo || *v > hi)
        return std::nullopt;
    return v;
}

std::optional<std::uint64_t> seconds_ms(std::string_view word, std::uint64_t max_s) {
    if (!starts_number(word))
        return std::nullopt;
    for (const char c : word) {
        const bool ok =
            (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E';
        if (!ok)
            return std::nullopt; // no hexadecimal floats, inf or nan
    }
    const std::string text(word);
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // Negative values fail, while "-0" passes as 0.
    if (errno != 0 || end != text.c_str() + text.size() || !(v >= 0.0) ||
        v > static_cast<double>(max_s))
        return std::nullopt;
    // The value is rounded to the nearest millisecond, e.g. "1.5" gives 1500 and "2.0006" gives
    // 2001.
    return static_cast<std::uint64_t>(v * 1000.0 + 0.5);
}

std::optional<std::size_t> hex_bytes(std::string_view text, Blanks blanks, std::uint8_t* out,
                                     std::size_t room) {
    std::size_t n = 0;
    int high = -1; // the first digit of a byte, while the second is awaited
    // Blanks may fall anywhere, even between the two digits of a byte, so "a b" is the one byte
    // 0xab.
    for (const char c : text) {
        if (is_blank(c, blanks))
            continue;
        if (!digit_in(c, 16))
            return std::nullopt;
        const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = d;
            continue;
        }
        // Bytes beyond room are counted but not stored, so a result above room tells the caller
        // the buffer was short. For example, "0102 03" with room 2 stores two bytes and returns 3.
        if (n < room)
            out[n] = static_cast<std::uint8_t>(high << 4 | d);
        ++n;
        high = -1;
    }
    if (high >= 0)
        return std::nullopt; // an odd number of digits
    return n;
}

} // namespace simreq
