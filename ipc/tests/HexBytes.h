/*
 * Converts between readable hex text and bytes for test fixtures; malformed text throws, so a
 * typing error cannot turn into a shorter fixture.
 */
#pragma once

// Literal byte fixtures for tests: "3D 01 FE" -> {0x3D, 0x01, 0xFE}.
// Blanks, line breaks and '|' (used to mark record boundaries) are ignored.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qvipctest
{

inline std::vector<std::uint8_t> HexBytes(std::string_view text)
{
    const auto nibble = [](char c) -> int
    {
        if (c >= '0' && c <= '9')
        {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f')
        {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F')
        {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::vector<std::uint8_t> bytes;
    // Holds the first digit of a pair, or -1 between pairs. Separators do not reset it, so "3 D"
    // reads like "3D".
    int high = -1;
    for (const char c : text)
    {
        if (c == ' ' || c == '\n' || c == '|')
        {
            continue;
        }
        const int value = nibble(c);
        if (value < 0)
        {
            throw std::invalid_argument("bad hex fixture character: " + std::string(1, c));
        }
        if (high < 0)
        {
            high = value;
        }
        else
        {
            // For "3D", high is 3 and value 13: 3 << 4 | 13 is 0x3D.
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    // A digit without a partner is an error, not a byte with a guessed half.
    if (high >= 0)
    {
        throw std::invalid_argument("odd number of hex digits in fixture");
    }
    return bytes;
}

// Writes upper-case pairs with single blanks between them, a form HexBytes reads back. Length 0
// gives an empty string and never touches `data`.
inline std::string ToHex(const std::uint8_t* data, std::size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
    {
        if (i != 0)
        {
            text += ' ';
        }
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

inline std::string ToHex(const std::vector<std::uint8_t>& bytes)
{
    return ToHex(bytes.data(), bytes.size());
}

}  // namespace qvipctest
