#pragma once

// Text another process sent (a name, a key), as it goes into a log line:
// printable characters as they are; every control character (C0 with the
// line ends, DEL, C1 with NEL), the Unicode line and paragraph separators
// and the backslash itself as "\xNN" or "\uNNNN", so the sender can neither
// end the line nor forge the next one, nor steer a terminal that shows the
// log. No more than kMaxPeerTextCharacters of it; the total says how long
// it was.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvapplog
{

inline constexpr std::size_t kMaxPeerTextCharacters = 256;

inline std::wstring PeerText(std::wstring_view text)
{
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring line;
    const std::size_t shown = text.size() < kMaxPeerTextCharacters ? text.size() : kMaxPeerTextCharacters;
    line.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i)
    {
        const auto c = static_cast<std::uint32_t>(text[i]);
        if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == '\\')
        {
            line += L"\\x";
            line.push_back(kDigits[(c >> 4) & 15]);
            line.push_back(kDigits[c & 15]);
        }
        else if (c == 0x2028 || c == 0x2029)
        {
            line += L"\\u";
            for (int shift = 12; shift >= 0; shift -= 4)
            {
                line.push_back(kDigits[(c >> shift) & 15]);
            }
        }
        else
        {
            line.push_back(text[i]);
        }
    }
    if (shown < text.size())
    {
        line += L"... (" + std::to_wstring(text.size()) + L" characters in all)";
    }
    return line;
}

}  // namespace qvapplog
