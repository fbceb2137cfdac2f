// Decimal digits for the reader and the writer: the white space and digits
// the reader knows, and the writer's formatting of eight digits at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tree_condense::detail {

// 10^0 to 10^10.
inline constexpr std::uint64_t kPowersOf10[11] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000, 10000000000};

// The C locale's white space: blank, \t, \n, \v, \f, \r. Negative values
// (end of input) are neither space nor digits.
inline bool isSpace(int c) {
    return c == ' ' || static_cast<unsigned>(c - '\t') <= unsigned{'\r' - '\t'};
}
inline bool isDigit(int c) { return static_cast<unsigned>(c - '0') <= 9U; }

// Magnitudes beyond this are out of range whatever their sign, so a reader
// may stop accumulating digits there.
inline constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 31;

// Whether the signed value of magnitude fits in 32 bits: up to 2^31 - 1, or
// 2^31 when negative.
inline bool fitsInt32(std::uint64_t magnitude, bool negative) {
    return magnitude <= kMaxMagnitude - 1 + (negative ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Decimal formatting without a loop over the digits: eight digits are made at
// once in the bytes of one word, by splitting the value into halves, quarters
// and pairs across lanes of the word.

// Decimal digits of m (1 to 10). floor(log2(m) * 1233 / 4096) is floor(log10(m))
// or one less; one comparison settles which.
inline int decimalDigits(std::uint32_t m) {
    const int log2 = 31 - std::countl_zero(m | 1);
    const int guess = (log2 * 1233) >> 12;
    return guess + 1 + (m >= kPowersOf10[guess + 1]);
}

// The eight digits of m < 10^8, leading zeros included, as the bytes of a
// word in memory order (most significant digit first).
inline std::uint64_t eightDigitsText(std::uint32_t m) {
    // Lanes of 32 bits hold m / 10^4 and m % 10^4; in each, * 10486 >> 20 is
    // an exact division by 100 below 10^4, and below 100, * 103 >> 10 is an
    // exact division by 10. No lane's product reaches the next lane.
    std::uint64_t x = (m / 10000) | std::uint64_t{m % 10000} << 32;
    std::uint64_t q = (x * 10486 >> 20) & 0x0000007F0000007FULL;
    x = q | (x - q * 100) << 16;
    q = (x * 103 >> 10) & 0x000F000F000F000FULL;
    x = q | (x - q * 10) << 8;
    return x | 0x3030303030303030ULL;
}

// Writes value in decimal at out and returns the end of the text. Stores no
// further than 11 bytes from out, the longest text, though some of the bytes
// stored may lie beyond a shorter text.
inline char* formatInt(char* out, std::int32_t value) {
    // The sign without a branch: ids of either sign are common.
    const bool negative = value < 0;
    *out = '-';
    out += negative;
    const std::uint32_t m =
        negative ? 0U - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    const int nDigits = decimalDigits(m);
    if (nDigits > 8) {
        // One or two leading digits, chosen without a branch: about half of
        // all 32-bit values have ten digits.
        const std::uint32_t high = m / 100000000;  // 1 to 42
        const int nHigh = nDigits - 8;
        const auto units = static_cast<char>('0' + high % 10);
        out[0] = nHigh == 2 ? static_cast<char>('0' + high / 10) : units;
        out[1] = units;
        out += nHigh;
        const std::uint64_t text = eightDigitsText(m % 100000000);
        std::memcpy(out, &text, sizeof text);
        return out + 8;
    }
    const std::uint64_t text = eightDigitsText(m) >> (8 * (8 - nDigits));
    std::memcpy(out, &text, sizeof text);
    return out + nDigits;
}

}  // namespace tree_condense::detail
