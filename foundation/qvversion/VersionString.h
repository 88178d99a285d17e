#pragma once

// A version given as text, e.g. by a peer. Parsing never fails: parts that
// are missing or not numbers leave their number unchanged.

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/qvversion/BuildVersion.h"

namespace qvversion
{

class VersionString : public BuildVersion
{
public:
    VersionString() = default;
    VersionString(std::int32_t major, std::int32_t minor, std::int32_t build);
    explicit VersionString(std::wstring_view text);
    VersionString(const VersionString&) = default;
    VersionString& operator=(const VersionString&) = default;
    ~VersionString() override = default;

    // Keeps `text` and reads its first three "."-separated parts as major,
    // minor and build (decimal, optional sign, 32-bit range). Adjacent dots
    // give empty parts; parts after the third are ignored.
    void Parse(std::wstring_view text);

    // The text as given, or the dotted form of the numbers when it is empty.
    const std::wstring& GetText();
    std::wstring GetText() const { return m_text.empty() ? ToDottedString() : m_text; }

private:
    std::wstring m_text;
};

}  // namespace qvversion
