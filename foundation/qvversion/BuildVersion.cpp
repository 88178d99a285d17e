#include "foundation/qvversion/BuildVersion.h"

#include <sstream>

namespace qvversion
{

BuildVersion::BuildVersion(std::int32_t major, std::int32_t minor, std::int32_t build, std::wstring suffix,
                           std::string revision, std::wstring edition)
    : m_major(major),
      m_minor(minor),
      m_build(build),
      m_suffix(std::move(suffix)),
      m_revision(std::move(revision)),
      m_edition(std::move(edition))
{
}

std::wstring BuildVersion::ToDottedString() const
{
    std::wostringstream out;
    out << m_major << L'.' << m_minor << L'.' << m_build;
    return out.str();
}

std::wstring BuildVersion::ToString() const
{
    // The suffix follows the build number directly and must bring its own separator; the blank
    // before the edition is written even when the edition is empty.
    return ToDottedString() + m_suffix + L' ' + m_edition;
}

void BuildVersion::Assign(const BuildVersion& other)
{
    if (this != &other)
    {
        m_major = other.m_major;
        m_minor = other.m_minor;
        m_build = other.m_build;
        m_suffix = other.m_suffix;
        m_revision = other.m_revision;
        m_edition = other.m_edition;
    }
}

}  // namespace qvversion
