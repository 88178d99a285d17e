/*
 * Derives a fixed number from the key, so equal keys give equal ids, and appends it to the base
 * text.
 */
#include "ossession/qvossession/SysSessionInfo.h"

#include <boost/format.hpp>

#include "foundation/qvencrypt/Crc32.h"

namespace qvossession
{

SysSessionInfo::SysSessionInfo(const std::string& key) : m_infoId(key.empty() ? 0u : qvencrypt::ComputeCrc32(key))
{
    SetKey(key);
}

std::string SysSessionInfo::ToString() const
{
    return (boost::format("%1% infoId=%2%") % SysSessionBase::ToString() % m_infoId).str();
}

}  // namespace qvossession
