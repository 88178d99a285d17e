#pragma once

// One piece of session information from a provider (logind, ConsoleKit, the
// active virtual terminal). The manager binds it to a matching session.

#include <cstdint>
#include <string>

#include "ossession/qvossession/SysSession.h"

namespace qvossession
{

class SysSessionInfo : public SysSessionBase
{
public:
    // infoId is the CRC-32 of the key, 0 for an empty key, fixed here.
    explicit SysSessionInfo(const std::string& key);
    ~SysSessionInfo() override = default;

    std::string ToString() const override;
    virtual std::string GetSeat() const { return {}; }
    virtual std::string GetSessionType() const { return {}; }
    virtual bool IsIdle() const { return false; }
    virtual bool IsRemote() const { return false; }
    virtual bool Matches(const SysSession& session) const = 0;

    int GetId() const { return static_cast<int>(m_infoId); }
    std::uint32_t GetInfoId() const { return m_infoId; }

private:
    const std::uint32_t m_infoId;
};

}  // namespace qvossession
