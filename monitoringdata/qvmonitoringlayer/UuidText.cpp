/*
 * Parses a UUID in one pass, two digits per byte, after optional braces are stripped and the
 * length has settled which of the two layouts applies.
 */
#include "monitoringdata/qvmonitoringlayer/UuidText.h"

#include "foundation/qvstd/StringConversion.h"

namespace qvmonitoringlayer
{

std::optional<boost::uuids::uuid> ParseUuidText(std::string_view text)
{
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
    {
        text = text.substr(1, text.size() - 2);
    }
    // 36 is 32 digits plus four dashes; with the length settled here, the reads at pos and pos + 1
    // stay inside the text.
    const bool dashed = text.size() == 36;
    if (!dashed && text.size() != 32)
    {
        return std::nullopt;
    }
    boost::uuids::uuid uuid{};
    std::size_t pos = 0;
    for (std::size_t i = 0; i < uuid.size(); ++i)
    {
        // Here i counts bytes, so 4 means after the 8th digit.
        if (dashed && (i == 4 || i == 6 || i == 8 || i == 10))
        {
            if (text[pos] != '-')
            {
                return std::nullopt;
            }
            ++pos;
        }
        const int high = qvstd::HexDigitValue(text[pos]);
        const int low = qvstd::HexDigitValue(text[pos + 1]);
        if (high < 0 || low < 0)
        {
            return std::nullopt;
        }
        // The digits 'A' and '3' give 10 << 4 | 3 = 163.
        uuid.data[i] = static_cast<std::uint8_t>(high << 4 | low);
        pos += 2;
    }
    return uuid;
}

}  // namespace qvmonitoringlayer
