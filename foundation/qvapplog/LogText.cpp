/*
 * Escapes and bounds text in two passes: SafeLogText first adds up the escaped width, returning
 * plain text that fits as it is, then appends character by character until the room is used.
 * SafeStderrLine sends UTF-8 through the same path by way of wide characters, and WriteStderrLine
 * writes the result.
 */
#include "foundation/qvapplog/LogText.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "foundation/qvstd/StringConversion.h"

namespace qvapplog
{
namespace
{

constexpr wchar_t kDigits[] = L"0123456789abcdef";

// Characters c takes in the line: 1, or 4 ("\xNN"), or 6 ("\uNNNN").
std::size_t Width(wchar_t character)
{
    const auto c = static_cast<std::uint32_t>(character);
    if (c < 0x20 || (c >= 0x7f && c < 0xa0))
    {
        return 4;
    }
    if (c == 0x2028 || c == 0x2029)
    {
        return 6;
    }
    return 1;
}

void Append(std::wstring& out, wchar_t character, std::size_t width)
{
    const auto c = static_cast<std::uint32_t>(character);
    if (width == 1)
    {
        out.push_back(character);
        return;
    }
    out += width == 4 ? L"\\x" : L"\\u";
    // The highest hex digit goes first: 0x1b starts at shift 4 and gives "1b", 0x2028 starts at
    // shift 12 and gives "2028".
    for (int shift = width == 4 ? 4 : 12; shift >= 0; shift -= 4)
    {
        out.push_back(kDigits[(c >> shift) & 15]);
    }
}

}  // namespace

std::wstring SafeLogText(std::wstring_view text, std::size_t maxCharacters)
{
    std::size_t width = 0;
    bool plain = true;
    for (const wchar_t c : text)
    {
        const std::size_t w = Width(c);
        plain = plain && w == 1;
        width += w;
    }
    if (plain && width <= maxCharacters)
    {
        return std::wstring(text);
    }
    const std::wstring note = L"... (" + std::to_wstring(text.size()) + L" characters in all)";
    // Whole when it fits; otherwise as much as leaves room for the note.
    const std::size_t room = width <= maxCharacters ? width : maxCharacters - std::min(maxCharacters, note.size());
    std::wstring out;
    out.reserve(std::min(width, maxCharacters));
    for (const wchar_t c : text)
    {
        const std::size_t w = Width(c);
        // An escape goes in whole or not at all: with three places left, a "\x1b" ends the copy.
        if (out.size() + w > room)
        {
            break;
        }
        Append(out, c, w);
    }
    if (width > maxCharacters)
    {
        out += note;
    }
    return out;
}

std::string SafeStderrLine(std::string_view utf8)
{
    return qvstd::WideToUtf8(SafeLogText(qvstd::Utf8ToWide(qvstd::ToValidUtf8(utf8)), kMaxLogLineCharacters));
}

void WriteStderrLine(std::string_view utf8)
{
    // The line end is added after the escaping, which would turn it into "\x0a".
    const std::string line = SafeStderrLine(utf8) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace qvapplog
