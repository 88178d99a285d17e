/*
 * Reads version numbers from dotted text and keeps the text beside them. Parse replaces the text
 * at once, but a number only when its part converts. The constructor from numbers goes the other
 * way and derives the text.
 */
#include "foundation/qvversion/VersionString.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/lexical_cast.hpp>
#include <vector>

namespace qvversion
{

VersionString::VersionString(std::int32_t major, std::int32_t minor, std::int32_t build)
    : BuildVersion(major, minor, build, std::wstring(), std::string(), std::wstring())
{
    m_text = ToDottedString();
}

VersionString::VersionString(std::wstring_view text)
{
    Parse(text);
}

void VersionString::Parse(std::wstring_view text)
{
    m_text.assign(text);
    std::vector<std::wstring> parts;
    boost::algorithm::split(parts, m_text, boost::algorithm::is_any_of(L"."));
    std::int32_t* const numbers[] = {&m_major, &m_minor, &m_build};
    for (std::size_t i = 0; i < 3 && i < parts.size(); ++i)
    {
        if (parts[i].empty())
        {
            continue;
        }
        std::int32_t value = 0;
        // Converting into a local keeps the old number on failure: "2.x.7" on a new object gives
        // 2, 0 and 7.
        if (boost::conversion::try_lexical_convert(parts[i], value))
        {
            *numbers[i] = value;
        }
    }
}

const std::wstring& VersionString::GetText()
{
    if (m_text.empty())
    {
        // Stored so that a reference can be returned; the const overload returns a value instead.
        m_text = ToDottedString();
    }
    return m_text;
}

}  // namespace qvversion
