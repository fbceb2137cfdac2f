// How the fuzz targets turn their input bytes into a node count and tree
// file texts. Shared by both targets so that one seed layout serves both.
//
// The first byte selects the node count. The printable bytes '(' to 'p' give
// byte - '0', that is -8 to 64 ('0' gives 0, '5' gives 5, '@' gives 16), so
// seed files stay readable. Other bytes give 0 to 64, and the last few give
// large negative counts, which must behave as 0. Counts stay small so that
// the quadratic reference passes stay fast and no allocation is large.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tree_condense::fuzz {

inline std::int32_t nodeCountFromByte(unsigned char byte) {
    if (byte >= '(' && byte <= 'p') return static_cast<std::int32_t>(byte) - '0';
    switch (byte) {
        case 0xff:
            return INT32_MIN;
        case 0xfe:
            return INT32_MIN + 1;
        case 0xfd:
            return -1000000;
        default:
            return static_cast<std::int32_t>(byte % 65);
    }
}

// Separates the first file's text from the second's in the run target.
inline constexpr std::string_view kFileSeparator = "%%";

// 1-based line of the last character of text, 1 for an empty text: the line a
// reader reports for an unexpected end of file.
inline long lastCharLine(std::string_view text) {
    long line = 1;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '\n') ++line;
    }
    return line;
}

}  // namespace tree_condense::fuzz
