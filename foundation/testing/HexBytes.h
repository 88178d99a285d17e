/*
 * Converts between byte sequences and readable text, so that tests can spell input bytes as
 * literals and show results as hex. Parsing goes through HexBytes, with HexArray passing the same
 * result on as a ByteArray. In the other direction the container overloads of ToHex end in the
 * pointer form, whose output HexBytes accepts again.
 */
#pragma once

// Literal byte fixtures for tests: "6F 03 | 01 ..." -> bytes. Blanks, line
// breaks and '|' (record boundaries) are ignored; a quoted "text" stands for
// its bytes, so fixtures can spell ASCII texts.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/qvstd/ByteArray.h"

namespace qvtesting
{

// For "6F" the first digit leaves high at 6 and the second appends 6 << 4 | 15, which is 0x6F.
inline std::vector<std::uint8_t> HexBytes(std::string_view text)
{
    const auto nibble = [](char c) -> int {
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
    int high = -1;
    bool quoted = false;
    for (const char c : text)
    {
        if (c == '"')
        {
            quoted = !quoted;
            continue;
        }
        if (quoted)
        {
            bytes.push_back(static_cast<std::uint8_t>(c));
            continue;
        }
        // Skipping leaves a pending high digit alone, so "6 F" also gives 6F. Tabs and carriage
        // returns are not in the list and throw below.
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
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | value));
            high = -1;
        }
    }
    // "6F 0" ends with high at 0 and throws instead of dropping the odd digit; so does a missing
    // closing quote.
    if (high >= 0 || quoted)
    {
        throw std::invalid_argument("unbalanced hex fixture");
    }
    return bytes;
}

inline qvstd::ByteArray HexArray(std::string_view text)
{
    const std::vector<std::uint8_t> bytes = HexBytes(text);
    return qvstd::ByteArray(bytes.data(), bytes.size());
}

inline std::vector<std::uint8_t> Bytes(const qvstd::ByteArray& array)
{
    return std::vector<std::uint8_t>(array.begin(), array.end());
}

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

inline std::string ToHex(const qvstd::ByteArray& array)
{
    return ToHex(Bytes(array));
}

}  // namespace qvtesting
