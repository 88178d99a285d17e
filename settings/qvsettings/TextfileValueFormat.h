#pragma once

// Text forms of the values in a settings text file (what stands behind
// " = "). Pure functions; none of them throws for bad input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/qvstd/ByteArray.h"

namespace qvsettings
{

class TextfileValueFormat
{
public:
    // Backslash, line feed, carriage return and double quote become "\\",
    // "\n", "\r" and "\"" (UTF-8 in, UTF-8 out).
    static std::string EscapeString(std::string_view text);
    // Left to right, "\"", "\\", "\n" and "\r" give the character; any other
    // character, a backslash before anything else included, stays.
    static std::string UnescapeString(std::string_view text);
    static std::string QuoteString(std::string_view escaped);
    // The inner part of a text of at least three characters enclosed in
    // double quotes; the empty text for anything else.
    static std::string UnquoteString(std::string_view text);

    // The full string forms: quoted and escaped UTF-8, and back (an invalid
    // UTF-8 sequence gives the empty string).
    static std::string FormatString(const std::wstring& value);
    static std::wstring ParseString(std::string_view text);

    // Two lower-case digits per byte.
    static std::string BytesToHex(const qvstd::ByteArray& bytes);
    // Length / 2 bytes; a pair not beginning with a hexadecimal digit
    // repeats the previous byte (0 first), a trailing odd digit is ignored.
    static qvstd::ByteArray HexToBytes(std::string_view text);

    static std::string FormatInt(std::int64_t value);
    // An optional sign and digits, nothing else, in range.
    static std::optional<std::int32_t> ParseInt32(std::string_view text);
    static std::optional<std::int64_t> ParseInt64(std::string_view text);
    // 0 or 1, leading zeros and "+" allowed, "-" only before 0.
    static std::optional<bool> ParseBoolElement(std::string_view text);

    // 17 significant digits in general notation; "nan", "-nan", "inf",
    // "-inf". Independent of the process locale.
    static std::string FormatDouble(double value);
    // "nan" (optional sign, optional "(...)"), "inf" or "infinity" (optional
    // sign, any case), else a decimal number filling the whole text.
    static std::optional<double> ParseDouble(std::string_view text);

    struct SplitResult
    {
        std::vector<std::string> elements;
        // "cannot end with escape" or "unknown escape sequence"; elements
        // then holds those completed before the error.
        std::string error;
    };
    // Splits a vector's text at blanks outside double quotes; quotes are
    // dropped, a backslash escapes the next character ("\n" and "\r" give
    // line feed and carriage return; backslash, quote and blank themselves).
    // The empty text is the empty vector.
    static SplitResult SplitList(std::string_view text);
};

}  // namespace qvsettings
