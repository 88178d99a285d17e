#include "foundation/qvstd/HexDump.h"

#include <algorithm>
#include <cstdio>

namespace qvstd
{

std::wstring HexDump(const void* bytes, std::size_t length)
{
    std::wstring out;
    if (bytes == nullptr || length == 0)
    {
        return out;
    }
    const auto* data = static_cast<const unsigned char*>(bytes);
    constexpr std::size_t kRow = 16;
    constexpr wchar_t kDigits[] = L"0123456789abcdef";
    out.reserve((length / kRow + 1) * 80);

    for (std::size_t rowStart = 0; rowStart < length; rowStart += kRow)
    {
        wchar_t offset[32];
        std::swprintf(offset, sizeof offset / sizeof offset[0], L"%04zx  ", rowStart);
        out += offset;

        const std::size_t rowLength = std::min(kRow, length - rowStart);
        for (std::size_t i = 0; i < rowLength; ++i)
        {
            const unsigned char byte = data[rowStart + i];
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0x0f];
            out += L' ';
        }
        out.append((kRow - rowLength) * 3, L' ');
        out.append(10, L' ');
        for (std::size_t i = 0; i < rowLength; ++i)
        {
            // Only bytes 32..127 are shown as themselves: control characters
            // and every byte with the top bit set (negative as signed char)
            // become ".", so the text column is always plain ASCII.
            const auto value = static_cast<signed char>(data[rowStart + i]);
            out += value <= 31 ? L'.' : static_cast<wchar_t>(value);
        }
        out += L'\n';
    }
    return out;
}

}  // namespace qvstd
