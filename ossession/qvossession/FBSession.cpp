/*
 * Sets up a framebuffer session at construction as root's greeter on /dev/tty0, keyed by the
 * device path, while Clone copies its current state.
 */
#include "ossession/qvossession/FBSession.h"

#include <memory>

namespace qvossession
{

FBSession::FBSession(std::uint32_t id, const std::string& devicePath) : SysSession(id, kSessionTypeFramebuffer, 1)
{
    qvsystem::SysUser root(0);
    SetUser(root);
    SetReliable(true);
    SetState(kSessionStateGreeter);
    SetHasInfo(true);
    SetTty("/dev/tty0");
    SetKey(devicePath);
}

std::shared_ptr<SysSession> FBSession::Clone() const
{
    return std::make_shared<FBSession>(*this);
}

}  // namespace qvossession
