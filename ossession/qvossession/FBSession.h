#pragma once

// The framebuffer console as a session: root's login screen on the text
// console, active while a console VT in automatic mode is in front.

#include <string>

#include "ossession/qvossession/SysSession.h"

namespace qvossession
{

inline constexpr const char* kFramebufferDevice = "/dev/fb0";

class FBSession : public SysSession
{
public:
    FBSession(std::uint32_t id, const std::string& devicePath);
    FBSession(const FBSession&) = default;

    std::shared_ptr<SysSession> Clone() const override;
    bool IsAccessible(const qvsystem::SysUser&) const override { return true; }
    bool IsSessionBusAvailable() const override { return false; }
    void FillEnvironment(qvsystem::Environment&, const qvsystem::SysUser&) const override {}
};

}  // namespace qvossession
