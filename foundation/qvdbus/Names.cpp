/*
 * Answers yes or no to whether a text has the form D-Bus lays down for its kind, without asking a
 * bus. Dotted names share one splitter that takes the character rules as predicates, signatures go
 * through a recursive parser that moves a shared position forward, and object paths and UTF-8 are
 * scanned once from front to back. Nothing is kept between calls.
 */
#include "foundation/qvdbus/Names.h"

#include <cstddef>
#include <cstdint>

namespace qvdbus::names
{

namespace
{

constexpr std::size_t kMaxNameLength = 255;
constexpr int kMaxNesting = 32;

// Compares ranges directly, so the result does not depend on the locale. The underscore counts as
// a letter and may therefore begin an element.
bool IsAlpha(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Dot-separated elements, at least two; `first` and `rest` say which
// characters an element may begin with and hold.
template <class First, class Rest>
bool IsDottedName(std::string_view name, First first, Rest rest)
{
    if (name.empty() || name.size() > kMaxNameLength)
    {
        return false;
    }
    int elements = 0;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t dot = name.find('.', start);
        // When no dot is left, npos as the count takes the rest of the text. For "a.b" the
        // elements are "a" and, with start moved to 2, "b".
        const std::string_view element = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // The empty test comes first because front() needs a character; it also refuses leading,
        // trailing and doubled dots, as in "a..b".
        if (element.empty() || !first(element.front()))
        {
            return false;
        }
        for (const char c : element)
        {
            if (!rest(c))
            {
                return false;
            }
        }
        ++elements;
        if (dot == std::string_view::npos)
        {
            break;
        }
        start = dot + 1;
    }
    return elements >= 2;
}

bool IsBasicCode(char c)
{
    switch (c)
    {
        case 'y':
        case 'b':
        case 'n':
        case 'q':
        case 'i':
        case 'u':
        case 'x':
        case 't':
        case 'd':
        case 's':
        case 'o':
        case 'g':
        case 'h':
            return true;
        default:
            return false;
    }
}

// Parses one complete type at `pos`; advances it.
bool ParseType(std::string_view signature, std::size_t& pos, int arrays, int structs)
{
    // Both depths may reach 32 but not pass it: 32 'a' codes before a 'y' are accepted, a 33rd
    // fails. This also bounds the recursion.
    if (pos >= signature.size() || arrays > kMaxNesting || structs > kMaxNesting)
    {
        return false;
    }
    const char c = signature[pos++];
    if (IsBasicCode(c) || c == 'v')
    {
        return true;
    }
    if (c == 'a')
    {
        // A '{' is accepted only right after 'a'. In "a{sv}" the key 's' must be a basic type, the
        // value 'v' is one complete type, and the '}' leaves pos at 5. The entry costs one array
        // level and no structure level.
        if (pos < signature.size() && signature[pos] == '{')
        {
            ++pos;
            if (pos >= signature.size() || !IsBasicCode(signature[pos]))
            {
                return false;
            }
            ++pos;
            if (!ParseType(signature, pos, arrays + 1, structs))
            {
                return false;
            }
            return pos < signature.size() && signature[pos++] == '}';
        }
        return ParseType(signature, pos, arrays + 1, structs);
    }
    if (c == '(')
    {
        int members = 0;
        while (pos < signature.size() && signature[pos] != ')')
        {
            if (!ParseType(signature, pos, arrays, structs + 1))
            {
                return false;
            }
            ++members;
        }
        // Refuses the empty structure "()"; the bounds test before the index catches a missing
        // bracket, as in "(i".
        return members > 0 && pos < signature.size() && signature[pos++] == ')';
    }
    return false;
}

}  // namespace

bool IsValidBusName(std::string_view name)
{
    // A leading ':' marks a unique connection name, whose elements may begin with a digit, as in
    // ":1.42". The colon is cut off before splitting, so the length is tested again with it
    // included.
    if (!name.empty() && name.front() == ':')
    {
        const auto any = [](char c) { return IsAlpha(c) || IsDigit(c) || c == '-'; };
        return IsDottedName(name.substr(1), any, any) && name.size() <= kMaxNameLength;
    }
    return IsDottedName(
        name, [](char c) { return IsAlpha(c) || c == '-'; },
        [](char c) { return IsAlpha(c) || IsDigit(c) || c == '-'; });
}

bool IsValidObjectPath(std::string_view path)
{
    if (path.empty() || path.front() != '/')
    {
        return false;
    }
    if (path.size() == 1)
    {
        return true;
    }
    if (path.back() == '/')
    {
        return false;
    }
    char previous = '/';
    for (std::size_t i = 1; i < path.size(); ++i)
    {
        const char c = path[i];
        if (c == '/')
        {
            if (previous == '/')
            {
                return false;
            }
        }
        else if (!IsAlpha(c) && !IsDigit(c))
        {
            return false;
        }
        previous = c;
    }
    return true;
}

bool IsValidInterfaceName(std::string_view name)
{
    return IsDottedName(name, IsAlpha, [](char c) { return IsAlpha(c) || IsDigit(c); });
}

bool IsValidMemberName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxNameLength || !IsAlpha(name.front()))
    {
        return false;
    }
    for (const char c : name)
    {
        if (!IsAlpha(c) && !IsDigit(c))
        {
            return false;
        }
    }
    return true;
}

bool IsValidSignature(std::string_view signature)
{
    if (signature.size() > kMaxNameLength)
    {
        return false;
    }
    std::size_t pos = 0;
    while (pos < signature.size())
    {
        // Each round takes one complete type, so "sa{sv}" needs two; an empty signature passes
        // because the loop never runs.
        if (!ParseType(signature, pos, 0, 0))
        {
            return false;
        }
    }
    return true;
}

bool IsValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        const auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte == 0)
        {
            return false;
        }
        if (byte < 0x80)
        {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t value = 0;
        if ((byte & 0xE0) == 0xC0)
        {
            length = 2;
            value = byte & 0x1F;
        }
        else if ((byte & 0xF0) == 0xE0)
        {
            length = 3;
            value = byte & 0x0F;
        }
        else if ((byte & 0xF8) == 0xF0)
        {
            length = 4;
            value = byte & 0x07;
        }
        else
        {
            return false;
        }
        // Must precede the loop below, which reads the continuation bytes without a bounds check
        // of its own.
        if (i + length > text.size())
        {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k)
        {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80)
            {
                return false;
            }
            // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            value = (value << 6) | (next & 0x3F);
        }
        // The smallest value that needs this many bytes. A lower one is an overlong form, such as
        // C0 80, which decodes to 0 and would otherwise carry a NUL past the test above.
        const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace qvdbus::names
