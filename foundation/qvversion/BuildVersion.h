#pragma once

// The version that identifies a build: three numbers, a suffix for the long
// text form, the short source revision and the product edition's short name.
// A plain value type; no ordering (compare the numbers).

#include <cstdint>
#include <string>

namespace qvversion
{

class BuildVersion
{
public:
    BuildVersion() = default;
    BuildVersion(std::int32_t major, std::int32_t minor, std::int32_t build, std::wstring suffix, std::string revision,
                 std::wstring edition);
    BuildVersion(const BuildVersion&) = default;
    BuildVersion& operator=(const BuildVersion&) = default;
    virtual ~BuildVersion() = default;

    std::int32_t GetMajor() const noexcept { return m_major; }
    std::int32_t GetMinor() const noexcept { return m_minor; }
    std::int32_t GetBuild() const noexcept { return m_build; }
    std::string GetRevision() const { return m_revision; }
    const std::wstring& GetSuffix() const noexcept { return m_suffix; }
    const std::wstring& GetEdition() const noexcept { return m_edition; }

    // "major.minor.build", e.g. L"1.0.9001".
    std::wstring ToDottedString() const;
    // Dotted form, suffix, a blank and the edition: L"1.0.9001 Server".
    std::wstring ToString() const;

    void Assign(const BuildVersion& other);

protected:
    std::int32_t m_major = 0;
    std::int32_t m_minor = 0;
    std::int32_t m_build = 0;
    std::wstring m_suffix;
    std::string m_revision;
    std::wstring m_edition;
};

}  // namespace qvversion
